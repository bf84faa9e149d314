// The background task. Everything here runs on one strand; requests race the
// stop cell and a time limit so that neither a hung server nor a stop can
// leave the task waiting.

#include "live/background.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <variant>

#include "core/i18n.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/sleeper.hpp"
#include "live/connection_state.hpp"
#include "live/session_handle.hpp"
#include "live/ws_client.hpp"
#include "webshell/shell.hpp"
#include "shell/state.hpp"
#include "runtime/ui.hpp"
#include "sync/sync_api.hpp"
#include "live/live_api.hpp"

namespace zelvane::live {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using net::TarselError;
using shell::DesktopState;

// Reads the root object strictly but treats each key as optional: "{}" gives no items, more false
// and cursor 0, while a key of the wrong type fails the whole page. The caller turns that failure
// into the end of the connection attempt.
core::Result<EventPage> parse_event_page(std::string_view body) {
  auto doc = core::json::detail::parse_document(body);
  if (!doc) return std::unexpected(doc.error());
  const auto& root = doc->root;
  if (!root.is_object()) return core::fail("struct Page: expected an object");
  // The parsed tree cannot show a repeated key by itself, so the parser records duplicates by the
  // address of the object they occurred in. Only the root is looked up here; a duplicate inside an
  // item does not fail the page.
  if (const auto it = doc->duplicates.find(&root.get_ref<const core::json::Value::object_t&>());
      it != doc->duplicates.end()) {
    return core::fail("struct Page: duplicate key \"" + it->second + "\"");
  }
  EventPage page;
  if (const auto it = root.find("items"); it != root.end()) {
    if (!it->is_array()) return core::fail("struct Page: items: expected an array");
    page.items.assign(it->begin(), it->end());
  }
  if (const auto it = root.find("more"); it != root.end()) {
    if (!it->is_boolean()) return core::fail("struct Page: more: expected a boolean");
    page.more = it->get<bool>();
  }
  if (const auto it = root.find("cursor"); it != root.end()) {
    // The unsigned test has to come first, because nlohmann's is_number_integer is also true for
    // unsigned values. With the order swapped, 9223372036854775808 would skip the range check and
    // wrap to a negative cursor. A negative number such as -5 takes the second branch, and 1.0 is
    // refused as a float.
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return core::fail("struct Page: cursor: out of range");
      }
      page.cursor = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
      page.cursor = it->get<std::int64_t>();
    } else {
      return core::fail("struct Page: cursor: expected an integer");
    }
  }
  return page;
}

namespace {

// The && makes this a no-op on a page that has not defined the function.
constexpr std::string_view kRelinkScript = "window.__zelvaneRelinkDesktop && window.__zelvaneRelinkDesktop()";

// Completes once with a value, or with none when the awaiting operation is
// cancelled (then on_cancel runs and a later value is dropped).
template <class T>
asio::awaitable<std::optional<T>> callback_op(std::function<void(std::function<void(T)>)> start,
                                             std::function<void()> on_cancel = {}) {
  // The initiation for async_initiate: it parks the coroutine's handler in shared storage, hooks
  // up cancellation and only then calls start. The callback and the cancellation may both fire, on
  // different threads, and the first posted completion to take the handler out wins.
  auto init = [start = std::move(start), on_cancel = std::move(on_cancel)](auto handler) {
        using H = decltype(handler);
        // The handler is move-only, while the callbacks built from it are stored in std::function
        // and must be copyable. They therefore share one handler through this block.
        struct Shared {
          std::mutex mu;
          std::optional<H> h;
        };
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto sh = std::make_shared<Shared>();
        sh->h.emplace(std::move(handler));
        // Completion is posted to the handler's executor, never run in place. A start that calls
        // back at once, or a callback from a network thread, thus resumes the coroutine on its own
        // strand. The handler is moved out under the lock and invoked after the lock is released,
        // since resuming the coroutine can destroy this state.
        auto finish = [sh, ex](std::optional<T> v) {
          asio::post(ex, [sh, v = std::move(v)]() mutable {
            std::optional<H> h;
            {
              std::lock_guard lock(sh->mu);
              if (sh->h) {
                h.emplace(std::move(*sh->h));
                sh->h.reset();
              }
            }
            if (!h) return;
            // The slot is cleared before the handler runs, because the resumed coroutine reuses it
            // for its next operation and a leftover cancel handler would belong to this finished
            // one.
            asio::get_associated_cancellation_slot(*h).clear();
            std::move (*h)(std::move(v));
          });
        };
        // Assigned before start, so that a cancellation arriving right after the operation begins
        // already finds its handler.
        if (slot.is_connected()) {
          slot.assign([finish, on_cancel](asio::cancellation_type) {
            if (on_cancel) on_cancel();
            finish(std::nullopt);
          });
        }
        start([finish](T v) { finish(std::optional<T>(std::move(v))); });
      };
  // Named locals around the co_await: GCC 12 mishandles temporaries with
  // captures inside a co_await expression.
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
      std::move(init), asio::use_awaitable);
  co_return result;
}

// What ended an attempt: a stop request, or an error.
struct Stopped {};
using AttemptEnd = std::variant<Stopped, TarselError>;

// A failed read travels as an ordinary item. The channel's own error code then only says that
// nothing was received, for example because the receive was cancelled or the channel closed.
struct WsItem {
  std::expected<WsMessage, WsReadError> msg;
};
using WsChannel = asio::experimental::channel<void(boost::system::error_code, WsItem)>;

// One object per spawned connection, kept alive by the handlers in spawn_background_connection.
// run loops over attempt, attempt opens the socket and hands it to upgraded, and upgraded does the
// fetches, the catch-up and the event loop. Each layer reports its end as an AttemptEnd, and run
// alone decides between stopping, signing out and backing off.
class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(asio::io_context& io, std::shared_ptr<BgShared> bg)
      : io_(io),
        bg_(std::move(bg)),
        clock_(bg_->env.clock_ref()),
        sleeper_(bg_->env.sleeper ? *bg_->env.sleeper : core::steady_sleeper()),
        baseline_(bg_->stop ? bg_->stop->value() : 0) {}

  asio::awaitable<void> run();

 private:
  // A stop is any change of the cell since construction, not a particular value, so one raised
  // before run first executes is still seen. Without a stop cell this is always false.
  bool stopped() const { return bg_->stop && bg_->stop->value() != baseline_; }
  asio::awaitable<void> stop_wait();
  template <class T>
  asio::awaitable<std::expected<T, AttemptEnd>> bounded(asio::awaitable<std::optional<T>> op);
  asio::awaitable<std::expected<net::HttpResponse, AttemptEnd>> get(std::string path);
  asio::awaitable<std::expected<std::string, AttemptEnd>> get_body(std::string path);
  asio::awaitable<void> fetch_notify_prefs();
  asio::awaitable<void> fetch_conversations(bool force);
  asio::awaitable<void> refresh_badges();
  asio::awaitable<AttemptEnd> attempt(bool& proved);
  asio::awaitable<AttemptEnd> upgraded(std::shared_ptr<WsConnection> conn,
                                       std::shared_ptr<std::atomic<std::int64_t>> activity, bool& proved);
  asio::awaitable<void> reader(std::shared_ptr<WsConnection> conn, std::shared_ptr<WsChannel> chan);
  void rejected();

  asio::io_context& io_;
  // Declared ahead of clock_, sleeper_ and baseline_, whose initialisers read through it; members
  // are initialised in declaration order, so moving it down would make them use a null pointer.
  std::shared_ptr<BgShared> bg_;
  core::Clock& clock_;
  core::Sleeper& sleeper_;
  std::uint64_t baseline_;
  // Attempts in a row that ended without a completed catch-up; the input to backoff_delay.
  std::uint32_t failures_ = 0;
  // End of the last directory fetch attempt. Unlike the shared stamp, the
  // stale mark never clears it, so marked fetches keep their distance.
  std::optional<core::SteadyTime> conv_attempt_at_;
};

// Least distance between directory fetches that a stale mark asks for: a
// flood of chat from unknown conversations marks the directory on every
// message. It stays below the tick, so a request put off is still served by
// the next tick at the latest.
constexpr auto kConvRefreshGap = std::chrono::seconds(3);

asio::awaitable<void> Task::stop_wait() {
  if (!bg_->stop) {
    // No stop cell: wait until cancelled.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The watcher may fire on another thread and a timer is not thread-safe, so the cancel is posted
  // to this strand. The shared pointer keeps the timer valid for a post that runs after this
  // coroutine has gone on.
  const auto id = bg_->stop->watch([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  // Checked after the watch is registered. A stop before registration is caught by this test; a
  // later one posts a cancel, which cannot run on the strand until the wait below it has been
  // started. Testing first and watching second would leave a gap in which a stop is missed.
  // as_tuple keeps a cancelled wait from throwing past unwatch.
  if (!stopped()) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  bg_->stop->unwatch(id);
}

template <class T>
asio::awaitable<std::expected<T, AttemptEnd>> Task::bounded(asio::awaitable<std::optional<T>> op) {
  // The || operator cancels the losers and waits until they have ended, so op has to complete when
  // cancelled; callback_op does so with an empty optional. Index 0 is op, 1 the time limit, 2 the
  // stop.
  auto r = co_await (std::move(op) || sleeper_.sleep_for(bg_->env.request_limit) || stop_wait());
  if (r.index() == 0) {
    auto& v = std::get<0>(r);
    if (v) co_return std::move(*v);
  }
  // Reached when op did not deliver. A stop takes precedence over the time limit, so that it is
  // not reported as a network error. A result that won the race is returned even if a stop has
  // come in meanwhile, which is why callers test stopped() again.
  if (stopped()) co_return std::unexpected(AttemptEnd(Stopped{}));
  co_return std::unexpected(AttemptEnd(TarselError::network("zaman aşımı")));
}

asio::awaitable<std::expected<net::HttpResponse, AttemptEnd>> Task::get(std::string path) {
  auto client = bg_->tarsel.client;
  if (!client) co_return std::unexpected(AttemptEnd(TarselError::network("no client")));
  auto req = net::tarsel_request(bg_->tarsel, "GET", path);
  // The request exists only once start has run, but the cancel function is built before that. Both
  // share this handle, which start fills in.
  auto handle = std::make_shared<net::RequestHandle>();
  std::function<void(std::function<void(net::HttpResult)>)> start =
      [client, req = std::move(req), handle](std::function<void(net::HttpResult)> done) mutable {
        *handle = client->send(std::move(req), std::move(done));
      };
  std::function<void()> cancel = [handle] { handle->cancel(); };
  auto op = callback_op<net::HttpResult>(std::move(start), std::move(cancel));
  auto r = co_await bounded(std::move(op));
  // Three layers can fail, in this order: the stop or time limit from bounded, the transport, and
  // the HTTP status. Each is folded into AttemptEnd, so callers see one error type.
  if (!r) co_return std::unexpected(r.error());
  if (!*r) co_return std::unexpected(AttemptEnd(net::network_error(r->error())));
  auto checked = net::check_status(std::move(**r));
  if (!checked) co_return std::unexpected(AttemptEnd(checked.error()));
  co_return std::move(*checked);
}

asio::awaitable<std::expected<std::string, AttemptEnd>> Task::get_body(std::string path) {
  auto r = co_await get(std::move(path));
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->body);
}

// Percent-encodes each byte outside letters, digits and "-_.~". The unsigned char matters: it
// keeps the shift within 0 to 15 and the argument of isalnum valid. For "a&b", the byte 0x26 gives
// hex[2] and hex[6], so the result is "a%26b".
std::string encode_query_value(std::string_view v) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The two requests are independent: if one fails or does not parse, its old value in the shared
// state stays and the other is still used. Errors are dropped here, so a rejected token does not
// end the attempt through this path; the catch-up request reports it.
asio::awaitable<void> Task::fetch_notify_prefs() {
  std::string prefs_path = "/api/v1/notify/settings";
  auto prefs_body = co_await get_body(std::move(prefs_path));
  if (prefs_body) {
    if (auto prefs = parse_server_prefs(*prefs_body)) {
      bg_->with_state([&](BgState& s) { s.server_prefs = std::move(*prefs); });
    }
  }
  if (stopped()) co_return;
  // The id is the server's own, but it still must not change the query.
  std::string presence_path = "/api/v1/chat/presence?users=" + encode_query_value(bg_->user_id);
  auto body = co_await get_body(std::move(presence_path));
  if (!body) co_return;
  auto value = core::json::parse(*body);
  if (!value) co_return;
  const bool dnd = dnd_from_presence(nlohmann::json(*value), clock_.now());
  bg_->with_state([&](BgState& s) { s.dnd = dnd; });
}

// The gate has three cases: force always fetches; a stamped directory is left alone for 30 s; an
// unstamped one, meaning marked stale, waits only for kConvRefreshGap since this task's last
// attempt. Say an attempt ended at second 100: an ordinary call at 120 is skipped, while a stale
// mark is put off at 102 and served at 103.
asio::awaitable<void> Task::fetch_conversations(bool force) {
  const auto now = clock_.steady_now();
  const bool throttled = bg_->with_state([&](BgState& s) {
    if (force) return false;
    if (s.conv_fetched_at) return now - *s.conv_fetched_at < 30s;
    // Marked stale: put off, not dropped. The mark stays, so the next event
    // or tick past the gap fetches, and a rename or mute still arrives.
    return conv_attempt_at_ && now - *conv_attempt_at_ < kConvRefreshGap;
  });
  if (throttled) co_return;
  std::string conv_path = "/api/v1/chat/conversations";
  auto body = co_await get_body(std::move(conv_path));
  // A stop leaves both stamps untouched, since the fetch was abandoned rather than answered.
  if (!body && std::holds_alternative<Stopped>(body.error())) co_return;
  std::optional<ConvMap> fresh;
  if (body) {
    if (auto list = parse_conversation_list(*body)) fresh = std::move(*list);
  }
  const auto done_at = clock_.steady_now();
  // Failed fetches are stamped too and the old map is kept. Without the stamp, a failing server
  // would be asked again on every event or tick past the short gap.
  conv_attempt_at_ = done_at;
  bg_->with_state([&](BgState& s) {
    if (fresh) s.conversations = std::move(*fresh);
    s.conv_fetched_at = done_at;
  });
}

asio::awaitable<void> Task::refresh_badges() {
  // The hook reports completion without a value, while callback_op needs one, hence the dummy
  // bool. Finished, timed out and stopped look the same here; the caller checks stopped() itself.
  auto hook = bg_->hooks.refresh_badges;
  if (!hook) co_return;
  auto bg = bg_;
  std::function<void(std::function<void(bool)>)> start = [hook, bg](std::function<void(bool)> done) {
    hook(bg, [done] { done(true); });
  };
  auto op = callback_op<bool>(std::move(start));
  (void)co_await bounded(std::move(op));
}

// Keeps one read outstanding and passes each result on in order. async_send suspends while the
// channel is full, so a slow event loop holds back further reads instead of letting messages pile
// up. The final read error is delivered before the loop ends, as the event loop learns of a closed
// connection only through it.
asio::awaitable<void> Task::reader(std::shared_ptr<WsConnection> conn, std::shared_ptr<WsChannel> chan) {
  for (;;) {
    std::function<void(std::function<void(std::expected<WsMessage, WsReadError>)>)> start =
        [conn](std::function<void(std::expected<WsMessage, WsReadError>)> done) { conn->read(std::move(done)); };
    auto op = callback_op<std::expected<WsMessage, WsReadError>>(std::move(start));
    auto m = co_await std::move(op);
    if (!m) co_return;
    const bool end = !m->has_value();
    WsItem item{std::move(*m)};
    const boost::system::error_code no_error;
    auto [ec] = co_await chan->async_send(no_error, std::move(item), asio::as_tuple(asio::use_awaitable));
    if (ec || end) co_return;
  }
}

asio::awaitable<AttemptEnd> Task::attempt(bool& proved) {
  // 2. Upgrade.
  if (!bg_->ws_client) co_return TarselError::network("no client");
  auto conn = WsConnection::create(io_, bg_->ws_client->settings());
  // Time of the last control frame, as a raw steady-clock count. It is atomic and shared, so the
  // connection's callback can store it without a lock and without keeping a reference to the task;
  // the tick turns it back into a time point.
  auto activity = std::make_shared<std::atomic<std::int64_t>>(clock_.steady_now().time_since_epoch().count());
  {
    core::Clock* clock = &clock_;
    conn->on_control([activity, clock] { activity->store(clock->steady_now().time_since_epoch().count()); });
  }
  // Drops the connection on every way out of attempt, including an exception, so no early return
  // needs its own clean-up.
  struct DropGuard {
    std::shared_ptr<WsConnection> c;
    ~DropGuard() { c->drop(); }
  } guard{conn};

  WsTarget target{bg_->tarsel.server + "/ws", bg_->tarsel.token, bg_->tarsel.server};
  std::function<void(std::function<void(net::TarselResult<void>)>)> start_up =
      [conn, target](std::function<void(net::TarselResult<void>)> done) { conn->connect(target, std::move(done)); };
  std::function<void()> cancel_up = [conn] { conn->drop(); };
  auto up_op = callback_op<net::TarselResult<void>>(std::move(start_up), std::move(cancel_up));
  auto up = co_await bounded(std::move(up_op));
  if (!up) co_return up.error();
  if (!*up) co_return up->error();

  auto end = co_await upgraded(conn, activity, proved);
  if (std::holds_alternative<Stopped>(end)) {
    // A stop often lands inside one of the requests of the first fetches,
    // the catch-up or a tick, not only between ticks: each of those ends
    // here, so the server hears the same closing frame from all of them
    // rather than a bare end of the stream. The close waits for the
    // server's answer only a moment before it drops the connection.
    std::function<void(std::function<void(bool)>)> start_close = [conn](std::function<void(bool)> done) {
      conn->close([done] { done(true); });
    };
    // Awaited directly and not through bounded: the stop cell has already moved, so stop_wait
    // would finish at once and cancel the close before the server could answer.
    auto close_op = callback_op<bool>(std::move(start_close));
    (void)co_await std::move(close_op);
  }
  co_return end;
}

// Settings and directory are requested before any event is dispatched, and the catch-up finishes
// before the socket is first read. Missed events are therefore handed over before live ones.
asio::awaitable<AttemptEnd> Task::upgraded(std::shared_ptr<WsConnection> conn,
                                           std::shared_ptr<std::atomic<std::int64_t>> activity, bool& proved) {
  // 3. First fetches.
  co_await fetch_notify_prefs();
  if (stopped()) co_return Stopped{};
  // Forced, because a reconnect within 30 s of the last fetch would otherwise be throttled and
  // keep the directory from before the break.
  co_await fetch_conversations(true);
  if (stopped()) co_return Stopped{};
  set_session_connection_state(*bg_->app, *bg_, DesktopState::Connected);
  log::info(log::target::bg, "bağlandı");

  // 4. Catch-up.
  std::int64_t cursor = bg_->with_state([](BgState& s) { return s.cursor_seen; });
  // Cursor 0 stands for an account with no stored position. The first page is then used only for
  // its cursor, and its items are not dispatched.
  const bool first_run = cursor == 0;
  for (int pages = 0; pages < 10;) {
    ++pages;
    std::string path = "/api/v1/notify/events?after=" + std::to_string(cursor);
    auto body = co_await get_body(std::move(path));
    if (!body) co_return body.error();
    auto page = parse_event_page(*body);
    if (!page) co_return TarselError::invalid(page.error().message);
    if (first_run) {
      // Past events are never shown on an account's first connection.
      note_event_cursor(*bg_, page->cursor, true);
      break;
    }
    for (const auto& item : page->items) {
      std::string type;
      if (item.is_object()) {
        if (const auto t = item.find("type"); t != item.end() && t->is_string()) type = t->get<std::string>();
      }
      // The last argument is true for catch-up events and false for live ones. The returned wish
      // for a badge refresh can be ignored, since the event loop starts with one already
      // requested.
      if (bg_->hooks.dispatch_event) (void)bg_->hooks.dispatch_event(*bg_, type, item, true);
    }
    // Noted after the page's items are dispatched. If the request for page 3 fails, pages 1 and 2
    // have already been noted.
    note_event_cursor(*bg_, page->cursor, true);
    cursor = page->cursor;
    // At most 10 pages are taken. If the tenth still says more, backlog_pending is set and the
    // rest is left; if, say, the third page is the last, the same line clears a flag from an
    // earlier connection.
    const bool backlog = page->more && pages == 10;
    if (!page->more || backlog) {
      bg_->with_state([&](BgState& s) { s.backlog_pending = backlog; });
      break;
    }
  }
  if (stopped()) co_return Stopped{};
  // Only a connection that got through its catch-up has proved itself: an
  // upgrade followed by a failing catch-up keeps the back-off growing.
  proved = true;

  // 5. Event loop.
  const auto now0 = clock_.steady_now();
  // Holds the time of the oldest unserved request. Later events do not move it, so a steady stream
  // of messages cannot postpone the refresh for ever.
  std::optional<core::SteadyTime> badge_requested_at = now0;
  core::SteadyTime last_received = now0;
  core::SysTime last_wall = clock_.now();
  core::SteadyTime prefs_fetched_at = now0;
  core::SteadyTime next_tick = now0;

  auto ex = co_await asio::this_coro::executor;
  auto chan = std::make_shared<WsChannel>(ex, 1);
  asio::co_spawn(ex, reader(conn, chan), asio::detached);
  // Closing the channel makes the detached reader's next send fail, which ends its loop once
  // upgraded has returned.
  struct ChanGuard {
    std::shared_ptr<WsChannel> c;
    ~ChanGuard() { c->close(); }
  } chan_guard{chan};

  for (;;) {
    // Handling messages can run past the due time; the clamp turns a negative wait into an
    // immediate tick.
    const auto wait = std::max<std::chrono::nanoseconds>(0ns, next_tick - clock_.steady_now());
    // All three results come back, not only the first: a message the channel
    // handed over while a tick or a stop won the race must not be lost (an
    // end of stream lost that way left a dead connection "connected" until
    // the liveness limit).
    auto group = asio::experimental::make_parallel_group(chan->async_receive(asio::deferred),
                                                         asio::co_spawn(ex, sleeper_.sleep_for(wait), asio::deferred),
                                                         asio::co_spawn(ex, stop_wait(), asio::deferred));
    auto r = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t first = std::get<0>(r)[0];
    // Judged by the receive's own error code, not by which operation finished first. If the tick
    // wins but a message was also handed over, the message is handled now; next_tick is unchanged,
    // so the next round waits 0 ns and the tick is only slightly late.
    const bool received = !std::get<1>(r);
    if (stopped()) co_return Stopped{};
    if (received) {
      auto& item = std::get<2>(r);
      if (!item.msg) {
        if (item.msg.error().closed) co_return TarselError::network("kapandı");
        co_return TarselError::network(item.msg.error().text);
      }
      // Set before any filtering, so binary frames, unparsable text and "ping" messages also count
      // as signs of life.
      last_received = clock_.steady_now();
      if (!item.msg->text) continue;
      auto value = core::json::parse(item.msg->data);
      if (!value) continue;
      std::string type;
      nlohmann::ordered_json payload;
      if (value->is_object()) {
        if (const auto t = value->find("type"); t != value->end() && t->is_string()) type = t->get<std::string>();
        if (const auto p = value->find("payload"); p != value->end()) payload = *p;
      }
      if (type == "ping" || type == "pong" || type == "hello") continue;
      bool wants_badges = false;
      if (bg_->hooks.dispatch_event) wants_badges = bg_->hooks.dispatch_event(*bg_, type, payload, false);
      if (wants_badges && !badge_requested_at) badge_requested_at = clock_.steady_now();
      // The dispatch may have cleared the stamp, for example for an unknown conversation. Fetching
      // here serves that at once, unless the gap puts it off to a later event or tick.
      const bool stale = bg_->with_state([](BgState& s) { return !s.conv_fetched_at.has_value(); });
      if (stale) co_await fetch_conversations(false);
      if (stopped()) co_return Stopped{};
      continue;
    }
    if (first != 1) continue;  // the stop cell moved but not to a stop

    // 6. Tick.
    const auto now = clock_.steady_now();
    // Counted from now and not from the previous due time, so a long delay is followed by one tick
    // rather than a burst of missed ones.
    next_tick = now + bg_->env.tick;
    const auto wall = clock_.now();
    // On Linux the steady clock stands still during suspend while the wall clock moves on, so a
    // large wall step between two ticks reveals a sleep. After ten minutes of suspend the step
    // exceeds 30 s and the connection is given up. A wall clock set back counts as zero.
    const auto slept = wall > last_wall ? wall - last_wall : core::SysTime::duration::zero();
    last_wall = wall;
    if (slept > 30s) co_return TarselError::network("uyku sonrası yeniden bağlanma");
    const auto control_at = core::SteadyTime(core::SteadyTime::duration(activity->load()));
    // Either kind of traffic keeps the connection alive. With the last message at second 0 and a
    // control frame at 60, the limit is passed only after second 160.
    const auto heard = std::max(last_received, control_at);
    if (now - heard > 100s) co_return TarselError::network("canlılık zaman aşımı");
    // Waiting 1.5 s from the first request gathers a burst of events into one refresh. It is
    // checked on ticks only, so the real delay is rounded up to the next tick.
    if (badge_requested_at && now - *badge_requested_at >= 1500ms) {
      badge_requested_at.reset();
      co_await refresh_badges();
    }
    // Besides the 15-minute refresh, this picks up a stale mark that the gap had put off, even
    // when no further message arrives.
    const bool conv_due = bg_->with_state(
        [&](BgState& s) { return !s.conv_fetched_at || clock_.steady_now() - *s.conv_fetched_at > 900s; });
    if (conv_due) co_await fetch_conversations(false);
    if (clock_.steady_now() - prefs_fetched_at > 1800s) {
      // Stamped before the fetch, so a failed one is retried after another 30 minutes and not on
      // every tick.
      prefs_fetched_at = clock_.steady_now();
      co_await fetch_notify_prefs();
    }
    if (stopped()) co_return Stopped{};
    const auto seen = bg_->with_state([](BgState& s) { return s.cursor_seen; });
    note_event_cursor(*bg_, seen, true);
  }
}

void Task::rejected() {
  shell::State& state = *bg_->app;
  // Only the current session may sign the desktop out: a late rejection after
  // a sign-out or a server switch must leave the new session alone.
  const bool current = state.session.with([&](std::shared_ptr<shell::SessionHandle>& h) {
    if (!h || h->bg.get() != bg_.get()) return false;
    h.reset();
    return true;
  });
  if (!current) {
    log::info(log::target::bg, "oturum geçersiz; arka plan bağlantısı durdu");
    return;
  }
  log::info(log::target::bg, "oturum geçersiz; arka plan bağlantısı durdu");
  set_connection_state(state, DesktopState::SignedOut);
  if (state.tokens) state.tokens->delete_token(bg_->server);
  state.sync().stop();
  // exchange lets only the first rejection show the notice; later ones stay silent until the flag
  // is cleared elsewhere.
  if (!state.session_expired_notified.exchange(true) && bg_->hooks.notify_system) {
    bg_->hooks.notify_system("session", std::string(core::translate(state.lang, "session_expired")),
                             std::string(core::translate(state.lang, "session_expired_body")));
  }
  // The hook, when set, replaces the direct route through the shell.
  if (bg_->hooks.eval_main) {
    bg_->hooks.eval_main(std::string(kRelinkScript));
  } else if (webshell::Shell* sh = state.shell) {
    (void)runtime::ui::post([sh] {
      if (sh->find("main") != nullptr) sh->eval("main", kRelinkScript);
    });
  }
}

// Loads the stored cursor once, then repeats attempts until a stop or a rejected token. Later
// attempts continue from cursor_seen in the shared state, not from the file.
asio::awaitable<void> Task::run() {
  const auto start = read_event_cursor(bg_->cursor_path, bg_->user_id);
  bg_->with_state([&](BgState& s) { s.cursor_seen = start; });
  failures_ = 0;
  for (;;) {
    if (stopped()) break;
    set_session_connection_state(*bg_->app, *bg_, DesktopState::Connecting);
    bool proved = false;
    auto end = co_await attempt(proved);
    // stopped() is tested as well because a stop can coincide with an ordinary error. It also
    // guarantees that the variant holds a TarselError on the next line.
    if (std::holds_alternative<Stopped>(end) || stopped()) break;
    const auto& err = std::get<TarselError>(end);
    // Reset before the delay is computed, so a proved connection that drops is retried with the
    // count 0. Three unproved attempts in a row use 0, 1 and 2.
    if (proved) failures_ = 0;
    if (err.kind == TarselError::Kind::Unauthorized) {
      rejected();
      // Returns instead of breaking out, so the Idle state set after the loop does not replace
      // SignedOut.
      co_return;
    }
    log::info(log::target::bg, "bağlantı koptu: {}", err.text());
    set_session_connection_state(*bg_->app, *bg_, DesktopState::Offline);
    const auto jitter = bg_->env.jitter ? bg_->env.jitter() : jitter_nanos(clock_.now());
    const auto delay = backoff_delay(failures_, jitter);
    // Saturates, because wrapping to 0 would bring back the first delay after a very long outage.
    if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
    if (stopped()) break;
    // The stop cuts the back-off short; the loop's first test then ends the task.
    co_await (sleeper_.sleep_for(delay) || stop_wait());
  }
  // The cursor is this account's whatever came after; the state is not once
  // a newer session has taken the slot.
  const auto seen = bg_->with_state([](BgState& s) { return s.cursor_seen; });
  save_event_cursor(bg_->cursor_path, bg_->user_id, seen);
  set_session_connection_state(*bg_->app, *bg_, DesktopState::Idle);
}

}  // namespace

// The strand makes the task and the coroutines it spawns run one at a time on a multi-threaded
// io_context. Both lambdas hold the task, so it outlives its coroutine.
void spawn_background_connection(asio::io_context& io, std::shared_ptr<BgShared> bg, std::function<void()> on_end) {
  auto task = std::make_shared<Task>(io, std::move(bg));
  asio::co_spawn(asio::make_strand(io), [task]() { return task->run(); },
                 [task, on_end = std::move(on_end)](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::warn(log::target::bg, "arka plan görevi beklenmedik biçimde bitti: {}",
                                       ex.what());
                     } catch (...) {
                     }
                   }
                   // Runs after a normal end and after an exception alike, so a caller can rely on
                   // it to learn that the task is over.
                   if (on_end) on_end();
                 });
}

}  // namespace zelvane::live
