#pragma once
// The update dialogs: their texts by outcome, the release-notes excerpt and
// the native message dialog that shows them without blocking.
//
// Threading: the text functions are pure. show_message_dialog runs on the
// main thread only; its answer callback runs there too.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/i18n.hpp"

struct _GtkWindow;

namespace zelvane::update {

enum class DialogKind { Info, Warning };
enum class DialogAction { None, Install, Retry };

struct DialogTexts {
  std::string title;
  std::string message;
  std::string ok_label;
  std::optional<std::string> cancel_label;  // none: one button
  DialogKind kind = DialogKind::Info;
  DialogAction action = DialogAction::None;
  bool operator==(const DialogTexts&) const = default;
};

// How the user left a dialog.
struct DialogAnswer {
  enum class Kind { Ok, Yes, No, Cancel, Custom, Closed };
  Kind kind = Kind::Closed;
  std::string label;  // Custom: the button's label
};

// The result of one interactive check.
struct CheckOutcome {
  enum class Kind { UpToDate, Available, Managed, Failed };
  Kind kind = Kind::UpToDate;
  std::string version;               // Available
  std::optional<std::string> notes;  // Available
  std::string reason;                // Failed
};

// At most 8 non-empty lines (leading "#" removed), at most 500 characters,
// "…" when cut; none when no line remains.
std::optional<std::string> release_notes_excerpt(std::string_view notes);

// "—" without a server, else the address without trailing "/".
std::string update_server_text(const std::optional<std::string>& server);
std::string update_error_text(core::Lang lang, std::string_view reason, const std::optional<std::string>& server);
DialogTexts update_dialog_texts(core::Lang lang, const CheckOutcome& outcome, std::string_view running_version,
                                const std::optional<std::string>& server);
DialogTexts install_failed_dialog_texts(core::Lang lang, std::string_view reason,
                                        const std::optional<std::string>& server);

// Whether the answer chose the first button.
bool first_button_chosen(const DialogAnswer& answer, const std::string& ok_label);

// Shows a GTK message dialog (non-modal, attached to parent when given) and
// returns at once; answer runs once when the user answers or closes it.
// There is one such dialog at a time: while it is open, a new one takes its
// place in the same window (texts, buttons and answer), which is raised,
// and the earlier answer is dropped.
void show_message_dialog(_GtkWindow* parent, const DialogTexts& texts, std::function<void(DialogAnswer)> answer);

}  // namespace zelvane::update
