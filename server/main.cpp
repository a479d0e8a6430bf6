/*
 * Prints the usage text and exits with status 2 when given any argument; otherwise the process's
 * exit status is whatever run returns.
 */
#include <cstdio>

#include "startup.h"

int main(int argc, char**) {
  if (argc > 1) {
    std::fprintf(stderr, "%.*s\n", int(qirova::kUsage.size()), qirova::kUsage.data());
    return 2;
  }
  return qirova::run();
}
