#pragma once
// Where a web context keeps its cookies. A page signed in with a cookie
// that lasts a day expects to be signed in after a quit and a start, and
// after WebKit's network process ends and a new one begins (it reads them
// back from the file); so every context with a data folder keeps them on
// disk there, in SQLite. A private context (no data folder) is never given
// one: its cookies live in memory and end with its window.
//
// Cookies are secrets (sessions): the file sits in a folder of its own,
// mode 0700, and is made with mode 0600 before WebKit opens it (SQLite gives
// its journal the mode of the database). The folder of its own also keeps
// cookie writes out of the storage weighing (storage_bound.hpp), which walks
// only the origins' folders and so never counts, clears or holds cookies.
//
// WebKit sets no bound on cookies, and a network process loads them all as
// it starts: a page that stores cookies without end would fill the disk and
// leave every later network process past its memory bound as it starts. So
// the file is looked at every second (one stat); past kCookieFileBound, and
// again each time it grows by another MiB or half a minute later, the
// cookies are counted by site (the registrable domain): a site holding more than kSiteCookieBytes
// loses all of its cookies, and while all sites together still hold more
// than kContextCookieBytes the largest sites lose theirs. Browsers keep about
// 180 cookies of at most 4 KiB a site (720 KiB) and a few thousand in all; a
// site that needs more than that is not one a user works with, and the sites
// that stayed within them, the Tarsel page's above all, keep theirs.
//
// Threading: main thread (WebKit calls).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/error.hpp"

struct _WebKitWebsiteDataManager;

namespace zelvane::webshell {

inline constexpr const char* kCookieFolder = "cookies";
inline constexpr const char* kCookieFile = "cookies.sqlite";
// Allocated by the file and its journal: SQLite does not give freed room
// back, so this is where cookies are counted, not a bound on them alone.
inline constexpr std::uint64_t kCookieFileBound = std::uint64_t{16} << 20;
// Names, values, domains and paths of cookies.
inline constexpr std::uint64_t kSiteCookieBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kContextCookieBytes = std::uint64_t{4} << 20;

// Where a damaged cookie file is kept (one, replaced by the next), with its
// journal beside it under the same name SQLite would give it.
inline constexpr const char* kDamagedCookieFile = "cookies.sqlite.damaged";

// Whether a cookie file is one SQLite cannot use, told from its first 100
// bytes and its size alone (a sound file costs one read of 100 bytes at the
// start): an empty file is a new database; a shorter header, another magic,
// a page size SQLite never writes, a size not a whole number of pages or
// short of the pages its header counts is damage. A file whose journal or
// write-ahead log is there (SQLite restores it from them) is judged by its
// header only.
bool cookie_file_damaged(const std::filesystem::path& file);

// Makes <data_dir>/cookies/cookies.sqlite ready for WebKit: the folder 0700
// and the file 0600, existing ones narrowed to that and kept; a link or
// another kind of file in their place is refused. A damaged file (WebKit
// would lose every cookie of it, and all later ones with it, at every start)
// is moved to kDamagedCookieFile with its journal and a new one made;
// `kept_aside` then tells so. The file's path.
core::Result<std::filesystem::path> private_cookie_file(const std::filesystem::path& data_dir,
                                                        bool* kept_aside = nullptr);

// The sites whose cookies go, given what each site's cookies hold.
std::set<std::string> sites_past_cookie_bound(const std::map<std::string, std::uint64_t>& bytes_by_site);

// One context's cookies on disk, held to the bound while it lives.
class CookieStore {
 public:
  // Makes the folder and the file user-only (an existing one is narrowed to
  // it; a damaged one kept aside and logged once) and points the manager's
  // cookies at the file. On failure the cookies stay in memory for the run.
  static core::Result<std::unique_ptr<CookieStore>> open(_WebKitWebsiteDataManager* manager,
                                                         const std::filesystem::path& data_dir);
  ~CookieStore();
  CookieStore(const CookieStore&) = delete;
  CookieStore& operator=(const CookieStore&) = delete;

  struct Impl;

 private:
  explicit CookieStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvane::webshell
