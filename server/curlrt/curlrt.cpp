#include "curlrt/curlrt.h"

#include <dlfcn.h>

#include <mutex>

#include "common/log.h"

namespace qirova::curlrt {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

std::string& library_file() {
  static std::string file = kLibrary;
  return file;
}

template <class F>
void bind(void* lib, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn && missing.empty()) missing = name;
}

Result<const Api*> load_once() {
  auto api = resolve(library_file().c_str());
  if (!api) {
    log::error("libcurl could not be loaded: outbound requests and mail fail until a restart",
               {{"error", boost::json::string(api.error().message)}});
    return fail(api.error());
  }
  static const Api kept = *api;
  if (CURLcode rc = kept.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    std::string why = "libcurl could not be initialised: " + std::string(kept.easy_strerror(rc));
    log::error("libcurl could not be initialised: outbound requests and mail fail until a restart",
               {{"error", boost::json::string(why)}});
    return fail(why);
  }
  return &kept;
}

}  // namespace

Result<Api> resolve(const char* file) {
  void* lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return fail(std::string("libcurl could not be loaded: ") + (why ? why : file));
  }
  Api a;
  std::string missing;
  bind(lib, "curl_global_init", a.global_init, missing);
  bind(lib, "curl_easy_init", a.easy_init, missing);
  bind(lib, "curl_easy_cleanup", a.easy_cleanup, missing);
  bind(lib, "curl_easy_perform", a.easy_perform, missing);
  bind(lib, "curl_easy_setopt", a.easy_setopt, missing);
  bind(lib, "curl_easy_strerror", a.easy_strerror, missing);
  bind(lib, "curl_slist_append", a.slist_append, missing);
  bind(lib, "curl_slist_free_all", a.slist_free_all, missing);
  if (!missing.empty()) {
    dlclose(lib);
    return fail("libcurl could not be loaded: " + std::string(file) + " has no " + missing);
  }
  return a;  // the library stays loaded for the life of the process
}

Result<const Api*> get() {
  static std::once_flag once;
  static Result<const Api*> loaded = fail("not loaded");
  std::call_once(once, [] { loaded = load_once(); });
  return loaded;
}

void set_library_for_tests(std::string file) { library_file() = std::move(file); }

}  // namespace qirova::curlrt
