#pragma once
// A shared library loaded at its first use rather than linked (see Build in ARCHITECTURE.md):
// opened once with dlopen, its entry points resolved by name into an `Api` struct of function
// pointers, optionally initialised. A failure is logged once and kept: nothing tries again.
#include <functional>
#include <mutex>
#include <string>

#include "common/result.h"

namespace qirova::dynlib {

// Resolves entry points of one opened library; the first name it lacks is kept.
class Symbols {
 public:
  template <class F>
  void bind(const char* name, F& fn) {
    fn = reinterpret_cast<F>(find(name));
  }

 private:
  friend Status open_and_bind(std::string_view, const char*, const std::function<void(Symbols&)>&);
  explicit Symbols(void* lib) : lib_(lib) {}
  void* find(const char* name);
  void* lib_;
  std::string missing_;
};

// Opens `file` (RTLD_NOW | RTLD_LOCAL) and lets `bind` resolve the entry points. Errors read
// "<name> could not be loaded: <why>"; on one the handle is closed again, else it stays open
// for the life of the process.
Status open_and_bind(std::string_view name, const char* file, const std::function<void(Symbols&)>& bind);

// Logs "<name> could not be <verb>: <effect>" with the error's text.
void log_failure(std::string_view name, std::string_view verb, std::string_view effect, const Error& e);

struct Spec {
  const char* name;    // in messages: "libzip"
  const char* file;    // what dlopen opens: "libzip.so.4"
  const char* effect;  // what fails meanwhile, for the log: "archives can't be read until a restart"
};

// The process's copy of one library, loaded by the first get() (thread-safe); later calls
// answer what the first found.
template <class Api>
class Library {
 public:
  using Bind = void (*)(Symbols&, Api&);
  using Init = Status (*)(const Api&);  // an error reads "<name> could not be initialised: ..."

  Library(Spec spec, Bind bind, Init init = nullptr) : spec_(spec), file_(spec.file), bind_(bind), init_(init) {}

  // Opens `file` and resolves every entry point, without initialising or keeping anything.
  Result<Api> resolve(const char* file) const {
    Api api;
    auto st = open_and_bind(spec_.name, file, [&](Symbols& s) { bind_(s, api); });
    if (!st) return fail(st.error());
    return api;
  }

  Result<const Api*> get() {
    std::call_once(once_, [this] { loaded_ = load(); });
    return loaded_;
  }

  // Tests: the file the first get() opens instead of the usual one; only before that call.
  void set_file_for_tests(std::string file) { file_ = std::move(file); }

 private:
  Result<const Api*> load() {
    auto api = resolve(file_.c_str());
    if (!api) {
      log_failure(spec_.name, "loaded", spec_.effect, api.error());
      return fail(api.error());
    }
    api_ = *api;
    if (init_) {
      if (auto st = init_(api_); !st) {
        log_failure(spec_.name, "initialised", spec_.effect, st.error());
        return fail(st.error());
      }
    }
    return &api_;
  }

  Spec spec_;
  std::string file_;
  Bind bind_;
  Init init_;
  Api api_{};
  std::once_flag once_;
  Result<const Api*> loaded_ = fail("not loaded");
};

}  // namespace qirova::dynlib
