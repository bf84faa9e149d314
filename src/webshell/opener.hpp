#pragma once
// Opening URLs, files and folders with the desktop's default handlers, and
// native message dialogs shown without blocking.
//
// Threading: main thread only.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GObject GObject;
typedef struct _GAppLaunchContext GAppLaunchContext;

namespace zelvane::webshell {

// Every program the desktop opens for the user (the system browser, the file
// manager, a meeting's program) is started through these, with the user's
// environment (core/launch_env.hpp). The opener's error text on failure.
core::Status open_uri(std::string_view uri);
core::Status open_path(const std::filesystem::path& path);
// The display's launch context with the user's environment; the caller
// unrefs it.
GAppLaunchContext* user_launch_context();

// File dialogs, one open at a time: a page may ask for one on every run of
// its script, and nobody answers two at once. True: `dialog` may be shown,
// and holds the turn until it is finalized; false: another one is open, and
// the caller answers "busy" without showing this one.
bool take_file_dialog_turn(GObject* dialog);

enum class DialogKind { Info, Warning };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  std::string ok_label;      // the accepting button
  std::string cancel_label;  // empty: one button only
  GtkWindow* parent = nullptr;
};

// Shows the dialog and returns at once; answered gets true for the accepting
// button, false for the other one or when the dialog was closed.
void show_message_dialog(const MessageDialog& dialog, std::function<void(bool accepted)> answered);

}  // namespace zelvane::webshell
