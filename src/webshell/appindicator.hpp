#pragma once
// The desktop's indicator library, loaded at run time: libayatana-appindicator3
// first, libappindicator3 as fallback. Only the few functions the tray uses are
// declared, by us. The indicator exports a StatusNotifierItem and its GtkMenu
// (com.canonical.dbusmenu) on the session bus.
//
// Threading: load() may run on any thread (once); the functions are GTK calls
// for the main thread.

#include <string>

#include "core/error.hpp"

typedef struct _GtkMenu GtkMenu;

namespace zelvane::webshell::appindicator {

struct Indicator;  // the library's AppIndicator object (a GObject)

enum class Category : int { ApplicationStatus = 0, Communications = 1, SystemServices = 2, Hardware = 3, Other = 4 };
enum class Status : int { Passive = 0, Active = 1, Attention = 2 };

struct Api {
  std::string library;  // the file that was loaded
  Indicator* (*new_indicator)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(Indicator*, int status) = nullptr;
  void (*set_menu)(Indicator*, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(Indicator*, const char* icon_name, const char* description) = nullptr;
  void (*set_icon_theme_path)(Indicator*, const char* path) = nullptr;
  void (*set_title)(Indicator*, const char* title) = nullptr;
};

// The loaded library, or why none could be loaded. The library stays loaded
// for the life of the process.
const core::Result<Api>& load();

}  // namespace zelvane::webshell::appindicator
