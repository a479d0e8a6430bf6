#pragma once
// Included last by a fuzz entry (LLVMFuzzerTestOneInput). Built with libFuzzer
// (QIROVA_LIBFUZZER) it adds nothing; otherwise it is the program's main and replays
// the files named on the command line, so the entry builds and runs with g++ too.
#ifndef QIROVA_LIBFUZZER
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  return 0;
}
#endif
