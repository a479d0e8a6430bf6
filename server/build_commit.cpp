// The commit this binary was built from. The only unit that includes the generated header: a
// new commit recompiles this file alone and relinks the server.
#include "build_commit.h"

#include "generated_commit.h"  // from cmake/build_commit.cmake, in the build folder

namespace qirova {

std::string_view build_commit() { return QIROVA_BUILD_COMMIT; }

}  // namespace qirova
