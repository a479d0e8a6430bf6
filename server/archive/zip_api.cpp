/*
 * Ties the `Api` table to libzip's exported functions: `get` and `resolve` both go through one
 * process-wide `dynlib::Library`, which is given the file name and `bind_all` to match symbols to
 * fields.
 */
#include "archive/zip_api.h"

#include "common/dynlib.h"

namespace qirova::archive::zipapi {
namespace {

// A field added to `Api` needs its own line here, or it keeps its null default.
void bind_all(dynlib::Symbols& s, Api& a) {
  s.bind("zip_open", a.open);
  s.bind("zip_discard", a.discard);
  s.bind("zip_get_num_entries", a.get_num_entries);
  s.bind("zip_stat_init", a.stat_init);
  s.bind("zip_stat_index", a.stat_index);
  s.bind("zip_file_get_external_attributes", a.file_get_external_attributes);
  s.bind("zip_strerror", a.strerror);
  s.bind("zip_fopen_index", a.fopen_index);
  s.bind("zip_fread", a.fread);
  s.bind("zip_fclose", a.fclose);
  s.bind("zip_file_strerror", a.file_strerror);
  s.bind("zip_error_init_with_code", a.error_init_with_code);
  s.bind("zip_error_strerror", a.error_strerror);
  s.bind("zip_error_fini", a.error_fini);
}

dynlib::Library<Api>& library() {
  // Built when first used, and once even if threads race for it.
  static dynlib::Library<Api> lib(
      {.name = "libzip", .file = "libzip.so.4", .effect = "uploaded archives can't be read until a restart"}, bind_all);
  return lib;
}

}  // namespace

Result<const Api*> get() { return library().get(); }

Result<Api> resolve(const char* file) { return library().resolve(file); }

void set_library_for_tests(std::string file) { library().set_file_for_tests(std::move(file)); }

}  // namespace qirova::archive::zipapi
