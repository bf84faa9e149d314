/*
 * Builds the texts of the update dialogs and shows them in one GTK message window. The text
 * functions turn a check outcome or failure reason into a DialogTexts, which show_message_dialog
 * puts on screen with a callback for the user's answer. The window and its current callback sit in
 * one heap record, found through a static pointer, so a later call can refill an open window
 * instead of adding another. first_button_chosen then reduces an answer to whether the main button
 * was meant.
 */
#include "update/update_dialog.hpp"

#include <gtk/gtk.h>

#include "core/text.hpp"

#include <vector>

namespace zelvane::update {

namespace {

std::string tr(core::Lang lang, std::string_view key) { return std::string(core::translate(lang, key)); }

}  // namespace

std::optional<std::string> release_notes_excerpt(std::string_view notes) {
  // These are views into the caller's notes; text is copied only when the lines are joined.
  std::vector<std::string_view> lines;
  while (true) {
    const auto nl = notes.find('\n');
    // Without a newline nl is npos and substr takes the rest, so the last line is handled before
    // the loop ends.
    std::string_view line = notes.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_c_space(line);
    while (line.starts_with('#')) line.remove_prefix(1);
    // Trimmed again because removing the marks exposes the space behind them: "## Fixes" becomes "
    // Fixes", then "Fixes". A line of only "#" ends up empty and is dropped.
    line = core::trim_c_space(line);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    notes.remove_prefix(nl + 1);
  }
  if (lines.empty()) return std::nullopt;
  std::string joined;
  // Lines past the eighth stay in the vector, so its size still tells below that something was
  // left out.
  for (std::size_t i = 0; i < lines.size() && i < 8; ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  // Longer than 500 characters when anything is left after the first 500.
  if (std::string cut = core::utf8_prefix(joined, 500); cut.size() < joined.size()) {
    // The ellipsis comes on top of the 500 characters. This branch excludes the next one, so a
    // text cut both by length and by line count gets a single ellipsis.
    joined = std::move(cut);
    joined += "…";
  } else if (lines.size() > 8) {
    joined += "…";
  }
  return joined;
}

// An address that is empty or consists only of slashes strips to nothing and gives the same dash
// as a missing one.
std::string update_server_text(const std::optional<std::string>& server) {
  if (!server) return "—";
  std::string_view s = *server;
  while (s.ends_with('/')) s.remove_suffix(1);
  return s.empty() ? "—" : std::string(s);
}

// The reason becomes part of the translation key, so "network" looks up "upd_err_network". An
// empty translation falls back to the general text, which lets a new reason appear before it has
// its own wording.
std::string update_error_text(core::Lang lang, std::string_view reason, const std::optional<std::string>& server) {
  std::string key = "upd_err_" + std::string(reason);
  std::string text(core::translate(lang, key));
  if (text.empty()) text = tr(lang, "upd_err_other");
  return core::fill(text, "{server}", update_server_text(server));
}

DialogTexts update_dialog_texts(core::Lang lang, const CheckOutcome& outcome, std::string_view running_version,
                                const std::optional<std::string>& server) {
  using K = CheckOutcome::Kind;
  const std::string installed = core::fill(tr(lang, "upd_installed"), "{version}", running_version);
  // The defaults are one button, Info and no action; each case below sets only what differs.
  DialogTexts d;
  switch (outcome.kind) {
    case K::UpToDate:
      d.title = tr(lang, "no_update");
      d.message = installed + "\n" + core::fill(tr(lang, "upd_server"), "{server}", update_server_text(server));
      d.ok_label = tr(lang, "upd_ok");
      break;
    case K::Available:
      d.title = core::fill(tr(lang, "upd_available"), "{version}", outcome.version);
      d.message = installed;
      // Notes can be present and still hold no usable line, so the blank line is added only
      // together with an excerpt.
      if (outcome.notes) {
        if (auto excerpt = release_notes_excerpt(*outcome.notes)) d.message += "\n\n" + *excerpt;
      }
      d.ok_label = tr(lang, "upd_install_now");
      d.cancel_label = tr(lang, "upd_later");
      d.action = DialogAction::Install;
      break;
    case K::Managed:
      d.title = tr(lang, "upd_managed");
      d.message = tr(lang, "upd_managed_body");
      d.ok_label = tr(lang, "upd_ok");
      break;
    case K::Failed:
      d.title = tr(lang, "upd_failed");
      d.message = update_error_text(lang, outcome.reason, server);
      d.kind = DialogKind::Warning;
      // This reason gets a single button and keeps DialogAction::None; the other reasons offer a
      // retry.
      if (outcome.reason == "no_server") {
        d.ok_label = tr(lang, "upd_ok");
      } else {
        d.ok_label = tr(lang, "upd_retry");
        d.cancel_label = tr(lang, "upd_close");
        d.action = DialogAction::Retry;
      }
      break;
  }
  return d;
}

DialogTexts install_failed_dialog_texts(core::Lang lang, std::string_view reason,
                                        const std::optional<std::string>& server) {
  // The values follow the field order of DialogTexts. The button reads as a retry, but the action
  // is Install, so it stands for the installation and not for another check.
  return DialogTexts{tr(lang, "upd_install_failed"), update_error_text(lang, reason, server), tr(lang, "upd_retry"),
                     tr(lang, "upd_close"), DialogKind::Warning, DialogAction::Install};
}

bool first_button_chosen(const DialogAnswer& answer, const std::string& ok_label) {
  using K = DialogAnswer::Kind;
  if (answer.kind == K::Ok || answer.kind == K::Yes) return true;
  if (answer.kind != K::Custom) return false;
  // A Custom answer is matched by its label; "Ok" counts only when the dialog set no label of its
  // own.
  return answer.label == ok_label || (ok_label.empty() && answer.label == "Ok");
}

namespace {

// The one update dialog on screen, with the answer its buttons give now.
struct OpenDialog {
  GtkWidget* widget = nullptr;
  std::function<void(DialogAnswer)> answer;
};

// Returns a reference so callers can also set the pointer; null means no dialog is open.
OpenDialog*& open_dialog() {
  static OpenDialog* current = nullptr;  // main thread only
  return current;
}

void set_buttons(GtkDialog* dialog, const DialogTexts& texts) {
  // A reused window still has its earlier buttons. Going from Available to UpToDate, for example,
  // must remove the cancel button, as the new texts have none.
  for (gint response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK}) {
    if (GtkWidget* old = gtk_dialog_get_widget_for_response(dialog, response)) gtk_widget_destroy(old);
  }
  if (texts.cancel_label) gtk_dialog_add_button(dialog, texts.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(dialog, texts.ok_label.c_str(), GTK_RESPONSE_OK);
  // The default can be set only once the OK button exists.
  gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);
}

void set_texts(GtkMessageDialog* dialog, const DialogTexts& texts) {
  gtk_window_set_title(GTK_WINDOW(dialog), texts.title.c_str());
  g_object_set(dialog, "message-type", texts.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
               "text", texts.title.c_str(), "secondary-text", texts.message.c_str(), nullptr);
}

}  // namespace

void show_message_dialog(GtkWindow* parent, const DialogTexts& texts, std::function<void(DialogAnswer)> answer) {
  // Each check ends in a dialog, and a page may ask for checks as fast as
  // they answer: one dialog stays on screen and shows the latest outcome,
  // whose buttons now do what that outcome offers.
  if (OpenDialog* current = open_dialog()) {
    set_texts(GTK_MESSAGE_DIALOG(current->widget), texts);
    set_buttons(GTK_DIALOG(current->widget), texts);
    // The response handler reads this field at the time of the click, so replacing it is enough
    // and no signal is reconnected.
    current->answer = std::move(answer);
    gtk_widget_show_all(current->widget);
    gtk_window_present(GTK_WINDOW(current->widget));
    return;
  }
  // The title is passed through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
      texts.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      texts.title.c_str());
  set_texts(GTK_MESSAGE_DIALOG(dialog), texts);
  set_buttons(GTK_DIALOG(dialog), texts);
  if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

  auto* held = new OpenDialog{dialog, std::move(answer)};
  open_dialog() = held;
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* self = static_cast<OpenDialog*>(data);
                     // A response other than OK or Cancel, such as closing the window, leaves the
                     // default kind Closed.
                     DialogAnswer a;
                     if (response == GTK_RESPONSE_OK) a.kind = DialogAnswer::Kind::Ok;
                     else if (response == GTK_RESPONSE_CANCEL) a.kind = DialogAnswer::Kind::Cancel;
                     // The callback is moved out first because destroying the dialog also frees
                     // self. Since the pointer is cleared by then, the callback may open a new
                     // dialog.
                     auto f = std::move(self->answer);
                     self->answer = nullptr;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     // An exception must not unwind through GTK's C code, so it ends here.
                     try {
                       if (f) f(a);
                     } catch (...) {
                     }
                   }),
                   held);
  // Gone by an answer or with its parent: the next outcome gets a new one.
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        if (open_dialog() == data) open_dialog() = nullptr;
      }),
      held, +[](gpointer data, GClosure*) { delete static_cast<OpenDialog*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

}  // namespace zelvane::update
