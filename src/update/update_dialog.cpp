#include "update/update_dialog.hpp"

#include <gtk/gtk.h>

#include "core/text.hpp"

#include <vector>

namespace zelvane::update {

namespace {

std::string tr(core::Lang lang, std::string_view key) { return std::string(core::translate(lang, key)); }

}  // namespace

std::optional<std::string> release_notes_excerpt(std::string_view notes) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto nl = notes.find('\n');
    std::string_view line = notes.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_c_space(line);
    while (line.starts_with('#')) line.remove_prefix(1);
    line = core::trim_c_space(line);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    notes.remove_prefix(nl + 1);
  }
  if (lines.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < lines.size() && i < 8; ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  // Longer than 500 characters when anything is left after the first 500.
  if (std::string cut = core::utf8_prefix(joined, 500); cut.size() < joined.size()) {
    joined = std::move(cut);
    joined += "…";
  } else if (lines.size() > 8) {
    joined += "…";
  }
  return joined;
}

std::string update_server_text(const std::optional<std::string>& server) {
  if (!server) return "—";
  std::string_view s = *server;
  while (s.ends_with('/')) s.remove_suffix(1);
  return s.empty() ? "—" : std::string(s);
}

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
  return DialogTexts{tr(lang, "upd_install_failed"), update_error_text(lang, reason, server), tr(lang, "upd_retry"),
                     tr(lang, "upd_close"), DialogKind::Warning, DialogAction::Install};
}

bool first_button_chosen(const DialogAnswer& answer, const std::string& ok_label) {
  using K = DialogAnswer::Kind;
  if (answer.kind == K::Ok || answer.kind == K::Yes) return true;
  if (answer.kind != K::Custom) return false;
  return answer.label == ok_label || (ok_label.empty() && answer.label == "Ok");
}

void show_message_dialog(GtkWindow* parent, const DialogTexts& texts, std::function<void(DialogAnswer)> answer) {
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
      texts.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      texts.title.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), texts.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", texts.message.c_str());
  if (texts.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), texts.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), texts.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

  auto* cb = new std::function<void(DialogAnswer)>(std::move(answer));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* fn = static_cast<std::function<void(DialogAnswer)>*>(data);
        DialogAnswer a;
        if (response == GTK_RESPONSE_OK) a.kind = DialogAnswer::Kind::Ok;
        else if (response == GTK_RESPONSE_CANCEL) a.kind = DialogAnswer::Kind::Cancel;
        auto f = std::move(*fn);
        *fn = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        try {
          if (f) f(a);
        } catch (...) {
        }
      }),
      cb,
      +[](gpointer data, GClosure*) { delete static_cast<std::function<void(DialogAnswer)>*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

}  // namespace zelvane::update
