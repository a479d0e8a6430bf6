#pragma once
// libcurl's entry points, loaded from "libcurl.so.4" at the first call of `get()` (never at
// start: the library pulls in some thirty others) and initialised there once. Every call into
// libcurl goes through `Api`; the types come from the installed header.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <type_traits>

#include "common/result.h"

namespace qirova::curlrt {

struct Api {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;  // call through setopt()
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;

  // The option setter is variadic: a value reaches it as the type the option reads (long,
  // curl_off_t, a pointer or a callback) or it reads garbage. A plain int does not compile.
  template <class T>
  CURLcode setopt(CURL* c, CURLoption o, T v) const {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>,
                  "pass long, curl_off_t, a pointer or a callback");
    return easy_setopt(c, o, v);
  }
};

// The process's libcurl, loaded and initialised by the first call (thread-safe); later calls
// answer what the first found. A failure ("libcurl could not be loaded: ...") is logged once
// and kept: nothing tries again.
Result<const Api*> get();

// Opens `file` and resolves every entry point, without initialising the library or keeping
// anything; the handle is closed again on failure.
Result<Api> resolve(const char* file);

// Tests: the file `get()` loads instead of "libcurl.so.4"; only before its first call.
void set_library_for_tests(std::string file);

struct EasyFree {
  const Api* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistFree {
  const Api* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

inline EasyPtr new_easy(const Api& api) { return EasyPtr(api.easy_init(), EasyFree{&api}); }

}  // namespace qirova::curlrt
