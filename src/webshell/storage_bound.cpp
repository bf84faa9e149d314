#include "webshell/storage_bound.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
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

// Allocated bytes of what lstat saw.
std::uint64_t allocated(const struct stat& st) { return std::uint64_t(st.st_blocks) * 512; }

// Visits every entry below dir (links not followed, folders included) with
// its path relative to dir; returns false when dir could not be opened.
using Visit = std::function<void(const std::filesystem::path& rel, const struct stat& st)>;

void walk_fd(int fd, const std::filesystem::path& rel, const Visit& visit, const std::stop_token& stop, int depth) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    if (stop.stop_requested()) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto path = rel / name;
    visit(path, st);
    // WebKit's folders are a few levels deep; anything far deeper is not its.
    if (S_ISDIR(st.st_mode) && depth < 32) {
      const int child = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) walk_fd(child, path, visit, stop, depth + 1);
    }
  }
  ::closedir(d);
}

bool walk(const std::filesystem::path& dir, const Visit& visit, const std::stop_token& stop) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  walk_fd(fd, {}, visit, stop, 0);
  return true;
}

// A folder with everything below it.
DiskSpend tree_spend(const std::filesystem::path& dir, const std::stop_token& stop) {
  DiskSpend total;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return total;
  total += {allocated(st), 1};
  walk(dir, [&](const std::filesystem::path&, const struct stat& e) { total += {allocated(e), 1}; }, stop);
  return total;
}

DiskSpend file_spend(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {allocated(st), 1};
}

std::optional<std::string> read_small(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::file_size(p, ec) > kMaxOriginRecord || ec) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void add_to(std::map<std::string, StoredOrigin>& into, const Origin& origin, const DiskSpend& spend,
            const std::vector<std::filesystem::path>& folders = {}) {
  auto& entry = into[origin.text()];
  entry.origin = origin;
  entry.spend += spend;
  entry.folders.insert(entry.folders.end(), folders.begin(), folders.end());
}

}  // namespace

// Named, not anonymous: ContextWeigher::Impl holds these.
namespace weighing {

// How WebKit lays out a kind of folder, and at which depth below its root one
// origin's (or one cache's) folder sits: the unit the weighing walks alone.
enum class UnitKind {
  Frame,         // storage/<top>/<frame>/ with an "origin" record (also CacheStorage)
  LegacyIdb,     // databases/indexeddb/v1/<origin>[/<origin>]/...
  LocalStorage,  // localstorage/<origin>.localstorage[-wal|-shm]
  Tree,          // one cache, weighed whole
};

int unit_depth(UnitKind kind) { return kind == UnitKind::Frame || kind == UnitKind::LegacyIdb ? 2 : 0; }

struct Root {
  std::filesystem::path dir;
  UnitKind kind;
};

struct Unit {
  UnitKind kind;
  std::map<std::string, StoredOrigin> origins;
  DiskSpend spend;  // for Tree
};

Unit weigh_unit(const std::filesystem::path& dir, UnitKind kind, const std::stop_token& stop) {
  Unit unit{kind, {}, {}};
  switch (kind) {
    case UnitKind::Frame: {
      const auto record = read_small(dir / "origin");
      const auto origin = record ? frame_origin_of_record(*record) : std::nullopt;
      if (origin) add_to(unit.origins, *origin, tree_spend(dir, stop), {dir});
      break;
    }
    case UnitKind::LegacyIdb: {
      // Each entry counts for the innermost origin folder at or above it (a
      // frame's under its top document's).
      const auto top = origin_of_folder_name(dir.filename().string());
      if (!top) break;
      struct stat st{};
      if (::lstat(dir.c_str(), &st) == 0) add_to(unit.origins, *top, {allocated(st), 1});
      walk(
          dir,
          [&](const std::filesystem::path& rel, const struct stat& e) {
            Origin owner = *top;
            for (const auto& part : rel) {
              if (auto o = origin_of_folder_name(part.string())) owner = *o;
            }
            add_to(unit.origins, owner, {allocated(e), 1});
          },
          stop);
      break;
    }
    case UnitKind::LocalStorage: {
      walk(
          dir,
          [&](const std::filesystem::path& rel, const struct stat& e) {
            const auto name = rel.filename().string();
            const auto dot = name.find(".localstorage");
            if (rel.has_parent_path() || dot == std::string::npos) return;
            if (const auto origin = origin_of_folder_name(std::string_view(name).substr(0, dot))) {
              add_to(unit.origins, *origin, {allocated(e), 1});
            }
          },
          stop);
      break;
    }
    case UnitKind::Tree:
      unit.spend = tree_spend(dir, stop);
      break;
  }
  return unit;
}

// The units of a root as they stand: the folders at the unit depth.
std::vector<std::filesystem::path> list_units(const Root& root) {
  const int depth = unit_depth(root.kind);
  if (depth == 0) {
    std::error_code ec;
    if (std::filesystem::is_directory(root.dir, ec)) return {root.dir};
    return {};
  }
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator top(root.dir, ec), end; !ec && top != end; top.increment(ec)) {
    std::error_code tec;
    if (!top->is_directory(tec) || top->is_symlink(tec)) continue;
    for (std::filesystem::directory_iterator inner(top->path(), tec); !tec && inner != end; inner.increment(tec)) {
      std::error_code iec;
      if (inner->is_directory(iec) && !inner->is_symlink(iec)) out.push_back(inner->path());
    }
  }
  return out;
}

std::vector<Root> roots_of(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir) {
  return {{data_dir / "storage", UnitKind::Frame},
          {cache_dir / "CacheStorage", UnitKind::Frame},
          {data_dir / "databases" / "indexeddb", UnitKind::LegacyIdb},
          {data_dir / "localstorage", UnitKind::LocalStorage},
          {cache_dir / "WebKitCache", UnitKind::Tree}};
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// Folders below which something changed, from inotify; every folder of the
// trees it is given is watched, new ones as they appear.
class ChangeWatch {
 public:
  ChangeWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~ChangeWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // False once a folder could not be watched or events were lost: the
  // caller then weighs everything.
  bool whole() const { return fd_ >= 0 && !lost_; }

  void add_tree(const std::filesystem::path& dir) {
    add(dir);
    walk(
        dir,
        [&](const std::filesystem::path& rel, const struct stat& st) {
          if (S_ISDIR(st.st_mode)) add(dir / rel);
        },
        {});
  }

  // The folders that changed since the last call (a folder made or removed
  // counts as its own and its parent's change).
  std::set<std::filesystem::path> take() {
    std::set<std::filesystem::path> changed;
    if (fd_ < 0) return changed;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) lost_ = true;
        const auto it = dirs_.find(ev->wd);
        if (it == dirs_.end()) continue;
        const std::filesystem::path dir = it->second;
        if (ev->mask & IN_IGNORED) {
          dirs_.erase(it);
          continue;
        }
        changed.insert(dir);
        if (ev->len > 0 && (ev->mask & IN_ISDIR)) {
          const auto child = dir / ev->name;
          changed.insert(child);
          if (ev->mask & (IN_CREATE | IN_MOVED_TO)) add_tree(child);
        }
      }
    }
    return changed;
  }

  // Starts afresh after lost events: every folder watched again.
  void reset(const std::vector<std::filesystem::path>& trees) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    dirs_.clear();
    lost_ = false;
    for (const auto& t : trees) add_tree(t);
  }

 private:
  void add(const std::filesystem::path& dir) {
    if (fd_ < 0) return;
    constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
    if (wd < 0) {
      // Out of watches: lost sight of this folder, so weigh everything.
      if (errno == ENOSPC || errno == ENOMEM) lost_ = true;
      return;
    }
    dirs_[wd] = dir;
  }

  int fd_ = -1;
  bool lost_ = false;
  std::map<int, std::filesystem::path> dirs_;
};

}  // namespace weighing

namespace {

using namespace weighing;

// Every so often everything is weighed again, whatever the watch says.
constexpr auto kWholeEvery = std::chrono::minutes(10);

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

namespace {

bool past(const DiskSpend& s, std::uint64_t bytes, std::uint64_t files) { return s.bytes > bytes || s.files > files; }

DiskSpend less(DiskSpend a, const DiskSpend& b) {
  a.bytes -= std::min(a.bytes, b.bytes);
  a.files -= std::min(a.files, b.files);
  return a;
}

}  // namespace

std::vector<Clearing> decide_clearings(const DiskUse& use, const std::optional<Origin>& own) {
  std::vector<Clearing> out;
  DiskSpend total;
  std::vector<const StoredOrigin*> foreign_left;
  for (const auto& s : use.origins) {
    const bool is_own = own && s.origin == *own;
    if (is_own ? past(s.spend, kOwnOriginBound, kOwnOriginFiles) : past(s.spend, kOriginQuota, kOriginFiles)) {
      out.push_back({is_own ? ClearKind::OwnAppData : ClearKind::Foreign, s.origin});
      continue;
    }
    total += s.spend;
    if (!is_own) foreign_left.push_back(&s);
  }
  // Past the context's total, the largest foreign origins go first.
  std::sort(foreign_left.begin(), foreign_left.end(), [](const StoredOrigin* a, const StoredOrigin* b) {
    return a->spend.bytes != b->spend.bytes ? a->spend.bytes > b->spend.bytes : a->spend.files > b->spend.files;
  });
  for (const auto* s : foreign_left) {
    if (!past(total, kContextQuota, kContextFiles)) break;
    out.push_back({ClearKind::Foreign, s->origin});
    total = less(total, s->spend);
  }
  if (past(use.hsts, kHstsBound, UINT64_MAX)) out.push_back({ClearKind::Hsts, std::nullopt});
  if (past(use.network_cache, kNetworkCacheBound, kNetworkCacheFiles)) {
    out.push_back({ClearKind::NetworkCache, std::nullopt});
  }
  return out;
}

using namespace weighing;

struct ContextWeigher::Impl {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::vector<Root> roots;
  std::optional<ChangeWatch> watch;  // none: weigh everything each time
  std::map<std::filesystem::path, Unit> units;
  bool weighed = false;
  std::chrono::steady_clock::time_point whole_at{};
  std::size_t walked = 0;

  void relist(const Root& root, std::set<std::filesystem::path>& dirty) {
    std::set<std::filesystem::path> now;
    for (auto& u : list_units(root)) now.insert(std::move(u));
    for (auto it = units.begin(); it != units.end();) {
      if (is_within(it->first, root.dir) && !now.contains(it->first)) {
        it = units.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& u : now) {
      if (!units.contains(u)) dirty.insert(u);
    }
  }

  // Which units the changed folders touch; a change above the unit depth
  // may have made or removed units, so the root is listed again.
  void place(const std::set<std::filesystem::path>& changed, std::set<std::filesystem::path>& dirty,
             std::set<const Root*>& relists) {
    for (const auto& dir : changed) {
      bool placed = false;
      for (const auto& root : roots) {
        if (!is_within(dir, root.dir)) continue;
        placed = true;
        const auto rel = dir.lexically_relative(root.dir);
        int depth = 0;
        std::filesystem::path unit = root.dir;
        for (const auto& part : rel) {
          if (part == "." || depth >= unit_depth(root.kind)) break;
          unit /= part;
          ++depth;
        }
        if (depth < unit_depth(root.kind)) {
          relists.insert(&root);
        } else {
          dirty.insert(unit);
        }
      }
      // The context's own folders, or a folder above a root: roots may
      // have come or gone.
      if (!placed) {
        for (const auto& root : roots) {
          if (is_within(root.dir, dir)) relists.insert(&root);
        }
      }
    }
  }

  DiskUse weigh(const std::stop_token& stop) {
    std::set<std::filesystem::path> dirty;
    std::set<const Root*> relists;
    const auto now = std::chrono::steady_clock::now();
    const bool whole = !weighed || !watch || !watch->whole() || now >= whole_at;
    if (watch && !watch->whole()) watch->reset({data_dir, cache_dir});
    if (whole) {
      if (watch) watch->take();
      units.clear();
      for (const auto& root : roots) relists.insert(&root);
      whole_at = now + kWholeEvery;
    } else {
      place(watch->take(), dirty, relists);
    }
    for (const auto* root : relists) relist(*root, dirty);
    walked = 0;
    for (const auto& dir : dirty) {
      if (stop.stop_requested()) break;
      const Root* root = nullptr;
      for (const auto& r : roots) {
        if (is_within(dir, r.dir) && (!root || r.dir.native().size() > root->dir.native().size())) root = &r;
      }
      if (!root) continue;
      std::error_code ec;
      if (!std::filesystem::is_directory(dir, ec)) {
        units.erase(dir);
        continue;
      }
      units[dir] = weigh_unit(dir, root->kind, stop);
      ++walked;
    }
    weighed = !stop.stop_requested();

    std::map<std::string, StoredOrigin> by_origin;
    DiskUse use;
    for (const auto& [dir, unit] : units) {
      for (const auto& [key, s] : unit.origins) add_to(by_origin, s.origin, s.spend, s.folders);
      use.network_cache += unit.spend;
    }
    for (auto& [key, s] : by_origin) use.origins.push_back(std::move(s));
    for (const auto* dir : {&data_dir, &cache_dir}) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        use.hsts += file_spend(*dir / (std::string("hsts-storage.sqlite") + suffix));
      }
    }
    return use;
  }
};

ContextWeigher::ContextWeigher(std::filesystem::path data_dir, std::filesystem::path cache_dir)
    : impl_(std::make_unique<Impl>()) {
  impl_->roots = roots_of(data_dir, cache_dir);
  impl_->data_dir = std::move(data_dir);
  impl_->cache_dir = std::move(cache_dir);
  // WebKit makes these itself; made here first so they can be watched from
  // the start.
  for (const auto* dir : {&impl_->data_dir, &impl_->cache_dir}) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
  }
  impl_->watch.emplace();
  impl_->watch->add_tree(impl_->data_dir);
  impl_->watch->add_tree(impl_->cache_dir);
}

ContextWeigher::~ContextWeigher() = default;

DiskUse ContextWeigher::weigh(std::stop_token stop) { return impl_->weigh(stop); }

std::size_t ContextWeigher::walked() const { return impl_->walked; }

DiskUse measure_context(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir,
                        std::stop_token stop) {
  ContextWeigher::Impl once;
  once.data_dir = data_dir;
  once.cache_dir = cache_dir;
  once.roots = roots_of(data_dir, cache_dir);
  return once.weigh(stop);
}

std::vector<std::filesystem::path> origin_paths(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& cache_dir, const Origin& origin) {
  std::vector<std::filesystem::path> out;
  for (const auto& root : roots_of(data_dir, cache_dir)) {
    if (root.kind == UnitKind::Tree) continue;
    if (root.kind == UnitKind::LocalStorage) {
      std::error_code ec;
      for (std::filesystem::directory_iterator it(root.dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        const auto dot = name.find(".localstorage");
        if (dot == std::string::npos) continue;
        if (origin_of_folder_name(std::string_view(name).substr(0, dot)) == origin) out.push_back(it->path());
      }
      continue;
    }
    for (const auto& unit : list_units(root)) {
      if (root.kind == UnitKind::Frame) {
        const auto record = read_small(unit / "origin");
        if (record && frame_origin_of_record(*record) == origin) out.push_back(unit);
        continue;
      }
      // A legacy folder of the origin, or a frame's folder of it below another's.
      if (origin_of_folder_name(unit.filename().string()) == origin) {
        out.push_back(unit);
        continue;
      }
      std::error_code ec;
      for (std::filesystem::recursive_directory_iterator it(unit, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code dec;
        if (it->is_directory(dec) && origin_of_folder_name(it->path().filename().string()) == origin) {
          out.push_back(it->path());
          it.disable_recursion_pending();
        }
      }
    }
  }
  return out;
}

DiskSpend trim_temp_folder(const std::filesystem::path& dir, DiskSpend bound, std::stop_token stop) {
  struct Item {
    struct timespec time;
    std::filesystem::path path;
    DiskSpend spend;
  };
  std::vector<Item> items;
  DiskSpend total;
  walk(
      dir,
      [&](const std::filesystem::path& rel, const struct stat& st) {
        total += {allocated(st), 1};
        if (!S_ISREG(st.st_mode) || rel == ".lock") return;
        items.push_back({st.st_mtim, dir / rel, {allocated(st), 1}});
      },
      stop);
  if (!past(total, bound.bytes, bound.files)) return {};
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.time.tv_sec != b.time.tv_sec ? a.time.tv_sec < b.time.tv_sec : a.time.tv_nsec < b.time.tv_nsec;
  });
  DiskSpend removed;
  for (const auto& item : items) {
    if (!past(less(total, removed), bound.bytes, bound.files)) break;
    // A file WebKit still holds open gives its room back when it closes it.
    if (::unlink(item.path.c_str()) == 0) removed += item.spend;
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
    bool clearing = false;                     // main thread only
    std::unique_ptr<ContextWeigher> weigher;  // measuring thread only
  };
  // One origin to clear without its neighbours, on the measuring thread;
  // done runs on the main thread once it is over.
  struct OwnFolders {
    std::shared_ptr<Watched> watched;
    Origin origin;
    ClearKind kind;
    std::vector<Origin> neighbours;
    std::function<void()> done;
  };
  // Blocker files that keep WebKit from storing anew for an origin just
  // cleared (see place_blockers), until a time.
  struct Hold {
    std::vector<std::filesystem::path> blockers;
    std::chrono::steady_clock::time_point until;
  };
  struct Strikes {
    int count = 0;
    std::chrono::steady_clock::time_point last{};
  };
  std::filesystem::path temp_dir;
  OwnOrigin own_origin;
  bool alive = true;  // main thread only
  std::weak_ptr<Impl> self;

  std::mutex mutex;
  std::condition_variable_any wake;
  std::vector<std::shared_ptr<Watched>> watched;  // under mutex
  std::vector<OwnFolders> own_folders;            // under mutex
  // Origins just cleared, to hold: key, the blocker files made.
  std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> to_hold;  // under mutex
  std::map<std::string, Hold> holds;              // measuring thread only
  std::map<std::string, Strikes> strikes;         // measuring thread only
  std::optional<ChangeWatch> temp_watch;          // measuring thread only
  bool temp_changed = true;                       // measuring thread only
  std::jthread worker;

  void run(std::stop_token stop);
  void apply(const std::shared_ptr<Watched>& w, const DiskUse& use);
  void remove_own_folders(OwnFolders& job);
  void hold(const std::string& key, std::vector<std::filesystem::path> blockers);
  void release_holds(bool all);
  void queue_hold(const std::string& key, std::vector<std::filesystem::path> folders) {
    std::lock_guard lock(mutex);
    to_hold.emplace_back(key, std::move(folders));
    wake.notify_all();
  }
};

namespace {

std::string hold_key(const std::filesystem::path& data_dir, const Origin& origin) {
  return data_dir.string() + "\n" + origin.text();
}

}  // namespace

namespace {

log::RecordGate& clear_gate() {
  static auto* gate = new log::RecordGate(log::Level::Warn, log::target::app, "web verisi sınırı");
  return *gate;
}

struct RemoveJob {
  std::weak_ptr<StorageBound::Impl> owner;
  std::shared_ptr<StorageBound::Impl::Watched> watched;
  Clearing clearing;
  // What the context held when the clearing was decided, and the origins
  // this round clears whole: the neighbours a host's clearing would take.
  std::shared_ptr<const DiskUse> use;
  std::shared_ptr<const std::vector<Clearing>> round;
  std::function<void()> done;
  // Neighbours' folders moved aside while WebKit clears the host, put back after.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> aside{};
  bool fetch_only_to_remove = false;  // the neighbours are already aside
};

void put_back(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& aside) {
  for (const auto& [from, to] : aside) {
    std::error_code ec;
    // Whatever WebKit made at the place meanwhile is younger than the
    // neighbour's own data, which is put back.
    if (std::filesystem::exists(std::filesystem::symlink_status(from, ec))) std::filesystem::remove_all(from, ec);
    std::filesystem::rename(to, from, ec);
  }
}

// WebKit makes an origin's IndexedDB folder at databases/indexeddb/v1/<origin>
// (and, laid out by origin, IndexedDB and CacheStorage in its storage
// folder); a file in their place makes its next store fail until the file
// goes. Made at once after a clearing, before the page stores again.
std::vector<std::filesystem::path> place_blockers(const std::filesystem::path& data_dir, const Origin& origin,
                                                  const std::vector<std::filesystem::path>& folders) {
  const int port = origin.port == default_port(origin.scheme) ? 0 : origin.port;
  std::vector<std::filesystem::path> places{data_dir / "databases" / "indexeddb" / "v1" /
                                            fmt::format("{}_{}_{}", origin.scheme, origin.host, port)};
  for (const auto& f : folders) {
    places.push_back(f / "IndexedDB");
    places.push_back(f / "CacheStorage");
  }
  std::vector<std::filesystem::path> made;
  for (const auto& place : places) {
    std::error_code ec;
    std::filesystem::create_directories(place.parent_path(), ec);
    // What the clearing left of its folder, and what the page stored again
    // before this ran (a busy main thread comes after the page's retry): the
    // origin was just cleared, so nothing here is older than the clearing.
    struct stat st{};
    if (::lstat(place.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) std::filesystem::remove_all(place, ec);
    const int fd = ::open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) continue;
    ::close(fd);
    made.push_back(place);
  }
  return made;
}

void sweep_blockers(const std::filesystem::path& data_dir);

}  // namespace

// What a run that ended in the middle of a clearing left behind: neighbours'
// folders still aside go back to their places (a folder WebKit made there
// since is younger than the neighbour's own data), and blockers of holds it
// never lifted (empty files where WebKit only ever makes folders) go.
void sweep_left_behind(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir) {
  static constexpr std::string_view kAside = ".zelvane-aside";
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> aside;
  for (const auto& root : {data_dir, cache_dir}) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.size() <= kAside.size() || !name.ends_with(kAside)) continue;
      it.disable_recursion_pending();
      auto from = it->path();
      from.replace_filename(name.substr(0, name.size() - kAside.size()));
      aside.emplace_back(std::move(from), it->path());
    }
  }
  put_back(aside);
  sweep_blockers(data_dir);
}

namespace {

void sweep_blockers(const std::filesystem::path& data_dir) {
  const auto lift = [](const std::filesystem::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(p.c_str());
  };
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_dir / "databases" / "indexeddb" / "v1", ec), end; !ec && it != end;
       it.increment(ec)) {
    lift(it->path());
  }
  for (const auto& unit : list_units({data_dir / "storage", UnitKind::Frame})) {
    lift(unit / "IndexedDB");
    lift(unit / "CacheStorage");
  }
}

std::vector<std::filesystem::path> folders_of(const DiskUse& use, const Origin& origin) {
  for (const auto& s : use.origins) {
    if (s.origin == origin) return s.folders;
  }
  return {};
}

void on_removed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RemoveJob> job(static_cast<RemoveJob*>(data));
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(source);
  GError* error = nullptr;
  if (!job->clearing.origin) {
    webkit_website_data_manager_clear_finish(manager, result, &error);
  } else {
    webkit_website_data_manager_remove_finish(manager, result, &error);
  }
  if (error) g_error_free(error);
  g_object_unref(manager);
  put_back(job->aside);
  // The Tarsel page is never held: it refills only what it needs to work.
  if (auto owner = job->owner.lock(); owner && job->clearing.origin && job->clearing.kind == ClearKind::Foreign) {
    owner->queue_hold(hold_key(job->watched->data_dir, *job->clearing.origin),
                      place_blockers(job->watched->data_dir, *job->clearing.origin,
                                     folders_of(*job->use, *job->clearing.origin)));
  }
  if (job->done) job->done();
}

// The other origins whose data WebKit would clear with this record: WebKit
// clears by host (or the domain above it), every port and subdomain at once.
void add_neighbours(const RemoveJob& job, std::string_view record, std::vector<Origin>& into) {
  for (const auto& s : job.use->origins) {
    if (s.origin == *job.clearing.origin || !names_host(record, s.origin.host) || s.spend.files == 0) continue;
    const bool cleared_too = std::any_of(job.round->begin(), job.round->end(), [&](const Clearing& c) {
      return c.origin == s.origin && c.kind == ClearKind::Foreign;
    });
    if (!cleared_too && std::find(into.begin(), into.end(), s.origin) == into.end()) into.push_back(s.origin);
  }
}

void on_fetched(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RemoveJob> job(static_cast<RemoveJob*>(data));
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(source);
  GError* error = nullptr;
  GList* all = webkit_website_data_manager_fetch_finish(manager, result, &error);
  if (error) g_error_free(error);
  GList* chosen = nullptr;
  std::vector<Origin> neighbours;
  for (GList* l = all; l; l = l->next) {
    auto* d = static_cast<WebKitWebsiteData*>(l->data);
    if (const char* name = webkit_website_data_get_name(d); name && names_host(name, job->clearing.origin->host)) {
      chosen = g_list_prepend(chosen, d);
      add_neighbours(*job, name, neighbours);
    }
  }
  auto owner = job->owner.lock();
  if (!chosen || !owner || (!neighbours.empty() && !job->fetch_only_to_remove)) {
    // The origin shares its record with a neighbour that keeps its data:
    // the measuring thread clears it alone.
    if (owner && chosen) {
      std::lock_guard lock(owner->mutex);
      owner->own_folders.push_back(
          {job->watched, *job->clearing.origin, job->clearing.kind, std::move(neighbours), std::move(job->done)});
      job->done = nullptr;
      owner->wake.notify_all();
    }
    put_back(job->aside);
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

// Files WebKit's network processes (children of this one) hold open.
std::vector<std::filesystem::path> files_open_in_network_processes() {
  std::vector<std::filesystem::path> out;
  const auto self = std::to_string(::getpid());
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream stat_file(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos || open > close) continue;
    if (!std::string_view(stat).substr(open + 1, close - open - 1).starts_with("WebKitNetwork")) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self) continue;
    std::error_code fec;
    for (std::filesystem::directory_iterator fd(it->path() / "fd", fec); !fec && fd != end; fd.increment(fec)) {
      std::error_code lec;
      auto target = std::filesystem::read_symlink(fd->path(), lec);
      if (!lec) out.push_back(std::move(target));
    }
  }
  return out;
}

}  // namespace

void StorageBound::Impl::remove_own_folders(OwnFolders& job) {
  const auto& w = *job.watched;
  const auto paths = origin_paths(w.data_dir, w.cache_dir, job.origin);
  std::vector<std::filesystem::path> folders;
  for (const auto& p : paths) {
    if (is_within(p, w.data_dir / "storage")) folders.push_back(p);
  }
  const auto open = files_open_in_network_processes();
  const auto any_open = [&](const std::vector<std::filesystem::path>& within) {
    return std::any_of(open.begin(), open.end(), [&](const std::filesystem::path& f) {
      return std::any_of(within.begin(), within.end(), [&](const auto& p) { return is_within(f, p); });
    });
  };
  const auto finish = [&] {
    if (job.done) runtime::ui::post(std::move(job.done));
  };
  if (!any_open(paths)) {
    // Its pages are gone: its own folders go, and nothing else.
    for (const auto& p : paths) {
      std::error_code ec;
      if (job.kind == ClearKind::OwnAppData) {
        // The Tarsel page keeps its local storage (and its cookies, not here).
        if (p.filename().string().find(".localstorage") != std::string::npos) continue;
        for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
          const auto name = it->path().filename();
          if (name == "origin" || name == "LocalStorage") continue;
          std::error_code rec;
          std::filesystem::remove_all(it->path(), rec);
        }
        continue;
      }
      std::filesystem::remove_all(p, ec);
    }
    if (job.kind == ClearKind::Foreign) hold(hold_key(w.data_dir, job.origin), place_blockers(w.data_dir, job.origin, folders));
    return finish();
  }
  // Its store is open: only WebKit can close it, and WebKit clears the whole
  // host. The neighbours' folders step aside meanwhile (what WebKit holds
  // open of theirs stays open: a rename moves no data).
  std::vector<std::filesystem::path> theirs;
  for (const auto& n : job.neighbours) {
    auto more = origin_paths(w.data_dir, w.cache_dir, n);
    theirs.insert(theirs.end(), more.begin(), more.end());
  }
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> aside;
  for (const auto& p : theirs) {
    auto to = p;
    to += ".zelvane-aside";
    std::error_code ec;
    std::filesystem::rename(p, to, ec);
    if (!ec) aside.emplace_back(p, std::move(to));
  }
  runtime::ui::post([weak = self, job = std::move(job), aside = std::move(aside), folders]() mutable {
    auto bound = weak.lock();
    if (!bound || !bound->alive) {
      put_back(aside);
      return;
    }
    DiskUse use;
    use.origins.push_back({job.origin, {}, folders});
    auto* remove = new RemoveJob{weak, job.watched, {job.kind, job.origin}, std::make_shared<const DiskUse>(use),
                                 std::make_shared<const std::vector<Clearing>>(), std::move(job.done),
                                 std::move(aside), true};
    g_object_ref(job.watched->manager);
    webkit_website_data_manager_fetch(job.watched->manager, types_of(job.kind), nullptr, on_fetched, remove);
  });
}

void StorageBound::Impl::hold(const std::string& key, std::vector<std::filesystem::path> blockers) {
  // An origin cleared again soon after is held longer: 30 s, doubled for each
  // clearing within the hour, at most 30 minutes.
  const auto now = std::chrono::steady_clock::now();
  auto& s = strikes[key];
  s.count = now - s.last < std::chrono::hours(1) ? std::min(s.count + 1, 7) : 1;
  s.last = now;
  auto& h = holds[key];
  h.until = now + std::chrono::seconds(30) * (1 << (s.count - 1));
  h.blockers.insert(h.blockers.end(), blockers.begin(), blockers.end());
}

void StorageBound::Impl::release_holds(bool all) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = holds.begin(); it != holds.end();) {
    if (!all && now < it->second.until) {
      ++it;
      continue;
    }
    for (const auto& b : it->second.blockers) {
      struct stat st{};
      // Only the empty file the hold made.
      if (::lstat(b.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(b.c_str());
    }
    it = holds.erase(it);
  }
}

void StorageBound::Impl::run(std::stop_token stop) {
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    wake.wait_for(lock, stop, kEvery, [] { return false; });
    if (stop.stop_requested()) break;
    const auto list = watched;
    auto folders = std::exchange(own_folders, {});
    const auto holding = std::exchange(to_hold, {});
    lock.unlock();
    release_holds(false);
    for (const auto& [key, dirs] : holding) hold(key, dirs);
    for (auto& job : folders) {
      if (stop.stop_requested()) break;
      remove_own_folders(job);
    }
    for (const auto& w : list) {
      if (!w->weigher) {
        sweep_left_behind(w->data_dir, w->cache_dir);
        w->weigher = std::make_unique<ContextWeigher>(w->data_dir, w->cache_dir);
      }
      auto use = w->weigher->weigh(stop);
      if (stop.stop_requested()) break;
      // Back on the main thread, which owns the manager; dropped when the bound is gone.
      runtime::ui::post([weak = self, w, use = std::move(use)] {
        if (auto bound = weak.lock(); bound && bound->alive) bound->apply(w, use);
      });
    }
    if (!temp_dir.empty() && !stop.stop_requested()) {
      if (!temp_watch) {
        temp_watch.emplace();
        temp_watch->add_tree(temp_dir);
        temp_changed = true;
      }
      temp_changed = !temp_watch->take().empty() || temp_changed || !temp_watch->whole();
      if (temp_changed) {
        if (!temp_watch->whole()) temp_watch->reset({temp_dir});
        temp_changed = false;
        const DiskSpend removed = trim_temp_folder(temp_dir, {kWebTempBound, kWebTempFiles}, stop);
        if (removed.files > 0 && clear_gate().admit(core::system_clock().steady_now())) {
          log::warn(log::target::app, "web süreçlerinin geçici dosyaları sınırı aştı: {} dosya, {} MiB silindi",
                    removed.files, removed.bytes >> 20);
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
  auto clearings = std::make_shared<const std::vector<Clearing>>(decide_clearings(use, own));
  if (clearings->empty()) return;
  if (clear_gate().admit(core::system_clock().steady_now())) {
    log::warn(log::target::app, "sayfaların sakladığı veri sınırı aştı: {} kayıt siliniyor", clearings->size());
  }
  // One clearing at a time per context; the next weighing sees what is left.
  w->clearing = true;
  auto pending = std::make_shared<std::size_t>(clearings->size());
  auto done = [w, pending] {
    if (--*pending == 0) w->clearing = false;
  };
  auto snapshot = std::make_shared<const DiskUse>(use);
  for (const auto& c : *clearings) {
    auto* job = new RemoveJob{self, w, c, snapshot, clearings, done};
    g_object_ref(w->manager);
    if (!c.origin) {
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
  // A hold ends with the run: the next start begins with nothing blocked.
  impl_->release_holds(true);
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
