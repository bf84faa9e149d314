/*
 * Finds the desktop's tray library at run time and fills a table of its functions. load_any tries
 * two file names through load_from, which accepts a library only when each function in its list is
 * found.
 */
#include "webshell/appindicator.hpp"

#include <dlfcn.h>

namespace zelvane::webshell::appindicator {
namespace {

template <class F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

core::Result<Api> load_from(const char* file) {
  // RTLD_NOW makes unresolved symbols fail here and not at a later call.
  void* lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return core::fail(why ? why : file);
  }
  Api api;
  api.library = file;
  const bool ok = bind(lib, "app_indicator_new", api.new_indicator) &&
                  bind(lib, "app_indicator_set_status", api.set_status) &&
                  bind(lib, "app_indicator_set_menu", api.set_menu) &&
                  bind(lib, "app_indicator_set_icon_full", api.set_icon_full) &&
                  bind(lib, "app_indicator_set_icon_theme_path", api.set_icon_theme_path) &&
                  bind(lib, "app_indicator_set_title", api.set_title);
  if (!ok) {
    // Closed on this path only: a returned Api points into the library.
    dlclose(lib);
    return core::fail(std::string(file) + ": missing indicator functions");
  }
  return api;
}

core::Result<Api> load_any() {
  auto ayatana = load_from("libayatana-appindicator3.so.1");
  if (ayatana) return ayatana;
  auto legacy = load_from("libappindicator3.so.1");
  if (legacy) return legacy;
  return core::fail("no tray library (libayatana-appindicator3.so.1 or libappindicator3.so.1): " +
                    ayatana.error().text());
}

}  // namespace

const core::Result<Api>& load() {
  // Set once even if threads race; a failure is kept too, so a later call does not try again.
  static const core::Result<Api> api = load_any();
  return api;
}

}  // namespace zelvane::webshell::appindicator
