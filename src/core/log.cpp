#include "core/log.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <system_error>

#include "core/log_gate.hpp"
#include "core/text.hpp"

namespace zelvane::log {

namespace {

std::atomic<Sink*> g_sink{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
std::mutex g_install_mu;

core::SysTime system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  Level level = Level::Debug;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) level = Level::Error;
  else if (flags & G_LOG_LEVEL_WARNING) level = Level::Warn;
  else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) level = Level::Info;
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    if (!fields[i].value) continue;
    const auto* v = static_cast<const char*>(fields[i].value);
    // A length of -1 marks a nul-terminated text.
    const std::string_view text =
        fields[i].length < 0 ? std::string_view(v) : std::string_view(v, static_cast<std::size_t>(fields[i].length));
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") domain = text;
    else if (key == "MESSAGE") message = text;
  }
  write(level, domain, message);
  return G_LOG_WRITER_HANDLED;
}

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// How far from i the text may go into a line as it is. A record stays one
// line that drives no terminal: C0 controls (tab and line ends too), DEL, the
// C1 controls, the Unicode line and paragraph separators and bytes that are
// not UTF-8 stop the run. A backslash does not: it is shown as it is. The
// scan looks no further than `stop`; a run may end up to three bytes past it,
// at the end of a character.
std::size_t safe_run_end(std::string_view s, std::size_t i, std::size_t stop) noexcept {
  const std::size_t n = std::min(s.size(), stop);
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7f) {
      ++i;
      continue;
    }
    if (b < 0x80) return i;
    const core::Utf8Sequence seq = core::utf8_sequence_at(s, i);
    if (!seq.valid) return i;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (b == 0xC2 && c1 < 0xA0) return i;  // U+0080..U+009F
    if (b == 0xE2 && c1 == 0x80 && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) return i;  // U+2028, U+2029
    i += seq.length;
  }
  return i;
}

constexpr char kHex[] = "0123456789abcdef";

// The escape of the item at i (which safe_run_end stopped at) into e: \n,
// \r, \t, \xHH for other controls and for undecodable bytes, \uHHHH for the
// escaped code points above U+007F. Gives the escape's length and sets
// `used` to the bytes of s it stands for.
std::size_t escape_at(std::string_view s, std::size_t i, char (&e)[16], std::size_t& used) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  const auto byte_escape = [&e](std::size_t at, unsigned char x) {
    e[at] = '\\';
    e[at + 1] = 'x';
    e[at + 2] = kHex[x >> 4];
    e[at + 3] = kHex[x & 0xF];
  };
  if (b < 0x80) {
    used = 1;
    const char named = b == '\n' ? 'n' : b == '\r' ? 'r' : b == '\t' ? 't' : '\0';
    if (named != '\0') {
      e[0] = '\\';
      e[1] = named;
      return 2;
    }
    byte_escape(0, b);
    return 4;
  }
  const core::Utf8Sequence seq = core::utf8_sequence_at(s, i);
  used = seq.length;
  if (!seq.valid) {
    for (std::size_t k = 0; k < seq.length; ++k) byte_escape(4 * k, static_cast<unsigned char>(s[i + k]));
    return 4 * seq.length;
  }
  unsigned cp = 0;
  if (seq.length == 2) {
    cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
  } else {
    cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
  }
  const char u[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  std::copy(std::begin(u), std::end(u), e);
  return 6;
}

// Appends s with every byte that safe_run_end stops at made visible, while
// out stays within `limit` bytes; never splits a character or an escape.
// Gives how many bytes of s went in.
std::size_t append_escaped(std::string& out, std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  for (;;) {
    const std::size_t room = out.size() < limit ? limit - out.size() : 0;
    std::size_t end = safe_run_end(s, i, i + room + 1);
    if (end - i > room) {
      end = i + room;
      while (end > i && is_continuation(s[end])) --end;
      out.append(s.data() + i, end - i);
      return end;
    }
    out.append(s.data() + i, end - i);
    if (end == s.size()) return end;
    i = end;
    char e[16];
    std::size_t used = 0;
    const std::size_t len = escape_at(s, i, e, used);
    if (out.size() + len > limit) return i;
    out.append(e, len);
    i += used;
  }
}

// Room kept for "… [N bayt kesildi]" when a message is cut, and the most of
// a line a target takes.
constexpr std::size_t kCutMarkRoom = 48;
constexpr std::size_t kMaxTargetBytes = 256;

void append_cut_mark(std::string& out, std::uint64_t cut) {
  fmt::format_to(std::back_inserter(out), "… [{} bayt kesildi]", cut);
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

bool set_logger(std::unique_ptr<Sink> sink) {
  std::lock_guard lock(g_install_mu);
  if (g_sink.load()) return false;
  // Never replaced nor freed: other threads may hold the pointer at exit.
  g_sink.store(sink.release());
  return true;
}

void reset_for_tests() {
  {
    std::lock_guard lock(g_install_mu);
    delete g_sink.exchange(nullptr);
  }
  reset_gates_for_tests();
}

void set_max_level(Level level) noexcept { g_max_level.store(static_cast<int>(level)); }

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  Sink* s = g_sink.load(std::memory_order_acquire);
  return s && s->log_enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return;
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (!s) return;
  try {
    s->log_record(level, target, message);
  } catch (...) {
  }
}

void write_formatted(Level level, std::string_view target, std::string_view message, std::size_t total) noexcept {
  if (total <= message.size()) return write(level, target, message);
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return;
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (!s) return;
  // A character whose last bytes were not formatted goes with the cut part.
  std::size_t keep = message.size();
  for (std::size_t back = 1; back <= 3 && back <= keep; ++back) {
    const auto b = static_cast<unsigned char>(message[keep - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (want > back) keep -= back;
    break;
  }
  message = message.substr(0, keep);
  try {
    s->log_cut_record(level, target, message, total - keep);
  } catch (...) {
  }
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t keep = max_bytes;
  for (int k = 0; k < 3 && keep > 0 && is_continuation(text[keep]); ++k) --keep;
  std::string out(text.substr(0, keep));
  append_cut_mark(out, text.size() - keep);
  return out;
}

void route_glib_logs() { g_log_set_writer_func(glib_writer, nullptr, nullptr); }

std::string log_timestamp(core::SysTime t) { return core::format_rfc3339_utc(t); }

std::size_t escaped_size(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0;;) {
    const std::size_t end = safe_run_end(text, i, text.size());
    n += end - i;
    if (end == text.size()) return n;
    char e[16];
    std::size_t used = 0;
    n += escape_at(text, end, e, used);
    i = end + used;
  }
}

std::string format_line(core::SysTime t, Level level, std::string_view target, std::string_view message,
                        std::uint64_t cut) {
  std::string line;
  // Room for the stamp, the level and the separators; escapes may grow it.
  line.reserve(std::min(48 + target.size() + message.size(), kMaxLineBytes));
  fmt::format_to(std::back_inserter(line), "{} {:<5} ", log_timestamp(t), level_name(level));
  const std::size_t target_limit = line.size() + kMaxTargetBytes;
  if (append_escaped(line, target, target_limit) < target.size()) line += "…";
  line += ": ";
  // Escaped into the room that leaves space for the cut mark first; what is
  // left may still fit in that space, else the mark takes it.
  const std::size_t head = append_escaped(line, message, kMaxLineBytes - kCutMarkRoom);
  if (head == message.size() && cut == 0) return line;
  const std::size_t at = line.size();
  if (cut == 0 && append_escaped(line, message.substr(head), kMaxLineBytes) == message.size() - head) return line;
  line.resize(at);
  append_cut_mark(line, cut + (message.size() - head));
  return line;
}

FileLogger::FileLogger(std::filesystem::path dir, std::string base, std::uint64_t max_bytes, std::uint64_t keep,
                       ClockFn clock)
    : dir_(std::move(dir)), base_(std::move(base)), max_bytes_(max_bytes), keep_(keep), clock_(std::move(clock)) {
  if (!clock_) clock_ = system_now;
}

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLogger::log_enabled(Level level, std::string_view target) const {
  if (level == Level::Error || level == Level::Warn) return true;
  if (level == Level::Info) return target.size() >= 7 && target.substr(0, 7) == "zelvane";
  return false;
}

void FileLogger::log_record(Level level, std::string_view target, std::string_view message) {
  log_cut_record(level, target, message, 0);
}

void FileLogger::log_cut_record(Level level, std::string_view target, std::string_view message, std::uint64_t cut) {
  if (!log_enabled(level, target)) return;
  std::string line = format_line(clock_(), level, target, message, cut);
  const std::uint64_t len = line.size();
  line += '\n';
  std::lock_guard lock(mu_);
  if (size_ != 0 && size_ + len + 1 > max_bytes_) rotate_locked();
  if (fd_ < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write does not count towards the size
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  size_ += len + 1;
}

std::filesystem::path FileLogger::log_file_path(std::uint64_t index) const {
  if (index == 0) return dir_ / fmt::format("{}.log", base_);
  return dir_ / fmt::format("{}.{}.log", base_, index);
}

void FileLogger::open_log_file() {
  std::lock_guard lock(mu_);
  open_locked();
}

void FileLogger::open_locked() {
  const auto path = log_file_path(0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = 0;
  if (fd_ >= 0) {
    struct stat st{};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }
}

void FileLogger::rotate_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (keep_ >= 1) {
    std::error_code ec;
    std::filesystem::remove(log_file_path(keep_ - 1), ec);
    for (std::uint64_t n = keep_ - 1; n-- > 0;) ::rename(log_file_path(n).c_str(), log_file_path(n + 1).c_str());
  }
  open_locked();
}

bool FileLogger::has_file() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

std::uint64_t FileLogger::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

bool install_file_logger(const std::filesystem::path& log_dir) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  auto logger = std::make_unique<FileLogger>(log_dir, "desktop", 1048576, 3);
  logger->open_log_file();
  if (!set_logger(std::move(logger))) return false;
  set_max_level(Level::Info);
  route_glib_logs();
  return true;
}

}  // namespace zelvane::log
