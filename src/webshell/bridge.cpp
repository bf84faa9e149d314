/*
 * Carries the answer to a page call: copies of a Responder share one state, whose flag lets only
 * the first answer reach the sink.
 */
#include "webshell/bridge.hpp"

#include <fmt/format.h>

#include <atomic>

namespace zelvane::webshell {
namespace detail {

struct ResponderState {
  std::string command;
  Responder::Sink sink;
  std::atomic<bool> answered{false};

  void answer(bool ok, std::string text) {
    // exchange sets the flag and returns its old value in one step, so of two threads answering at
    // once just one goes on.
    if (answered.exchange(true)) return;
    if (sink) sink(ok, std::move(text));
  }
  ~ResponderState() {
    // A page promise must never hang because a body forgot to answer.
    if (!answered.load()) answer(false, no_answer_text(command));
  }
};

}  // namespace detail

Responder Responder::to_sink(std::string command, Sink sink) {
  auto state = std::make_shared<detail::ResponderState>();
  state->command = std::move(command);
  state->sink = std::move(sink);
  return Responder(std::move(state));
}

void Responder::resolve(std::string json) const {
  // A moved-from Responder has no state; answering through it does nothing.
  if (state_) state_->answer(true, std::move(json));
}

void Responder::reject(std::string text) const {
  if (state_) state_->answer(false, std::move(text));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string no_answer_text(std::string_view command) { return fmt::format("Command {} gave no answer", command); }

}  // namespace zelvane::webshell
