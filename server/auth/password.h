#pragma once
// argon2id password hashes in the self-describing "$argon2id$v=19$m=..,t=..,p=..$salt$key" form,
// and the rule every new password must pass.
#include <string>
#include <string_view>

#include "common/result.h"

namespace qirova::auth {

// Parameters written into new hashes.
inline constexpr uint32_t kArgonMemoryKiB = 65536;
inline constexpr uint32_t kArgonPasses = 1;
inline constexpr uint32_t kArgonLanes = 4;
inline constexpr size_t kArgonKeyLen = 32;
inline constexpr size_t kArgonSaltLen = 16;

// Upper bounds for parameters read back from a stored hash, so a tampered row
// cannot make one check demand gigabytes or minutes.
inline constexpr uint32_t kMaxCheckMemoryKiB = 262144;  // 256 MiB
inline constexpr uint32_t kMaxCheckPasses = 16;
inline constexpr uint32_t kMaxCheckLanes = 16;
inline constexpr size_t kMaxCheckKeyLen = 128;

Result<std::string> HashPassword(std::string_view password);
// An error means the stored text is not a usable hash; callers treat it as a mismatch.
Result<bool> CheckPassword(std::string_view password, std::string_view stored);

// At least 6 code points, with at least one letter (L*) and one decimal digit (Nd).
bool isValidPassword(std::string_view password);

// A fixed hash in the current parameters that login checks against when the username
// is unknown, so both paths cost the same.
const std::string& DummyPasswordHash();

}  // namespace qirova::auth
