/*
 * Serves a sender's photo from a per-account cache directory and fills that cache with a
 * time-bounded download. A lookup yields a fresh file, asks for a fetch, or does neither while a
 * recent marker says there is no photo. The fetch races the HTTP answer against a timer: both hold
 * one shared state, and the first to finish it delivers the result to the callback. Storing goes
 * through a temporary file, a rename and then a trim of the directory.
 */
#include "live/sender_photo.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include "core/url.hpp"
#include "live/bg_shared.hpp"
#include "net/tarsel.hpp"
#include "core/sleeper.hpp"
#include "runtime/runtime.hpp"
#include "shell/state.hpp"

namespace zelvane::live {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The id becomes part of cache file names, so a dot or a slash must not get through.
bool is_valid_sender_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_fresh_file(const fs::path& path, core::SysTime now) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);  // follows symbolic links
  if (ec) return false;
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto stamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(sys);
  // Without this check a time in the future would give a negative age, which is under a day, and
  // the file would stay fresh until the clock caught up.
  if (stamp > now) return false;
  return now - stamp < std::chrono::seconds(86'400);
}

bool is_fresh_file(const fs::path& path) { return is_fresh_file(path, core::system_clock().now()); }

// Counts whatever the directory holds, so "none" markers and leftover temporary files use up
// places next to the photos.
void prune_avatar_cache(const fs::path& dir, std::size_t keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::pair<fs::file_time_type, fs::path>> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    const auto t = it->last_write_time(tec);
    // An entry whose time cannot be read is neither counted nor removed.
    if (tec) continue;
    entries.emplace_back(t, it->path());
  }
  if (entries.size() <= keep) return;
  std::sort(entries.begin(), entries.end());
  // With 305 entries and keep = 300 the first 5 after sorting go, which are the oldest.
  const std::size_t remove = entries.size() - keep;
  for (std::size_t i = 0; i < remove; ++i) {
    std::error_code rec;
    fs::remove(entries[i].second, rec);
  }
}

PhotoLookup lookup_sender_photo(const BgShared& bg, std::string_view sender_id) {
  PhotoLookup out;
  if (!bg.avatar_dir || !is_valid_sender_id(sender_id)) return out;
  const auto now = bg.env.clock_ref().now();
  const std::string id(sender_id);
  for (const char* ext : {"png", "jpg"}) {
    const auto p = *bg.avatar_dir / (id + "." + ext);
    if (is_fresh_file(p, now)) {
      out.photo = p;
      return out;
    }
  }
  // A marker under a day old stands for a recent 404, so the server is not asked again until it
  // ages out.
  if (is_fresh_file(*bg.avatar_dir / (id + ".none"), now)) return out;
  out.fetch = true;
  return out;
}

namespace {

struct FetchState {
  std::mutex mu;
  bool finished = false;
  std::function<void(std::optional<fs::path>)> done;
  net::RequestHandle handle;

  // The first caller wins; later results are dropped. The request is
  // cancelled when the limit wins (or as soon as its handle is known).
  bool finish(std::optional<fs::path> photo, bool cancel = false) {
    std::function<void(std::optional<fs::path>)> fn;
    net::RequestHandle request;
    {
      // The lock covers only the claim. The callback and the cancel run after it is released, so
      // they may come back to this state without deadlocking on the non-recursive mutex.
      std::lock_guard lock(mu);
      if (finished) return false;
      finished = true;
      fn = std::move(done);
      request = handle;
    }
    if (cancel) request.cancel();
    if (fn) fn(std::move(photo));
    return true;
  }
  // The timer can win before send has returned the handle. finish then had no real request to
  // cancel, so the cancel is made up for here.
  void set_handle(net::RequestHandle h) {
    bool late;
    {
      std::lock_guard lock(mu);
      handle = h;
      late = finished;
    }
    if (late) h.cancel();
  }
  bool is_finished() {
    std::lock_guard lock(mu);
    return finished;
  }
};

// Tells apart fetches within this process; the process id in the temporary name tells apart
// processes sharing the directory.
std::atomic<std::uint64_t> g_fetch_seq{0};

bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  return static_cast<bool>(out);
}

std::optional<fs::path> store_photo(const fs::path& dir, const std::string& id, const net::HttpResponse& res,
                                    const std::shared_ptr<FetchState>& st) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (res.status == 404) {
    if (!st->is_finished()) (void)write_file(dir / (id + ".none"), "");
    return std::nullopt;
  }
  if (res.status < 200 || res.status > 299) return std::nullopt;
  std::string type = res.header("Content-Type").value_or("");
  // A type with bytes outside tab and printable ASCII is emptied, so it matches neither image type
  // below and the answer is refused.
  if (!std::all_of(type.begin(), type.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); })) {
    type.clear();
  }
  std::string ext;
  if (type.starts_with("image/png")) ext = "png";
  else if (type.starts_with("image/jpeg")) ext = "jpg";
  else return std::nullopt;
  if (res.body.empty() || res.body.size() > kMaxPhotoBytes) return std::nullopt;
  // A name of this fetch alone: two fetches of one sender never share a file.
  const auto tmp = dir / (id + "." + ext + "." + std::to_string(::getpid()) + "-" +
                          std::to_string(g_fetch_seq.fetch_add(1)) + ".tmp");
  const auto final_path = dir / (id + "." + ext);
  // The limit may win at any moment, so it is checked before and again after the write; a fetch
  // that has already lost removes its temporary file.
  if (st->is_finished() || !write_file(tmp, res.body)) {
    fs::remove(tmp, ec);
    return std::nullopt;
  }
  if (st->is_finished()) {
    fs::remove(tmp, ec);
    return std::nullopt;
  }
  // Both names are in one directory, so the rename swaps in a complete file and a lookup does not
  // meet a half-written photo.
  fs::rename(tmp, final_path, ec);
  if (ec) {
    std::error_code rec;
    fs::remove(tmp, rec);
    return std::nullopt;
  }
  // The sender has a photo now, so an older "none" marker is out of date.
  fs::remove(dir / (id + ".none"), ec);
  prune_avatar_cache(dir);
  return final_path;
}

}  // namespace

void fetch_sender_photo(std::shared_ptr<BgShared> bg, std::string sender_id,
                        std::function<void(std::optional<fs::path>)> done, std::chrono::milliseconds limit) {
  // Shared by the timer coroutine and the HTTP callback, and freed when the last of them lets go.
  auto st = std::make_shared<FetchState>();
  st->done = std::move(done);
  // Without the runtime there is no timer to bound the fetch: no photo.
  if (!bg || !bg->avatar_dir || !is_valid_sender_id(sender_id) || !bg->tarsel.client || !bg->app ||
      !bg->app->runtime) {
    st->finish(std::nullopt);
    return;
  }
  const fs::path dir = *bg->avatar_dir;
  auto req = net::tarsel_request(bg->tarsel, "GET", "/api/v1/directory/users/" + core::percent_encode_component(sender_id) + "/photo?s=128");
  // A photo over the cache's bound is refused by its length, or cut off as
  // soon as it passes the bound, instead of being read whole.
  req.max_body = kMaxPhotoBytes;
  auto client = bg->tarsel.client;
  // The time limit runs on the runtime's timers (the session's sleeper when
  // it has one): whichever ends first, the answer or this wait, decides.
  core::Sleeper& sleeper = bg->env.sleeper ? *bg->env.sleeper : core::steady_sleeper();
  // The state and the limit are passed as parameters, which the coroutine copies into its own
  // frame. Captures would die with the temporary lambda while the coroutine still sleeps.
  asio::co_spawn(
      bg->app->runtime->io(),
      [](std::shared_ptr<FetchState> fetch, core::Sleeper& timer,
         std::chrono::milliseconds wait) -> asio::awaitable<void> {
        co_await timer.sleep_for(wait);
        fetch->finish(std::nullopt, true);
      }(st, sleeper, limit),
      asio::detached);
  st->set_handle(client->send(std::move(req), [st, dir, id = sender_id](net::HttpResult r) {
    if (!r || st->is_finished()) return (void)st->finish(std::nullopt);
    // When the limit won meanwhile, the stored photo simply serves the next one.
    (void)st->finish(store_photo(dir, id, *r, st));
  }));
}

}  // namespace zelvane::live
