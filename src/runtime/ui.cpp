// The main-thread hand-off: one queue, woken by an idle source on the default
// GLib main context. An own queue (rather than one GSource per item) lets a
// waiting main thread run the queue itself and lets `close` drop every item.

#include "runtime/ui.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <thread>

#include "core/log.hpp"

namespace zelvane::runtime::ui {
namespace {

struct Item {
  std::function<void()> run;
  std::function<void()> drop;
};

struct Queue {
  std::mutex mu;
  std::deque<Item> items;
  bool closed = false;
  bool scheduled = false;
  std::thread::id main_id;
  std::atomic<bool> has_main{false};
};

Queue& queue() {
  static Queue* q = new Queue;  // never destroyed: workers may post during exit
  return *q;
}

void run_item(Item& item) noexcept {
  try {
    item.run();
  } catch (const std::exception& e) {
    log::error(log::target::app, "main-thread task failed: {}", e.what());
  } catch (...) {
    log::error(log::target::app, "main-thread task failed");
  }
}

std::deque<Item> take_all() {
  auto& q = queue();
  std::lock_guard lock(q.mu);
  std::deque<Item> out;
  out.swap(q.items);
  return out;
}

gboolean dispatch(gpointer) {
  {
    auto& q = queue();
    std::lock_guard lock(q.mu);
    q.scheduled = false;
  }
  auto items = take_all();
  for (auto& item : items) run_item(item);
  return G_SOURCE_REMOVE;
}

}  // namespace

void init() {
  auto& q = queue();
  std::lock_guard lock(q.mu);
  q.main_id = std::this_thread::get_id();
  q.has_main = true;
  q.closed = false;
}

bool is_main_thread() noexcept {
  auto& q = queue();
  if (q.has_main.load()) return q.main_id == std::this_thread::get_id();
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

namespace detail {

bool post_task(std::function<void()> run, std::function<void()> on_drop) {
  auto& q = queue();
  bool schedule = false;
  {
    std::lock_guard lock(q.mu);
    if (q.closed) return false;
    q.items.push_back(Item{std::move(run), std::move(on_drop)});
    if (!q.scheduled) {
      q.scheduled = true;
      schedule = true;
    }
  }
  if (schedule) {
    GSource* src = g_idle_source_new();
    // Same priority as input and timers, so redraws cannot starve waiting workers.
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, dispatch, nullptr, nullptr);
    g_source_attach(src, g_main_context_default());
    g_source_unref(src);
  }
  return true;
}

}  // namespace detail

bool post(std::function<void()> fn) {
  return detail::post_task(std::move(fn), {});
}

void run_pending() {
  if (!is_main_thread()) return;
  auto items = take_all();
  for (auto& item : items) run_item(item);
}

void close() {
  std::deque<Item> dropped;
  {
    auto& q = queue();
    std::lock_guard lock(q.mu);
    q.closed = true;
    dropped.swap(q.items);
  }
  for (auto& item : dropped) {
    if (item.drop) item.drop();
  }
}

void reset_for_tests() {
  close();
  auto& q = queue();
  std::lock_guard lock(q.mu);
  q.closed = false;
  q.has_main = false;
}

}  // namespace zelvane::runtime::ui
