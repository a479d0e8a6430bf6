/*
 * Fills one table of libcurl functions on demand and shares it across the process. Both get() and
 * resolve() go through the single Library object, which is handed bind_all to fill the table and
 * init to start libcurl with it.
 */
#include "curlrt/curlrt.h"

#include "common/dynlib.h"

namespace qirova::curlrt {
namespace {

void bind_all(dynlib::Symbols& s, Api& a) {
  s.bind("curl_global_init", a.global_init);
  s.bind("curl_easy_init", a.easy_init);
  s.bind("curl_easy_cleanup", a.easy_cleanup);
  s.bind("curl_easy_perform", a.easy_perform);
  s.bind("curl_easy_setopt", a.easy_setopt);
  s.bind("curl_easy_strerror", a.easy_strerror);
  s.bind("curl_slist_append", a.slist_append);
  s.bind("curl_slist_free_all", a.slist_free_all);
}

Status init(const Api& a) {
  // The error text comes from the table itself, so the symbols must be bound before this runs.
  if (CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return fail("libcurl could not be initialised: " + std::string(a.easy_strerror(rc)));
  return {};
}

dynlib::Library<Api>& library() {
  // A function-local static is built on first use, and concurrent first callers wait for it.
  static dynlib::Library<Api> lib(
      {.name = "libcurl", .file = "libcurl.so.4", .effect = "outbound requests and mail fail until a restart"},
      bind_all, init);
  return lib;
}

}  // namespace

Result<Api> resolve(const char* file) { return library().resolve(file); }

Result<const Api*> get() { return library().get(); }

void set_library_for_tests(std::string file) { library().set_file_for_tests(std::move(file)); }

}  // namespace qirova::curlrt
