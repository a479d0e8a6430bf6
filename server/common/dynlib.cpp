/*
 * Opens a shared library and has a callback fill in function pointers through Symbols, turning
 * loader failures into one error text.
 */
#include "common/dynlib.h"

#include <dlfcn.h>

#include "common/log.h"

namespace qirova::dynlib {

void* Symbols::find(const char* name) {
  void* fn = dlsym(lib_, name);
  // A later miss doesn't replace the first, and binding goes on with null pointers; open_and_bind
  // looks at missing_ once the callback is done.
  if (!fn && missing_.empty()) missing_ = name;
  return fn;
}

Status open_and_bind(std::string_view name, const char* file, const std::function<void(Symbols&)>& bind) {
  std::string prefix = std::string(name) + " could not be loaded: ";
  void* lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return fail(prefix + (why ? why : file));
  }
  Symbols symbols(lib);
  bind(symbols);
  if (!symbols.missing_.empty()) {
    dlclose(lib);
    return fail(prefix + file + " has no " + symbols.missing_);
  }
  return {};
}

void log_failure(std::string_view name, std::string_view verb, std::string_view effect, const Error& e) {
  std::string msg = std::string(name) + " could not be " + std::string(verb) + ": " + std::string(effect);
  log::error(msg, {{"error", boost::json::string(e.message)}});
}

}  // namespace qirova::dynlib
