#pragma once
// The page-call contract between the window shell, the permission check and
// the command dispatcher.
//
// Threading: the shell calls the check and the dispatcher on the main thread.
// A Responder may be answered from any thread (the answer hops to the main
// thread) and at any later time; the first answer wins, later ones are ignored.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane::webshell {

// Who made a call, as WebKit reports it (never as the page claims it).
struct CallContext {
  std::string label;        // label of the window whose web view made the call
  std::string url;          // URL of the calling frame
  bool main_frame = false;  // whether that frame is the view's main frame
};

struct PageCall {
  std::string command;
  std::string args_json;  // the page's argument object as JSON text
  CallContext caller;
};

namespace detail {
struct ResponderState;
}

class Responder {
 public:
  // ok == true: text is the reply JSON; false: text is the error text.
  using Sink = std::function<void(bool ok, std::string text)>;

  // A responder that hands its answer to sink (on the answering thread).
  // Unanswered when the last copy goes, it rejects with "Command {} gave no answer".
  static Responder to_sink(std::string command, Sink sink);

  void resolve(std::string json) const;
  void reject(std::string text) const;
  bool answered() const;

 private:
  explicit Responder(std::shared_ptr<detail::ResponderState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ResponderState> state_;
};

// nullopt lets the call through; a text refuses it with that text.
using PermissionCheck =
    std::function<std::optional<std::string>(std::string_view command, std::string_view label, std::string_view url)>;

// Returns false when the command name is unknown (the shell then answers
// "Command {} not found"); true when it answers through the responder, now or later.
using Dispatcher = std::function<bool(const PageCall& call, Responder reply)>;

std::string not_found_text(std::string_view command);
std::string no_answer_text(std::string_view command);

// Command keys under which drag requests pass the permission check.
inline constexpr std::string_view kDragMoveCommand = "plugin:window|start_dragging";
inline constexpr std::string_view kToggleMaximizeCommand = "plugin:window|internal_toggle_maximize";
// Command key a page needs to receive named events.
inline constexpr std::string_view kListenCommand = "plugin:event|listen";

}  // namespace zelvane::webshell
