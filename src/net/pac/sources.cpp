/*
 * Finds the address of a proxy script, turns it into a URL and loads the script text.
 * find_pac_location asks the managed settings, then GNOME, then KDE, and the first source that
 * claims the setting decides. load_pac_script reads a file URL itself and hands an http(s) URL to
 * fetch_pac_script, which runs one blocking libcurl transfer whose callbacks fill a Download on
 * its stack. Both routes share the size limit and the UTF-8 check.
 */
#include "net/pac/sources.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "core/launch_env.hpp"
#include "core/url.hpp"
#include "core/text.hpp"
#include "net/pac/text.hpp"


namespace zelvane::net::pac {
namespace {

constexpr std::chrono::seconds kGsettingsLimit{2};

// Gives 0 for anything malformed or out of range: empty text, a lone sign, "2x" and "2147483648"
// all yield 0. kde_pac_source_from relies on that, since type 0 selects no script.
int parse_i32(std::string_view v) {
  v = trim_unicode(v);
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  long long n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    // Checked after each digit, so the multiplication cannot overflow. 2147483648 itself must pass
    // here because it is valid with a minus sign; the test after the loop drops the positive one.
    if (n > 2147483648LL) return 0;
  }
  if (neg) n = -n;
  if (n > 2147483647LL || n < -2147483648LL) return 0;
  return static_cast<int>(n);
}

}  // namespace

// Text that parses as a URL with another scheme is refused at once and not retried as a path. An
// absolute path becomes a file URL.
std::optional<std::string> parse_pac_location(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (auto url = core::parse_url(t)) {
    if (url->scheme == "http" || url->scheme == "https" || url->scheme == "file") return url->href();
    return std::nullopt;
  }
  if (!t.empty() && t.front() == '/') {
    if (auto url = core::file_url_from_path(std::filesystem::path(std::string(t)))) return url->href();
  }
  return std::nullopt;
}

// The order is the precedence. A fixed managed proxy rules out a script, and a non-blank managed
// address is final: if it does not parse, the result is none and the desktop is not asked. The
// same holds for GNOME in mode "auto"; KDE is consulted only when that mode is something else or
// unreadable.
std::optional<std::string> find_pac_location(const PacDiscoveryInput& managed, const PacDesktop& desktop) {
  if (managed.proxy && !managed.proxy->empty()) return std::nullopt;
  if (managed.pac_url && !trim_unicode(*managed.pac_url).empty()) return parse_pac_location(*managed.pac_url);
  const auto gs = desktop.gsettings ? desktop.gsettings : gsettings_get;
  if (gs("mode") == std::optional<std::string>("auto")) {
    auto url = gs("autoconfig-url");
    return parse_pac_location(url && !url->empty() ? *url : std::string(kWpadUrl));
  }
  const auto kde = desktop.kde ? desktop.kde() : kde_pac_source();
  if (kde) return parse_pac_location(*kde);
  return std::nullopt;
}

// std::function needs a copyable target, hence the shared_future: copies of the returned source
// share one reading. An exception thrown by `read` on the thread is rethrown by get() in the
// caller. The state comes from std::async, so destroying its last copy waits for the thread to
// finish.
GsettingsSource read_gsettings_ahead(GsettingsSource read) {
  struct Answers {
    std::optional<std::string> mode;
    std::optional<std::string> autoconfig;
  };
  std::shared_future<Answers> ahead;
  try {
    ahead = std::async(std::launch::async, [read] {
              Answers a;
              a.mode = read("mode");
              // Discovery asks for the address only in this mode.
              if (a.mode == std::optional<std::string>("auto")) a.autoconfig = read("autoconfig-url");
              return a;
            }).share();
  } catch (const std::system_error&) {
    return read;
  }
  return [read, ahead](std::string_view key) -> std::optional<std::string> {
    // Waits for the whole reading, so a call for the mode may also sit through the address query.
    const Answers& a = ahead.get();
    if (key == "mode") return a.mode;
    if (key == "autoconfig-url" && a.mode == std::optional<std::string>("auto")) return a.autoconfig;
    return read(key);
  };
}

// Runs the command with its output on a pipe, drains the pipe until end of file or the deadline,
// then reaps the child. No pipe, no such program, a time-out, a signal or a non-zero exit status
// all give none.
std::optional<std::string> gsettings_get(std::string_view key) {
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the dup2 action makes
  // descriptor 1 a copy without that flag, which survives the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string k(key);
  char arg0[] = "gsettings";
  char arg1[] = "get";
  char arg2[] = "org.gnome.system.proxy";
  char* argv[] = {arg0, arg1, arg2, k.data(), nullptr};
  pid_t pid = -1;
  core::UserEnvp env;
  const int rc = posix_spawnp(&pid, "gsettings", &fa, nullptr, argv, env.get());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go, or read would not report end of file when the child exits.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  // A hung settings daemon must not hold up start-up.
  const auto deadline = std::chrono::steady_clock::now() + kGsettingsLimit;
  std::string output;
  bool timed_out = false;
  while (true) {
    // Recomputed on each pass, so interrupted polls and piecemeal output cannot stretch the total
    // past the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int pr = poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past 64 KiB the data is still read but dropped, so the child does not block on a full pipe.
    if (output.size() < 65536) output.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // Killed before the loop, so that the blocking waitpid in it returns soon and leaves no zombie.
  if (timed_out) kill(pid, SIGKILL);
  while (true) {
    if (!timed_out) {
      // The output is closed; give the exit the rest of the budget.
      const pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        kill(pid, SIGKILL);
        continue;
      }
      usleep(2000);
      continue;
    }
    if (waitpid(pid, &status, 0) == pid || errno != EINTR) break;
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // The copy is needed: trim_unicode returns a view into the temporary from utf8_lossy, which dies
  // at the end of this statement.
  std::string text(trim_unicode(utf8_lossy(output)));
  // Strings are printed in single quotes, so 'auto' becomes auto. An empty address, printed as two
  // quotes, becomes an empty string, which find_pac_location treats as unset.
  std::string_view v = text;
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  return std::string(v);
}

// Keys count only between the "[Proxy Settings]" line and the next line starting with "[". A
// repeated key overrides the earlier one, and the decision waits until the end because the two
// keys may come in either order.
std::optional<std::string> kde_pac_source_from(std::string_view text) {
  bool in_section = false;
  int type = 0;
  std::optional<std::string> script;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line == "[Proxy Settings]") {
      in_section = true;
    } else if (!line.empty() && line.front() == '[') {
      in_section = false;
    } else if (in_section && line.starts_with("ProxyType=")) {
      // 10 is the length of "ProxyType=", and 20 below that of "Proxy Config Script="; each number
      // must change with its literal.
      type = parse_i32(line.substr(10));
    } else if (in_section && line.starts_with("Proxy Config Script=")) {
      script = std::string(trim_unicode(line.substr(20)));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Type 3 ignores a script entry, while type 2 needs a non-empty one. Other types, or no type at
  // all, give none.
  if (type == 3) return std::string(kWpadUrl);
  if (type == 2 && script && !script->empty()) return script;
  return std::nullopt;
}

// An empty XDG_CONFIG_HOME counts as unset. A file that cannot be read or is not valid UTF-8
// throughout gives none, the same as a desktop without a script.
std::optional<std::string> kde_pac_source() {
  std::filesystem::path dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && *xdg != '\0') dir = xdg;
  else if (home != nullptr) dir = std::filesystem::path(home) / ".config";
  else return std::nullopt;
  std::ifstream f(dir / "kioslaverc", std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  const std::string text = ss.str();
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return kde_pac_source_from(text);
}

// Only the part between "://" and the next "/", "?" or "#" is searched, so an "@" in a path stays.
// The last "@" counts: the authority "me:a@b@host" is logged as "host".
std::string pac_location_for_log(std::string_view location) {
  const auto scheme_end = location.find("://");
  if (scheme_end == std::string_view::npos) return std::string(location);
  const std::size_t auth = scheme_end + 3;
  const std::size_t end = location.find_first_of("/?#", auth);
  const std::string_view authority = location.substr(auth, end == std::string_view::npos ? location.npos : end - auth);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(location);
  return std::string(location.substr(0, auth)) + std::string(location.substr(auth + at + 1));
}

std::string http_status_text(long code) {
  static const std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {421, "Misdirected Request"}, {422, "Unprocessable Content"},
      {426, "Upgrade Required"}, {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
  };
  for (const auto& [c, phrase] : kPhrases) {
    if (c == code) return std::to_string(code) + " " + phrase;
  }
  return std::to_string(code) + " <unknown status code>";
}

namespace {

// State of one transfer, reached from on_body through the user pointer. The handle lets the
// callback ask for the status; too_big tells a stop at the size limit from other write errors.
struct Download {
  CURL* easy = nullptr;
  std::string body;
  bool too_big = false;
};

// Returning less than the size offered aborts the transfer with a write error. A non-2xx body is
// therefore claimed as consumed, so that the transfer ends normally and fetch_pac_script can
// report the HTTP status.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(d->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) return len;  // the status decides; the body is not kept
  // Tested before the append, so the body stays within the limit; exactly 1048576 bytes still
  // pass.
  if (d->body.size() + len > kMaxPacBytes) {
    d->too_big = true;
    return 0;
  }
  // An exception must not unwind through libcurl's C frames, so a failed allocation becomes a
  // write error.
  try {
    d->body.append(data, len);
  } catch (...) {
    return 0;
  }
  return len;
}

struct Roots {
  std::vector<std::string> der;
};

// Adds the extra roots to the store of the TLS context being set up. The store still belongs to
// the context and is not freed here. An entry that does not decode is skipped.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto* roots = static_cast<const Roots*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const std::string& der : roots->der) {
    // d2i_X509 advances the pointer it is given, hence a local one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so this one is released.
    X509_free(cert);
  }
  return CURLE_OK;
}

std::once_flag g_curl_init;

}  // namespace

// libcurl keeps only pointers to d, roots and error, so these locals must outlive the transfer and
// the handle's cleanup.
core::Result<std::string> fetch_pac_script(const std::string& url, const PacFetchOptions& options) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Download d;
  d.easy = curl_easy_init();
  if (d.easy == nullptr) return core::fail("cannot create the HTTP client");
  Roots roots;
  if (options.ca_file && options.read_roots) roots.der = options.read_roots(*options.ca_file);
  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = d.easy;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Always fetched directly: neither a configured proxy nor the environment's.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // 10 s to connect, within 20 s for the whole transfer including redirects.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same schemes, so a server cannot point the transfer at a local file.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  if (!roots.der.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &roots);
  }
  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(h);
  // Tested before rc: the refusal in on_body also surfaces there as a write error, which would
  // hide the real reason.
  if (d.too_big) return core::fail("PAC dosyası çok büyük");
  if (rc != CURLE_OK) return core::fail(error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc));
  if (code < 200 || code > 299) return core::fail("PAC indirilemedi: HTTP " + http_status_text(code));
  return std::move(d.body);
}

// Text that is no URL, a file URL without a usable path and any other scheme share one error.
core::Result<std::string> load_pac_script(const std::string& location, const PacFetchOptions& options) {
  auto url = core::parse_url(location);
  if (!url) return core::fail("PAC dosya yolu geçersiz");
  std::string bytes;
  if (url->scheme == "file") {
    auto path = core::path_from_file_url(*url);
    if (!path) return core::fail("PAC dosya yolu geçersiz");
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return core::fail(path->string() + ": " + std::strerror(errno));
    if (static_cast<unsigned long long>(st.st_size) > kMaxPacBytes) return core::fail("PAC dosyası çok büyük");
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail(path->string() + ": " + std::strerror(errno));
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return core::fail(path->string() + ": " + std::strerror(err));
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
      // The file may have grown since it was measured.
      if (bytes.size() > kMaxPacBytes) {
        ::close(fd);
        return core::fail("PAC dosyası çok büyük");
      }
    }
    ::close(fd);
  } else if (url->scheme == "http" || url->scheme == "https") {
    auto body = fetch_pac_script(url->href(), options);
    if (!body) return body;
    bytes = std::move(*body);
  } else {
    return core::fail("PAC dosya yolu geçersiz");
  }
  if (!core::is_valid_utf8(bytes)) return core::fail("PAC dosyası UTF-8 değil");
  return bytes;
}

}  // namespace zelvane::net::pac
