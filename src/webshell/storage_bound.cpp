#include "webshell/storage_bound.hpp"

#include <sys/statvfs.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/log_gate.hpp"
#include "core/time.hpp"
#include "runtime/ui.hpp"

namespace zelvane::webshell {

namespace {

constexpr auto kEvery = std::chrono::seconds(1);
// An origin record is a few dozen bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxOriginRecord = 4096;

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

bool parse_port(std::string_view text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 0 && port <= 65535;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One string of WebKit's origin record: a 32-bit length, an 8-bit flag
// (Latin-1 when set, else UTF-16), then the characters.
struct Reader {
  std::string_view bytes;
  std::size_t at = 0;
  bool take(void* out, std::size_t n) {
    if (bytes.size() - at < n) return false;
    std::memcpy(out, bytes.data() + at, n);
    at += n;
    return true;
  }
  std::optional<std::string> string() {
    std::uint32_t length = 0;
    std::uint8_t latin1 = 0;
    if (!take(&length, 4) || !take(&latin1, 1) || length > 1024) return std::nullopt;
    std::string out;
    if (latin1) {
      if (bytes.size() - at < length) return std::nullopt;
      out.assign(bytes.substr(at, length));
      at += length;
      return out;
    }
    for (std::uint32_t i = 0; i < length; ++i) {
      std::uint16_t c = 0;
      if (!take(&c, 2) || c > 0x7F) return std::nullopt;
      out.push_back(static_cast<char>(c));
    }
    return out;
  }
  std::optional<Origin> origin() {
    auto scheme = string();
    auto host = scheme ? string() : std::nullopt;
    std::uint8_t has_port = 0;
    if (!host || !take(&has_port, 1)) return std::nullopt;
    std::uint16_t port = 0;
    if (has_port && !take(&port, 2)) return std::nullopt;
    if (scheme->empty() || host->empty()) return std::nullopt;
    return Origin{lower(*scheme), lower(*host), has_port ? int(port) : default_port(*scheme)};
  }
};

std::uint64_t tree_bytes(const std::filesystem::path& dir, const std::stop_token& stop) {
  std::uint64_t total = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::none, ec), end;
  for (; !ec && it != end && !stop.stop_requested(); it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) total += it->file_size(fec);
  }
  return total;
}

std::uint64_t file_bytes(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

std::optional<std::string> read_small(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::file_size(p, ec) > kMaxOriginRecord || ec) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// storage/<top>/<frame>/origin, as WebKit lays out its per-origin folders.
void weigh_origin_folders(const std::filesystem::path& root, std::map<std::string, StoredOrigin>& into,
                          const std::stop_token& stop) {
  std::error_code ec;
  for (std::filesystem::directory_iterator top(root, ec), end; !ec && top != end; top.increment(ec)) {
    std::error_code tec;
    if (!top->is_directory(tec)) continue;
    for (std::filesystem::directory_iterator frame(top->path(), tec); !tec && frame != end; frame.increment(tec)) {
      if (stop.stop_requested()) return;
      std::error_code fec;
      if (!frame->is_directory(fec)) continue;
      const auto record = read_small(frame->path() / "origin");
      const auto origin = record ? frame_origin_of_record(*record) : std::nullopt;
      if (!origin) continue;
      auto& entry = into[origin->text()];
      entry.origin = *origin;
      entry.bytes += tree_bytes(frame->path(), stop);
    }
  }
}

// databases/indexeddb/v1/<origin>[/<origin>]/...: each file counts for the
// innermost origin folder above it (a frame's under its top document's).
void weigh_indexeddb(const std::filesystem::path& root, std::map<std::string, StoredOrigin>& into,
                     const std::stop_token& stop) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::none, ec), end;
  for (; !ec && it != end && !stop.stop_requested(); it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    std::optional<Origin> owner;
    for (const auto& part : it->path().lexically_relative(root).parent_path()) {
      if (auto o = origin_of_folder_name(part.string())) owner = o;
    }
    if (!owner) continue;
    auto& entry = into[owner->text()];
    entry.origin = *owner;
    entry.bytes += it->file_size(fec);
  }
}

// localstorage/<origin>.localstorage[-wal|-shm]
void weigh_local_storage(const std::filesystem::path& root, std::map<std::string, StoredOrigin>& into) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    const auto dot = name.find(".localstorage");
    if (dot == std::string::npos) continue;
    const auto origin = origin_of_folder_name(std::string_view(name).substr(0, dot));
    if (!origin) continue;
    auto& entry = into[origin->text()];
    entry.origin = *origin;
    entry.bytes += file_bytes(it->path());
  }
}

WebKitWebsiteDataTypes types_of(ClearKind kind) {
  constexpr auto app_data = WebKitWebsiteDataTypes(
      WEBKIT_WEBSITE_DATA_INDEXEDDB_DATABASES | WEBKIT_WEBSITE_DATA_DOM_CACHE |
      WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE |
      WEBKIT_WEBSITE_DATA_WEBSQL_DATABASES);
  switch (kind) {
    case ClearKind::Foreign:
      return WebKitWebsiteDataTypes(app_data | WEBKIT_WEBSITE_DATA_LOCAL_STORAGE | WEBKIT_WEBSITE_DATA_SESSION_STORAGE);
    case ClearKind::OwnAppData:
      return app_data;
    case ClearKind::Hsts:
      return WEBKIT_WEBSITE_DATA_HSTS_CACHE;
    case ClearKind::NetworkCache:
      return WEBKIT_WEBSITE_DATA_DISK_CACHE;
  }
  return app_data;
}

// WebKit names stored data by host, or by the registrable domain above it.
bool names_host(std::string_view name, std::string_view host) {
  if (name == host) return true;
  return host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

}  // namespace

std::string Origin::text() const { return fmt::format("{}://{}:{}", scheme, host, port); }

std::optional<Origin> origin_of_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const auto scheme = lower(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  int port = default_port(scheme);
  std::string_view host = rest;
  const auto bracket = rest.rfind(']');
  const auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    if (!parse_port(rest.substr(colon + 1), port)) return std::nullopt;
    host = rest.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  return Origin{scheme, lower(host), port};
}

std::optional<Origin> origin_of_folder_name(std::string_view name) {
  const auto first = name.find('_');
  const auto last = name.rfind('_');
  if (first == std::string_view::npos || first == 0 || last == first || last + 1 >= name.size()) return std::nullopt;
  const auto scheme = lower(name.substr(0, first));
  if (scheme != "http" && scheme != "https" && scheme != "file") return std::nullopt;
  int port = 0;
  if (!parse_port(name.substr(last + 1), port)) return std::nullopt;
  const auto host = name.substr(first + 1, last - first - 1);
  if (host.empty()) return std::nullopt;
  return Origin{scheme, lower(host), port == 0 ? default_port(scheme) : port};
}

std::optional<Origin> frame_origin_of_record(std::string_view bytes) {
  Reader r{bytes};
  if (!r.origin()) return std::nullopt;
  return r.origin();
}

std::vector<Clearing> decide_clearings(const DiskUse& use, const std::optional<Origin>& own) {
  std::vector<Clearing> out;
  std::set<std::string> cleared;
  const auto add = [&](ClearKind kind, const std::string& host) {
    if (!cleared.insert(host).second) return;
    out.push_back({kind, host});
  };
  const auto is_own_host = [&](const Origin& o) { return own && o.host == own->host; };
  std::uint64_t total = 0;
  std::vector<const StoredOrigin*> foreign_left;
  for (const auto& s : use.origins) {
    const bool is_own = own && s.origin == *own;
    const std::uint64_t bound = is_own ? kOwnOriginBound : kOriginQuota;
    if (s.bytes > bound) {
      add(is_own_host(s.origin) ? ClearKind::OwnAppData : ClearKind::Foreign, s.origin.host);
      continue;
    }
    total += s.bytes;
    if (!is_own) foreign_left.push_back(&s);
  }
  // Past the context's total, the largest foreign origins go first.
  std::sort(foreign_left.begin(), foreign_left.end(),
            [](const StoredOrigin* a, const StoredOrigin* b) { return a->bytes > b->bytes; });
  for (const auto* s : foreign_left) {
    if (total <= kContextQuota) break;
    if (cleared.contains(s->origin.host)) continue;
    add(is_own_host(s->origin) ? ClearKind::OwnAppData : ClearKind::Foreign, s->origin.host);
    for (const auto& other : use.origins) {
      if (other.origin.host == s->origin.host && other.bytes <= kOriginQuota) total -= std::min(total, other.bytes);
    }
  }
  if (use.hsts_bytes > kHstsBound) out.push_back({ClearKind::Hsts, {}});
  if (use.network_cache_bytes > kNetworkCacheBound) out.push_back({ClearKind::NetworkCache, {}});
  return out;
}

DiskUse measure_context(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir,
                        std::stop_token stop) {
  std::map<std::string, StoredOrigin> by_origin;
  weigh_origin_folders(data_dir / "storage", by_origin, stop);
  weigh_origin_folders(cache_dir / "CacheStorage", by_origin, stop);
  weigh_indexeddb(data_dir / "databases" / "indexeddb", by_origin, stop);
  weigh_local_storage(data_dir / "localstorage", by_origin);
  DiskUse use;
  for (auto& [key, s] : by_origin) use.origins.push_back(std::move(s));
  for (const auto* dir : {&data_dir, &cache_dir}) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      use.hsts_bytes += file_bytes(*dir / (std::string("hsts-storage.sqlite") + suffix));
    }
  }
  use.network_cache_bytes = tree_bytes(cache_dir / "WebKitCache", stop);
  return use;
}

std::uint64_t trim_temp_folder(const std::filesystem::path& dir, std::uint64_t bound, std::stop_token stop) {
  struct Item {
    std::filesystem::file_time_type time;
    std::filesystem::path path;
    std::uint64_t bytes;
  };
  std::vector<Item> items;
  std::uint64_t total = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::none, ec), end;
  for (; !ec && it != end && !stop.stop_requested(); it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->is_symlink(fec) || it->path().filename() == ".lock") continue;
    const auto bytes = it->file_size(fec);
    const auto time = it->last_write_time(fec);
    if (fec) continue;
    items.push_back({time, it->path(), bytes});
    total += bytes;
  }
  if (total <= bound) return 0;
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.time < b.time; });
  std::uint64_t removed = 0;
  for (const auto& item : items) {
    if (total - removed <= bound) break;
    std::error_code rec;
    // A file WebKit still holds open gives its room back when it closes it.
    if (std::filesystem::remove(item.path, rec)) removed += item.bytes;
  }
  return removed;
}

double quota_ratio(std::uint64_t bytes, const std::filesystem::path& on) {
  std::filesystem::path p = on;
  struct statvfs vfs{};
  // The folder may not exist yet: its nearest existing parent is on the same volume.
  while (::statvfs(p.c_str(), &vfs) != 0) {
    if (p == p.parent_path() || p.empty()) return 1.0;
    p = p.parent_path();
  }
  const double capacity = double(vfs.f_blocks) * double(vfs.f_frsize);
  if (capacity <= 0) return 1.0;
  return std::clamp(double(bytes) / capacity, 0.0, 1.0);
}

WebKitWebsiteDataManager* new_bounded_data_manager(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& cache_dir,
                                                    const std::optional<std::filesystem::path>& hsts_dir) {
  const auto data = data_dir.string();
  const auto cache = cache_dir.string();
  const auto hsts = hsts_dir ? hsts_dir->string() : cache;
  return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                         "hsts-cache-directory", hsts.c_str(), "origin-storage-ratio",
                                         quota_ratio(kOriginQuota, data_dir), "total-storage-ratio",
                                         quota_ratio(kContextQuota, data_dir), nullptr);
}

// Shared between the main thread and the measuring thread; the main thread
// owns the managers and every WebKit call.
struct StorageBound::Impl {
  struct Watched {
    WebKitWebsiteDataManager* manager = nullptr;  // main thread only
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    bool own = false;
    bool clearing = false;  // main thread only
  };
  std::filesystem::path temp_dir;
  OwnOrigin own_origin;
  bool alive = true;  // main thread only
  std::weak_ptr<Impl> self;

  std::mutex mutex;
  std::condition_variable_any wake;
  std::vector<std::shared_ptr<Watched>> watched;  // under mutex
  std::jthread worker;

  void run(std::stop_token stop);
  void apply(const std::shared_ptr<Watched>& w, const DiskUse& use);
};

namespace {

log::RecordGate& clear_gate() {
  static auto* gate = new log::RecordGate(log::Level::Warn, log::target::app, "web verisi sınırı");
  return *gate;
}

struct RemoveJob {
  std::weak_ptr<StorageBound::Impl> owner;
  std::shared_ptr<void> watched;
  Clearing clearing;
  std::function<void()> done;
};

void on_removed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RemoveJob> job(static_cast<RemoveJob*>(data));
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(source);
  GError* error = nullptr;
  if (job->clearing.host.empty()) {
    webkit_website_data_manager_clear_finish(manager, result, &error);
  } else {
    webkit_website_data_manager_remove_finish(manager, result, &error);
  }
  if (error) g_error_free(error);
  g_object_unref(manager);
  if (job->done) job->done();
}

void on_fetched(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RemoveJob> job(static_cast<RemoveJob*>(data));
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(source);
  GError* error = nullptr;
  GList* all = webkit_website_data_manager_fetch_finish(manager, result, &error);
  if (error) g_error_free(error);
  GList* chosen = nullptr;
  for (GList* l = all; l; l = l->next) {
    auto* d = static_cast<WebKitWebsiteData*>(l->data);
    if (const char* name = webkit_website_data_get_name(d); name && names_host(name, job->clearing.host)) {
      chosen = g_list_prepend(chosen, d);
    }
  }
  if (!chosen || job->owner.expired()) {
    g_list_free(chosen);
    g_list_free_full(all, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
    g_object_unref(manager);
    if (job->done) job->done();
    return;
  }
  const auto types = types_of(job->clearing.kind);
  auto* next = job.release();
  webkit_website_data_manager_remove(manager, types, chosen, nullptr, on_removed, next);
  g_list_free(chosen);
  g_list_free_full(all, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

}  // namespace

void StorageBound::Impl::run(std::stop_token stop) {
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    wake.wait_for(lock, stop, kEvery, [] { return false; });
    if (stop.stop_requested()) break;
    const auto list = watched;
    lock.unlock();
    for (const auto& w : list) {
      auto use = measure_context(w->data_dir, w->cache_dir, stop);
      if (stop.stop_requested()) break;
      // Back on the main thread, which owns the manager; dropped when the bound is gone.
      runtime::ui::post([weak = self, w, use = std::move(use)] {
        if (auto bound = weak.lock(); bound && bound->alive) bound->apply(w, use);
      });
    }
    if (!temp_dir.empty() && !stop.stop_requested()) {
      if (const auto removed = trim_temp_folder(temp_dir, kWebTempBound, stop); removed > 0) {
        if (clear_gate().admit(core::system_clock().steady_now())) {
          log::warn(log::target::app, "web süreçlerinin geçici dosyaları sınırı aştı: {} MiB silindi", removed >> 20);
        }
      }
    }
    lock.lock();
  }
}

void StorageBound::Impl::apply(const std::shared_ptr<Watched>& w, const DiskUse& use) {
  if (w->clearing) return;
  std::optional<Origin> own;
  if (w->own && own_origin) {
    if (auto url = own_origin()) own = origin_of_url(*url);
  }
  const auto clearings = decide_clearings(use, own);
  if (clearings.empty()) return;
  if (clear_gate().admit(core::system_clock().steady_now())) {
    log::warn(log::target::app, "sayfaların sakladığı veri sınırı aştı: {} kayıt siliniyor", clearings.size());
  }
  // One clearing at a time per context; the next weighing sees what is left.
  w->clearing = true;
  auto pending = std::make_shared<std::size_t>(clearings.size());
  auto done = [w, pending] {
    if (--*pending == 0) w->clearing = false;
  };
  for (const auto& c : clearings) {
    auto* job = new RemoveJob{self, w, c, done};
    g_object_ref(w->manager);
    if (c.host.empty()) {
      webkit_website_data_manager_clear(w->manager, types_of(c.kind), 0, nullptr, on_removed, job);
    } else {
      webkit_website_data_manager_fetch(w->manager, types_of(c.kind), nullptr, on_fetched, job);
    }
  }
}

StorageBound::StorageBound(std::filesystem::path temp_dir, OwnOrigin own_origin) : impl_(std::make_shared<Impl>()) {
  impl_->temp_dir = std::move(temp_dir);
  impl_->own_origin = std::move(own_origin);
  impl_->self = impl_;
  impl_->worker = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->run(stop); });
}

StorageBound::~StorageBound() {
  impl_->alive = false;
  impl_->worker.request_stop();
  impl_->wake.notify_all();
  impl_->worker.join();
  std::lock_guard lock(impl_->mutex);
  for (auto& w : impl_->watched) g_object_unref(w->manager);
}

void StorageBound::watch(WebKitWebsiteDataManager* manager, const std::filesystem::path& data_dir,
                         const std::filesystem::path& cache_dir, bool own) {
  auto w = std::make_shared<Impl::Watched>();
  w->manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(manager));
  w->data_dir = data_dir;
  w->cache_dir = cache_dir;
  w->own = own;
  std::lock_guard lock(impl_->mutex);
  impl_->watched.push_back(std::move(w));
}

}  // namespace zelvane::webshell
