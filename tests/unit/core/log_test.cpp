/*
 * Pins down the log's text and file behaviour: timestamps, escaping, the length limit, filtering,
 * rotation and the routing of GLib messages. Line tests call format_line directly, while file
 * tests give FileLogger a temporary directory and mostly a fixed clock, so sizes can be worked out
 * to the byte. Tests of the facade share one global logger, so they reset it, install a sink, set
 * the maximum level, log, and reset again before checking. The facade owns the sink after
 * set_logger, so whatever a test needs from the sink itself is read before that last reset.
 */
#include "core/log.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::string_view_literals;

core::SysTime at(sys_days d, nanoseconds since_midnight) { return core::SysTime(d) + since_midnight; }

// A file that can't be read gives a marker text, so the comparison fails with a visible reason
// instead of the test stopping on an empty optional.
std::string slurp(const fs::path& p) { return core::read_file(p).value_or("<missing>"); }

// The fraction has as many digits as it needs, up to nine: 500 ms gives ".5", 1 ns gives
// ".000000001", and a whole second has no point at all. The width of a line's prefix therefore
// depends on the time.
TEST(LogTimestamp, FractionOnlyWhenNonZeroWithoutTrailingZeros) {
  const sys_days d = 2026y / March / 4;
  const auto base = hours(9) + minutes(15) + seconds(2);
  EXPECT_EQ(log_timestamp(at(d, base)), "2026-03-04T09:15:02Z");
  EXPECT_EQ(log_timestamp(at(d, base + milliseconds(500))), "2026-03-04T09:15:02.5Z");
  EXPECT_EQ(log_timestamp(at(d, base + microseconds(123456))), "2026-03-04T09:15:02.123456Z");
  EXPECT_EQ(log_timestamp(at(d, base + nanoseconds(1))), "2026-03-04T09:15:02.000000001Z");
  EXPECT_EQ(log_timestamp(at(sys_days(1999y / December / 31), hours(23) + minutes(59) + seconds(59))),
            "1999-12-31T23:59:59Z");
}

TEST(LogLine, FormatPadsLevelToFive) {
  const auto t = at(2026y / March / 4, hours(9) + minutes(15) + seconds(2) + microseconds(123456));
  EXPECT_EQ(format_line(t, Level::Info, "zelvane::app", "başlatıldı: sürüm 1.1.12 linux"),
            "2026-03-04T09:15:02.123456Z INFO  zelvane::app: başlatıldı: sürüm 1.1.12 linux");
  // With six fraction digits the timestamp takes 27 bytes and the space after it one, so the level
  // starts at 28. WARN gets two spaces after it and ERROR one, which keeps the targets aligned.
  EXPECT_EQ(format_line(t, Level::Warn, "x", "m").substr(28), "WARN  x: m");
  EXPECT_EQ(format_line(t, Level::Error, "x", "m").substr(28), "ERROR x: m");
}

// "2026-03-04T09:00:00Z INFO  zelvane::sync: " is 42 bytes.
constexpr std::size_t kPrefixSync = 42;

// A line break in a message must not start a line that looks like a record of its own, and control
// characters must not reach a terminal that shows the file.
TEST(LogLine, OutsideTextIsEscapedOntoOneLine) {
  const auto t = at(2026y / March / 4, hours(9));
  struct Case { std::string_view in, out; };
  // The sv suffix keeps the bytes after the embedded NUL, where a plain literal would end.
  // Literals are split after \x9B because the "2" that follows would be read as another hex digit.
  const Case cases[] = {
      {"a\n2026-12-15T00:00:00Z ERROR zelvane::sync: FORGED-BY-SERVER",
       "a\\n2026-12-15T00:00:00Z ERROR zelvane::sync: FORGED-BY-SERVER"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"csi\xC2\x9B" "2J nel\xC2\x85", "csi\\u009b2J nel\\u0085"},
      {"cr\r tab\t nul\0 del\x7f"sv, "cr\\r tab\\t nul\\x00 del\\x7f"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      // Not UTF-8: a stray byte, an overlong form, a surrogate, a cut sequence.
      {"\xff \xC0\xAF \xED\xA0\x80 \xC3", "\\xff \\xc0\\xaf \\xed\\xa0\\x80 \\xc3"},
      // Stays as it is: Turkish text, NBSP (right after the C1 range), an
      // emoji, a backslash.
      {"eşitlenemeyen yol: İĞÜŞÖÇığüşöç\xC2\xA0\xF0\x9F\x93\x81 C:\\x",
       "eşitlenemeyen yol: İĞÜŞÖÇığüşöç\xC2\xA0\xF0\x9F\x93\x81 C:\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(t, Level::Info, "zelvane::sync", c.in).substr(kPrefixSync), c.out) << c.out;
    // What a record plans for its line is what the line then takes.
    EXPECT_EQ(escaped_size(c.in), c.out.size()) << c.out;
  }
  // A target (a GLib domain, say) is outside text too.
  EXPECT_EQ(format_line(t, Level::Warn, "Gtk\n", "m").substr(21), "WARN  Gtk\\n: m");
}

// Info passes when the target starts with "zelvane", in lower case, so
// "zelvane_desktop_lib::settings" counts as our own and "zelv" does not. Warn and Error pass from
// any target, even an empty one, while Debug and Trace are refused even for our own.
TEST(FileLoggerFilter, LevelsAndTargets) {
  test::TempDir tmp;
  FileLogger logger(tmp.path(), "desktop", 1048576, 3);
  struct Case { Level level; const char* target; bool passes; };
  const Case cases[] = {
      {Level::Info, "zelvane::sync", true},   {Level::Info, "zelvane_desktop_lib::settings", true},
      {Level::Info, "zelvane", true},          {Level::Info, "zelv", false},
      {Level::Info, "Gtk", false},             {Level::Info, "Zelvane::app", false},
      {Level::Warn, "Gtk", true},              {Level::Error, "", true},
      {Level::Debug, "zelvane::app", false},   {Level::Trace, "zelvane::app", false},
  };
  for (const auto& c : cases) EXPECT_EQ(logger.log_enabled(c.level, c.target), c.passes) << c.target;
}

// A whole second has no fraction in the timestamp, so the prefix has the same length in each
// record and the sizes below can be exact.
struct FixedClock {
  core::SysTime operator()() const { return at(2026y / March / 4, hours(9)); }
};
// "2026-03-04T09:00:00Z INFO  zelvane::app: " is 41 bytes.
constexpr std::size_t kPrefix = 41;

// The limit is inclusive: a record that fills the file to exactly 200 bytes is still appended, and
// the check is made before writing, so the record that would go over starts the new file.
TEST(FileLoggerRotation, ExactlyAtTheLimitAppendsOneMoreByteRotates) {
  test::TempDir tmp;
  const std::uint64_t limit = 200;
  FileLogger logger(tmp.path(), "desktop", limit, 3, FixedClock{});
  logger.open_log_file();
  const auto p0 = logger.log_file_path(0), p1 = logger.log_file_path(1), p2 = logger.log_file_path(2);
  EXPECT_EQ(p1.filename(), "desktop.1.log");
  ASSERT_TRUE(core::write_atomic(p1, "older\n", false));
  ASSERT_TRUE(core::write_atomic(p2, "oldest\n", false));

  // 41 bytes of prefix, 58 letters and the line feed make 100.
  logger.log_record(Level::Info, "zelvane::app", std::string(100 - kPrefix - 1, 'a'));  // 100 bytes with LF
  ASSERT_EQ(logger.size(), 100u);
  logger.log_record(Level::Info, "zelvane::app", std::string(100 - kPrefix - 1, 'b'));  // exactly 200
  EXPECT_EQ(logger.size(), 200u);
  EXPECT_EQ(slurp(p1), "older\n");
  logger.log_record(Level::Info, "zelvane::app", "c");  // over the limit: rotate first
  EXPECT_EQ(logger.size(), kPrefix + 2);
  // Rotation moves each file up by one: the full file becomes number 1 and "older" moves to 2,
  // replacing "oldest". With three files kept in all, number 3 never appears.
  EXPECT_EQ(slurp(p2), "older\n");
  EXPECT_EQ(slurp(p1).size(), 200u);
  EXPECT_EQ(slurp(p0).substr(kPrefix), "c\n");
  EXPECT_FALSE(fs::exists(logger.log_file_path(3)));
}

// An empty file isn't rotated, since that would gain no room. The record of 41 + 500 + 1 = 542
// bytes is written whole despite the limit of 100, and the next record then rotates it away.
TEST(FileLoggerRotation, OversizedRecordGoesWholeIntoAnEmptyFile) {
  test::TempDir tmp;
  FileLogger logger(tmp.path(), "desktop", 100, 3, FixedClock{});
  logger.open_log_file();
  logger.log_record(Level::Warn, "zelvane::app", std::string(500, 'x'));
  EXPECT_EQ(slurp(logger.log_file_path(0)).size(), kPrefix + 501);
  EXPECT_FALSE(fs::exists(logger.log_file_path(1)));
  logger.log_record(Level::Warn, "zelvane::app", "next");
  EXPECT_EQ(slurp(logger.log_file_path(1)).size(), kPrefix + 501);
}

TEST(FileLoggerRotation, ExistingFileIsAppendedAndCounted) {
  test::TempDir tmp;
  ASSERT_TRUE(core::write_atomic(tmp.path() / "desktop.log", std::string(150, 'o'), false));
  FileLogger logger(tmp.path(), "desktop", 200, 3, FixedClock{});
  logger.open_log_file();
  EXPECT_EQ(logger.size(), 150u);
  logger.log_record(Level::Info, "zelvane::app", "fits?");  // 150 + 47 = 197
  EXPECT_EQ(slurp(logger.log_file_path(0)).substr(0, 150), std::string(150, 'o'));
  // This one needs 41 + 2 + 1 = 44 bytes, and 197 + 44 is over 200. Had the 150 bytes from before
  // the opening not been counted, both records would fit.
  logger.log_record(Level::Info, "zelvane::app", "no");
  EXPECT_TRUE(fs::exists(logger.log_file_path(1)));
}

TEST(FileLoggerRecord, ForgedLineAndTerminalControlsStayInOneEscapedLine) {
  test::TempDir tmp;
  FileLogger logger(tmp.path(), "desktop", 1048576, 3, FixedClock{});
  logger.open_log_file();
  logger.log_record(Level::Info, "zelvane::sync",
                    "eşitlenemeyen yol: a\n2026-12-15T00:00:00Z ERROR zelvane::sync: FORGED-BY-SERVER\x1b[2J\xC2\x9B.");
  logger.log_record(Level::Info, "zelvane::app", "next");
  const std::string text = slurp(logger.log_file_path(0));
  // The size is counted after escaping; counting the raw message would make rotation come too
  // late.
  EXPECT_EQ(logger.size(), text.size());
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_EQ(first.substr(kPrefixSync),
            "eşitlenemeyen yol: a\\n2026-12-15T00:00:00Z ERROR zelvane::sync: FORGED-BY-SERVER\\x1b[2J\\u009b.");
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos);
  // The line feed after the first record is a real one, and a full timestamp follows it, so the
  // second record starts cleanly.
  EXPECT_EQ(text.substr(first.size() + 1, 20), "2026-03-04T09:00:00Z");
}

// "… [N bayt kesildi]" at the end of a line: N, or none.
std::optional<std::uint64_t> cut_count(std::string_view line) {
  constexpr std::string_view tail = " bayt kesildi]";
  if (!line.ends_with(tail)) return std::nullopt;
  // Searches from the end, as the message itself may hold the same marker earlier on.
  const auto open = line.rfind("… [");
  if (open == std::string_view::npos) return std::nullopt;
  // The ellipsis takes three bytes in UTF-8, so the digits start five bytes after it. In "abc… [7
  // bayt kesildi]" the marker opens at 3, the digits start at 8, and 23 - 14 - 3 - 5 leaves one
  // digit.
  return std::stoull(std::string(line.substr(open + 5, line.size() - tail.size() - open - 5)));
}

TEST(LogLine, RecordOfMegabytesIsCutAfterEscapingWithTheCount) {
  const auto t = at(2026y / March / 4, hours(9));
  // Ten bytes a round that become twenty once escaped, mixing widths of one to six bytes so that
  // the cut may fall near any of them.
  std::string mixed;
  while (mixed.size() < 3'000'000) mixed += "ş\x01€\xC2\x85" "a\xff";
  // Fills a line to the limit exactly. One more byte, as in the last case, forces a cut that must
  // also make room for the marker.
  const std::string fits(kMaxLineBytes - kPrefixSync, 'f');
  const std::string cases[] = {
      std::string(4'000'000, 'a'),
      [] {
        std::string s;
        for (int i = 0; i < 1'500'000; ++i) s += "\xC2\x85";  // U+0085, six bytes once escaped
        return s;
      }(),
      mixed,
      fits + "g",
  };
  for (const auto& message : cases) {
    const std::string line = format_line(t, Level::Info, "zelvane::sync", message);
    EXPECT_LE(line.size(), kMaxLineBytes);
    const auto n = cut_count(line);
    ASSERT_TRUE(n) << line.substr(0, 80);
    ASSERT_LT(*n, message.size());
    // What is kept is the start of the message escaped as a short record
    // would be: no character or escape is split, and the count is exact.
    const std::string kept = message.substr(0, message.size() - *n);
    // Formats the kept part by itself: if the count were off by a byte, or an escape were split,
    // this line would differ from the start of the cut one.
    const std::string whole = format_line(t, Level::Info, "zelvane::sync", kept);
    EXPECT_FALSE(cut_count(whole));
    EXPECT_EQ(line.substr(0, line.rfind("… [")), whole);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  // The limit is inclusive, and it leaves out the line feed, which format_line doesn't add.
  EXPECT_EQ(format_line(t, Level::Info, "zelvane::sync", fits).size(), kMaxLineBytes);
  // Bytes cut before the message got here are counted too.
  EXPECT_EQ(cut_count(format_line(t, Level::Info, "zelvane::sync", "abc", 7)), 7u);
}

TEST(FileLoggerRecord, RecordsOfMegabytesLeaveTheStartLineAndTheBound) {
  test::TempDir tmp;
  reset_for_tests();
  auto owned = std::make_unique<FileLogger>(tmp.path(), "desktop", 1048576, 3, FixedClock{});
  // Stays usable after the move below, because moving the unique_ptr doesn't move the logger it
  // points to.
  FileLogger& logger = *owned;
  logger.open_log_file();
  ASSERT_TRUE(set_logger(std::move(owned)));
  set_max_level(Level::Info);
  info(target::app, "başlatıldı: sürüm 1 linux");
  const std::string huge(5'000'000, '\x1b');
  // Calls the logger directly, past the facade, so that its own cut has to deal with the whole
  // message.
  for (int i = 0; i < 5; ++i) logger.log_record(Level::Warn, "zelvane::app", huge);
  // Through the facade the message is never formatted whole; a character
  // the formatting cut through goes with the count.
  const std::string wide = std::string(kMaxLineBytes, 'w') + huge;
  for (int i = 0; i < 5; ++i) warn(target::app, "bildirim: {}", wide);
  // Copied out before the reset, since the facade owns the logger by now and the reference must
  // not be used afterwards.
  const fs::path p0 = logger.log_file_path(0), p1 = logger.log_file_path(1);
  reset_for_tests();

  EXPECT_FALSE(fs::exists(p1));
  const std::string text = slurp(p0);
  EXPECT_LE(text.size(), 1048576u);
  EXPECT_TRUE(text.starts_with("2026-03-04T09:00:00Z INFO  zelvane::app: başlatıldı: sürüm 1 linux\n"));
  std::vector<std::string> lines;
  // Collects only lines that end in a line feed; a tail without one would be left out and show up
  // in the count below.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  // The start line, five direct records and five through the facade. All eleven fit in the first
  // file, so a burst of huge records can't push the start line out.
  ASSERT_EQ(lines.size(), 11u);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(cut_count(lines[i]));
    // Four bytes of escape for each byte kept.
    EXPECT_EQ(*cut_count(lines[i]) + (lines[i].find("… [") - kPrefix) / 4, huge.size());
  }
  for (int i = 6; i <= 10; ++i) {
    const std::string_view body = std::string_view(lines[i]).substr(kPrefix);
    ASSERT_TRUE(body.starts_with("bildirim: www")) << body.substr(0, 40);
    ASSERT_TRUE(cut_count(lines[i]));
    // Everything kept is plain ASCII, so one byte in the line is one byte of the message. The sum
    // only works out if the bytes dropped by the facade and those dropped later by the logger are
    // added together.
    EXPECT_EQ(*cut_count(lines[i]) + body.find("… ["), std::string("bildirim: ").size() + wide.size());
  }
}

// The directory's path names a regular file, so no log can be created in it. Logging must then do
// nothing rather than fail the caller, and the size stays 0 because nothing was written.
TEST(FileLoggerFailure, UnusableDirectoryDropsRecordsQuietly) {
  test::TempDir tmp;
  ASSERT_TRUE(core::write_atomic(tmp.path() / "notadir", "x", false));
  FileLogger logger(tmp.path() / "notadir", "desktop", 100, 3);
  logger.open_log_file();
  EXPECT_FALSE(logger.has_file());
  logger.log_record(Level::Error, "zelvane::app", "lost");
  EXPECT_EQ(logger.size(), 0u);
}

// Accepts every level, so a record missing from the output was dropped before it got here. The
// vector behind `out` belongs to the test and must outlive the sink.
struct CaptureSink : Sink {
  std::vector<std::tuple<Level, std::string, std::string>>* out;
  std::vector<std::uint64_t> cuts;
  explicit CaptureSink(decltype(out) o) : out(o) {}
  bool log_enabled(Level, std::string_view) const override { return true; }
  void log_record(Level l, std::string_view t, std::string_view m) override { out->emplace_back(l, t, m); }
  // Keeps the count apart from the message, which shows what the facade passes on before any
  // marker is added.
  void log_cut_record(Level l, std::string_view t, std::string_view m, std::uint64_t cut) override {
    out->emplace_back(l, t, m);
    cuts.push_back(cut);
  }
};

TEST(LogFacade, LongMessageIsFormattedOnlyToTheLimitOnACharacterBoundary) {
  std::vector<std::tuple<Level, std::string, std::string>> got;
  reset_for_tests();
  auto owned = std::make_unique<CaptureSink>(&got);
  CaptureSink& sink = *owned;
  ASSERT_TRUE(set_logger(std::move(owned)));
  set_max_level(Level::Info);
  // "ş" begins at the last byte the facade formats.
  warn(target::notify, "b: {}", std::string(kMaxLineBytes - 4, 'w') + "ş" + std::string(1'000'000, 'z'));
  // Three bytes of "b: " bring this to the limit exactly, so it arrives whole and adds nothing to
  // the cuts.
  warn(target::notify, "b: {}", std::string(kMaxLineBytes - 3, 'w'));
  // The list lives in the sink, so it is copied before the reset.
  const auto cuts = sink.cuts;
  reset_for_tests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<2>(got[0]), "b: " + std::string(kMaxLineBytes - 4, 'w'));
  // The text before "ş" is one byte short of the limit, so only half of the letter would fit. Both
  // of its bytes are dropped and counted with the million after it.
  EXPECT_EQ(cuts, std::vector<std::uint64_t>{2 + 1'000'000});
  EXPECT_EQ(std::get<2>(got[1]).size(), kMaxLineBytes);
}

// A second logger is refused and the first stays in place. GLib's warning, critical and message
// levels arrive as Warn, Error and Info, its debug messages are dropped, and a null domain becomes
// the target "glib".
TEST(LogFacade, MaxLevelInstallOnceAndGlibRouting) {
  std::vector<std::tuple<Level, std::string, std::string>> got;
  reset_for_tests();
  ASSERT_TRUE(set_logger(std::make_unique<CaptureSink>(&got)));
  EXPECT_FALSE(set_logger(std::make_unique<CaptureSink>(&got)));
  set_max_level(Level::Info);
  info(target::sync, "n={}", 3);
  debug(target::sync, "hidden");
  route_glib_logs();
  g_log("Gtk", G_LOG_LEVEL_WARNING, "careful %d", 7);
  g_log("GLib-GIO", G_LOG_LEVEL_CRITICAL, "bad");
  g_log(nullptr, G_LOG_LEVEL_MESSAGE, "plain");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "dropped");
  reset_for_tests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], std::make_tuple(Level::Info, std::string("zelvane::sync"), std::string("n=3")));
  EXPECT_EQ(got[1], std::make_tuple(Level::Warn, std::string("Gtk"), std::string("careful 7")));
  EXPECT_EQ(std::get<0>(got[2]), Level::Error);
  EXPECT_EQ(std::get<1>(got[3]), "glib");
  EXPECT_EQ(std::get<0>(got[3]), Level::Info);
}

}  // namespace
}  // namespace zelvane::log
