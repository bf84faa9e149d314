#pragma once
// The process-wide logging facade and the rotating file logger behind it.
//
// Threading: any thread may log at any time. The facade holds one installed
// sink for the life of the process; FileLogger serialises rotation and writes
// behind one mutex and formats outside it.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace zelvane::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets of the system's own parts. Always named explicitly at the call site.
namespace target {
inline constexpr std::string_view app = "zelvane::app";
inline constexpr std::string_view net = "zelvane::net";
inline constexpr std::string_view bg = "zelvane::bg";
inline constexpr std::string_view notify = "zelvane::notify";
inline constexpr std::string_view sync = "zelvane::sync";
inline constexpr std::string_view office = "zelvane::office";
inline constexpr std::string_view share = "zelvane::share";
inline constexpr std::string_view sb = "zelvane::sb";
inline constexpr std::string_view control = "zelvane::control";
inline constexpr std::string_view secrets = "zelvane::secrets";
}  // namespace target

std::string_view level_name(Level level) noexcept;

// The longest line a record becomes in the file, its line feed not counted.
// Records carry outside text of any size (a version from a server, an error
// from a peer, a file name); a longer one is cut and says how much was cut,
// so that one record can never empty the rotated files.
inline constexpr std::size_t kMaxLineBytes = 16384;

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool log_enabled(Level level, std::string_view target) const = 0;
  virtual void log_record(Level level, std::string_view target, std::string_view message) = 0;
  // A record whose message was cut before it got here: `cut` more bytes
  // followed it.
  virtual void log_cut_record(Level level, std::string_view target, std::string_view message, std::uint64_t cut) {
    (void)cut;
    log_record(level, target, message);
  }
  virtual void flush() {}
};

// Installs the process logger; false (and the sink is dropped) when one is
// installed already.
bool set_logger(std::unique_ptr<Sink> sink);
// Records above this level are discarded before they reach the sink.
void set_max_level(Level level) noexcept;
bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, std::string_view message) noexcept;
// A message formatted into at most kMaxLineBytes bytes out of `total`: the
// tail is handed over as cut, with an incomplete UTF-8 sequence at the end
// moved into the cut part.
void write_formatted(Level level, std::string_view target, std::string_view message, std::size_t total) noexcept;

// Outside text cut to at most max_bytes bytes on a UTF-8 boundary, with
// "… [N bayt kesildi]" after it when anything was cut: for a call site that
// knows a text can be huge and only its start tells anything.
std::string excerpt(std::string_view text, std::size_t max_bytes);

// Routes GLib/GTK/WebKit log records into the facade (domain as target):
// ERROR/CRITICAL -> Error, WARNING -> Warn, MESSAGE/INFO -> Info, DEBUG -> Debug.
void route_glib_logs();

// For tests only: removes the installed sink.
void reset_for_tests();

// The message is never formatted beyond kMaxLineBytes bytes, whatever the
// size of its arguments: the rest is only counted. Short messages are
// formatted on the stack; a longer one is formatted again into a buffer of
// its size up to that limit.
template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) noexcept {
  if (!enabled(level, target)) return;
  try {
    const auto store = fmt::make_format_args(args...);
    const fmt::format_args erased(store);
    char small[512];
    const std::size_t total = fmt::vformat_to_n(small, sizeof small, fmt::string_view(f), erased).size;
    if (total <= sizeof small) return write_formatted(level, target, std::string_view(small, total), total);
    std::string text(std::min(total, kMaxLineBytes), '\0');
    fmt::vformat_to_n(text.data(), text.size(), fmt::string_view(f), erased);
    write_formatted(level, target, text, total);
  } catch (...) {
  }
}
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) noexcept { log(Level::Error, t, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) noexcept { log(Level::Warn, t, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) noexcept { log(Level::Info, t, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) noexcept { log(Level::Debug, t, f, std::forward<A>(a)...); }

// The time stamp of a log line: RFC 3339 in UTC, fraction only when not zero.
std::string log_timestamp(core::SysTime t);

// Formats one line without its line feed: "{time} {level:<5} {target}: {message}".
// Target and message may carry outside text (server names, page strings, file
// names, error texts): controls, line ends, C1 controls, U+2028/U+2029 and
// bytes that are not UTF-8 come out escaped (\n, \x1b, \u009b, \xff), so that
// every record is one line and the log is safe to print to a terminal.
// The line holds at most kMaxLineBytes bytes: a message that does not fit is
// cut after escaping, between two characters or escapes, and ends in
// "… [N bayt kesildi]", N counting the message bytes left out (`cut` more
// of them were left out before the message got here).
std::string format_line(core::SysTime t, Level level, std::string_view target, std::string_view message,
                        std::uint64_t cut = 0);

// The bytes a text takes in a line once escaped as format_line escapes it.
std::size_t escaped_size(std::string_view text) noexcept;

class FileLogger final : public Sink {
 public:
  using ClockFn = std::function<core::SysTime()>;

  FileLogger(std::filesystem::path dir, std::string base, std::uint64_t max_bytes, std::uint64_t keep,
             ClockFn clock = {});
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  bool log_enabled(Level level, std::string_view target) const override;
  void log_record(Level level, std::string_view target, std::string_view message) override;
  void log_cut_record(Level level, std::string_view target, std::string_view message, std::uint64_t cut) override;

  void open_log_file();
  std::filesystem::path log_file_path(std::uint64_t index) const;

  // Observers for tests.
  bool has_file() const;
  std::uint64_t size() const;

 private:
  void open_locked();
  void rotate_locked();

  const std::filesystem::path dir_;
  const std::string base_;
  const std::uint64_t max_bytes_;
  const std::uint64_t keep_;
  ClockFn clock_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The start-up sequence for the log: create the directory (errors ignored),
// build the logger ("desktop", 1 MiB, 3 files), install it at Info and route
// GLib records to it. Returns false when a logger was installed already.
bool install_file_logger(const std::filesystem::path& log_dir);

}  // namespace zelvane::log
