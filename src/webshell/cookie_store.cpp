#include "webshell/cookie_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/log_gate.hpp"
#include "core/time.hpp"

namespace zelvane::webshell {

namespace {

// A folder of the user's only; one that is there already (not a link) is
// narrowed to it.
core::Status private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(core::Error::from_errno(errno, dir.string()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(core::Error::from_errno(errno, dir.string()));
  if (!S_ISDIR(st.st_mode)) return core::fail(dir.string() + " is not a folder");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(core::Error::from_errno(errno, dir.string()));
  }
  return {};
}

// The database file, made empty and user-only when missing (SQLite takes an
// empty file for an empty database); an existing one keeps its cookies.
core::Status private_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(core::Error::from_errno(errno, file.string()));
  struct stat st {};
  core::Status out;
  if (::fstat(fd, &st) != 0) {
    out = std::unexpected(core::Error::from_errno(errno, file.string()));
  } else if (!S_ISREG(st.st_mode)) {
    out = core::fail(file.string() + " is not a regular file");
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    out = std::unexpected(core::Error::from_errno(errno, file.string()));
  }
  ::close(fd);
  return out;
}

// Up to n bytes from the start of the file; none when it cannot be read
// (a missing file, a link: private_file decides about those).
std::optional<std::string> head_of(const std::filesystem::path& file, std::size_t n, std::uint64_t* size = nullptr) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, bytes.data() + got, n - got, static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    out = std::move(bytes);
    if (size) *size = static_cast<std::uint64_t>(st.st_size);
  }
  ::close(fd);
  return out;
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// A rollback journal or write-ahead log SQLite would read back into the
// database: its own magic at its start (an emptied or zeroed one is not).
bool holds_pages(const std::filesystem::path& journal) {
  static constexpr unsigned char kJournal[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  const auto head = head_of(journal, 8);
  if (!head || head->size() < 8) return false;
  if (std::memcmp(head->data(), kJournal, 8) == 0) return true;
  const std::uint32_t wal = big_endian(*head, 0, 4);
  return wal == 0x377f0682 || wal == 0x377f0683;
}

// The names SQLite gives the files that go with a database.
constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

// The damaged file and its companions to kDamagedCookieFile, replacing the
// one kept before; the companions first, so that an end between the steps
// never leaves an old journal beside a new database.
core::Status set_aside(const std::filesystem::path& file) {
  const auto aside = file.parent_path() / kDamagedCookieFile;
  for (const char* suffix : kCompanions) {
    const std::string from = file.string() + suffix;
    const std::string to = aside.string() + suffix;
    if (::rename(from.c_str(), to.c_str()) == 0) continue;
    if (errno != ENOENT) return std::unexpected(core::Error::from_errno(errno, from));
    // The kept file's own companion would pair with the newly kept one.
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) return std::unexpected(core::Error::from_errno(errno, to));
  }
  if (::rename(file.c_str(), aside.c_str()) != 0) return std::unexpected(core::Error::from_errno(errno, file.string()));
  return {};
}

std::uint64_t allocated(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

// The site a cookie belongs to: its registrable domain, or its host where
// there is none (an address, localhost).
std::string site_of(const SoupCookie* cookie) {
  std::string host = soup_cookie_get_domain(const_cast<SoupCookie*>(cookie));
  if (host.starts_with('.')) host.erase(0, 1);
  if (const char* base = soup_tld_get_base_domain(host.c_str(), nullptr)) return base;
  return host;
}

std::uint64_t bytes_of(const SoupCookie* cookie) {
  auto* c = const_cast<SoupCookie*>(cookie);
  std::uint64_t n = 0;
  for (const char* part : {soup_cookie_get_name(c), soup_cookie_get_value(c), soup_cookie_get_domain(c),
                           soup_cookie_get_path(c)}) {
    if (part) n += std::char_traits<char>::length(part);
  }
  return n;
}

constexpr guint kLookEveryMs = 1000;
constexpr std::uint64_t kLookAgainAfter = std::uint64_t{1} << 20;
constexpr std::chrono::seconds kCountAgainAfter{30};

}  // namespace

struct CookieStore::Impl {
  WebKitWebsiteDataManager* data = nullptr;
  WebKitCookieManager* manager = nullptr;
  std::filesystem::path file;
  GCancellable* cancel = g_cancellable_new();
  guint timer = 0;
  std::uint64_t looked_at = 0;
  core::SteadyTime counted_at{};
  bool counting = false;

  ~Impl() {
    if (timer) g_source_remove(timer);
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    if (manager) g_object_unref(manager);
    if (data) g_object_unref(data);
  }

  static gboolean on_look(gpointer data) {
    static_cast<Impl*>(data)->look();
    return G_SOURCE_CONTINUE;
  }

  void look() {
    if (counting) return;
    const std::uint64_t spent =
        allocated(file) + allocated(file.string() + "-journal") + allocated(file.string() + "-wal");
    // SQLite keeps the room cookies freed, and cookies may fill it again
    // without the file growing: past the bound a count is due at each MiB
    // more, and every half minute all the same.
    const auto now = core::system_clock().steady_now();
    if (spent <= kCookieFileBound) return;
    if (spent < looked_at + kLookAgainAfter && now - counted_at < kCountAgainAfter) return;
    looked_at = spent;
    counted_at = now;
    counting = true;
    webkit_cookie_manager_get_all_cookies(manager, cancel, on_counted, this);
  }

  static void on_counted(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GList* cookies = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
    // Cancelled: the store is gone, and this with it.
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;
    }
    if (error) g_error_free(error);
    auto* self = static_cast<Impl*>(data);
    self->counting = false;
    self->drop_past_bound(cookies);
    g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  }

  // Removes the cookies of the sites past the bound through their records,
  // so a cookie another site sets meanwhile is never touched.
  void drop_past_bound(GList* cookies) {
    std::map<std::string, std::uint64_t> by_site;
    for (GList* l = cookies; l; l = l->next) {
      by_site[site_of(static_cast<SoupCookie*>(l->data))] += bytes_of(static_cast<SoupCookie*>(l->data));
    }
    auto gone = sites_past_cookie_bound(by_site);
    if (gone.empty()) return;
    // The site's name is a page's choice: the log gives its size only.
    static auto* gate = new log::RecordGate(log::Level::Warn, log::target::app, "çerez sınırı");
    for (const auto& site : gone) {
      if (gate->admit(core::system_clock().steady_now())) {
        log::warn(log::target::app, "bir sitenin çerezleri sınırı aştı ({} KiB), siliniyor", by_site[site] >> 10);
      }
    }
    counting = true;
    webkit_website_data_manager_fetch(data, WEBKIT_WEBSITE_DATA_COOKIES, cancel, on_records,
                                      new std::pair<Impl*, std::set<std::string>>(this, std::move(gone)));
  }

  static void on_records(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::pair<Impl*, std::set<std::string>>> job(
        static_cast<std::pair<Impl*, std::set<std::string>>*>(data));
    auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(source);
    GError* error = nullptr;
    GList* records = webkit_website_data_manager_fetch_finish(manager, result, &error);
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;
    }
    if (error) g_error_free(error);
    Impl& self = *job->first;
    self.counting = false;
    GList* chosen = nullptr;
    for (GList* l = records; l; l = l->next) {
      auto* record = static_cast<WebKitWebsiteData*>(l->data);
      const char* name = webkit_website_data_get_name(record);
      if (!name) continue;
      std::string site = name;
      if (const char* base = soup_tld_get_base_domain(name, nullptr)) site = base;
      if (job->second.contains(site) || job->second.contains(name)) chosen = g_list_prepend(chosen, record);
    }
    if (chosen) webkit_website_data_manager_remove(manager, WEBKIT_WEBSITE_DATA_COOKIES, chosen, nullptr, nullptr, nullptr);
    g_list_free(chosen);
    g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
  }
};

bool cookie_file_damaged(const std::filesystem::path& file) {
  constexpr std::size_t kHeader = 100;
  std::uint64_t size = 0;
  const auto head = head_of(file, kHeader, &size);
  if (!head || size == 0) return false;
  if (head->size() < kHeader) return true;
  static constexpr char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  if (std::memcmp(head->data(), kMagic, sizeof kMagic) != 0) return true;
  std::uint32_t page = big_endian(*head, 16, 2);
  if (page == 1) page = 65536;
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return true;
  // The payload fractions SQLite requires.
  if (big_endian(*head, 21, 3) != 0x402020) return true;
  // Pages the journal or log still holds may be what the file lacks.
  for (const char* suffix : {"-journal", "-wal"}) {
    if (holds_pages(file.string() + suffix)) return false;
  }
  if (size % page != 0) return true;
  // The page count in the header is only kept while the change counter and
  // the version it was written by agree.
  const std::uint64_t pages = big_endian(*head, 28, 4);
  const bool counted = pages != 0 && big_endian(*head, 24, 4) == big_endian(*head, 92, 4);
  return counted && size < pages * page;
}

core::Result<std::filesystem::path> private_cookie_file(const std::filesystem::path& data_dir, bool* kept_aside) {
  const auto file = data_dir / kCookieFolder / kCookieFile;
  if (auto st = private_folder(file.parent_path()); !st) return std::unexpected(st.error());
  // WebKit keeps no cookie at all in a file SQLite cannot read, not even
  // those set after: the sign-in would be lost at every start. It is kept
  // aside for a look and the start goes on with a new one.
  if (cookie_file_damaged(file)) {
    if (auto st = set_aside(file); !st) return std::unexpected(st.error());
    if (kept_aside) *kept_aside = true;
  }
  if (auto st = private_file(file); !st) return std::unexpected(st.error());
  return file;
}

std::set<std::string> sites_past_cookie_bound(const std::map<std::string, std::uint64_t>& bytes_by_site) {
  std::set<std::string> gone;
  std::vector<std::pair<std::uint64_t, std::string>> rest;
  std::uint64_t total = 0;
  for (const auto& [site, bytes] : bytes_by_site) {
    if (bytes > kSiteCookieBytes) {
      gone.insert(site);
    } else {
      rest.emplace_back(bytes, site);
      total += bytes;
    }
  }
  std::sort(rest.begin(), rest.end(), std::greater<>());
  for (const auto& [bytes, site] : rest) {
    if (total <= kContextCookieBytes) break;
    gone.insert(site);
    total -= bytes;
  }
  return gone;
}

CookieStore::CookieStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CookieStore::~CookieStore() = default;

core::Result<std::unique_ptr<CookieStore>> CookieStore::open(WebKitWebsiteDataManager* manager,
                                                             const std::filesystem::path& data_dir) {
  bool kept_aside = false;
  const auto file = private_cookie_file(data_dir, &kept_aside);
  if (!file) return std::unexpected(file.error());
  if (kept_aside) {
    // The first context is made before the log file opens (it opens with
    // the settings, once the window shell is up): the line waits for the loop.
    g_idle_add(
        [](gpointer) -> gboolean {
          log::warn(log::target::app, "çerez dosyası bozuk; {} olarak kenara alındı, yenisi açıldı", kDamagedCookieFile);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  auto impl = std::make_unique<Impl>();
  impl->data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(manager));
  impl->manager = WEBKIT_COOKIE_MANAGER(g_object_ref(webkit_website_data_manager_get_cookie_manager(manager)));
  impl->file = *file;
  webkit_cookie_manager_set_persistent_storage(impl->manager, file->c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  impl->timer = g_timeout_add(kLookEveryMs, Impl::on_look, impl.get());
  return std::unique_ptr<CookieStore>(new CookieStore(std::move(impl)));
}

}  // namespace zelvane::webshell
