#pragma once
// libzip's entry points, loaded from "libzip.so.4" at the first archive read (never at start:
// the library pulls in its compressors and more). Server code calls libzip only through `Api`;
// the types come from the installed header.
#include <zip.h>

#include <string>

#include "common/result.h"

namespace qirova::archive::zipapi {

struct Api {
  zip_t* (*open)(const char*, int, int*) = nullptr;
  void (*discard)(zip_t*) = nullptr;
  zip_int64_t (*get_num_entries)(zip_t*, zip_flags_t) = nullptr;
  void (*stat_init)(zip_stat_t*) = nullptr;
  int (*stat_index)(zip_t*, zip_uint64_t, zip_flags_t, zip_stat_t*) = nullptr;
  int (*file_get_external_attributes)(zip_t*, zip_uint64_t, zip_flags_t, zip_uint8_t*, zip_uint32_t*) = nullptr;
  const char* (*strerror)(zip_t*) = nullptr;
  zip_file_t* (*fopen_index)(zip_t*, zip_uint64_t, zip_flags_t) = nullptr;
  zip_int64_t (*fread)(zip_file_t*, void*, zip_uint64_t) = nullptr;
  int (*fclose)(zip_file_t*) = nullptr;
  const char* (*file_strerror)(zip_file_t*) = nullptr;
  void (*error_init_with_code)(zip_error_t*, int) = nullptr;
  const char* (*error_strerror)(zip_error_t*) = nullptr;
  void (*error_fini)(zip_error_t*) = nullptr;
};

// The process's libzip, loaded by the first call (thread-safe); later calls answer what the
// first found. A failure ("libzip could not be loaded: ...") is logged once and kept.
Result<const Api*> get();

// Opens `file` and resolves every entry point without keeping anything.
Result<Api> resolve(const char* file);

// Tests: the file `get()` loads instead of "libzip.so.4"; only before its first call.
void set_library_for_tests(std::string file);

}  // namespace qirova::archive::zipapi
