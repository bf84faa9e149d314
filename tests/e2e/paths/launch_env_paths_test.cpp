// What the program starts for the user gets the user's environment: every
// way the real program hands something to the desktop (a Tarsel page leaving
// for another site, a meeting link, the log folder from a page and from the
// tray) starts the desktop's program with the user's TMPDIR, never the run
// folder the program keeps for its web processes, so a temporary file that
// program makes outlives the program's trim of its folder and its quit.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"
#include "webshell/storage_bound.hpp"

namespace zelvane::launch_env_paths {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MiB;
using test::RealProgram;

std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(core::read_file(file).value_or(""));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Each way to the desktop, and what the desktop's program is handed.
struct Launch {
  const char* name;
  const char* script;  // run by the Tarsel page; empty: the tray's entry
  const char* opened;  // the start of what the program is handed
};

const Launch kLaunches[] = {
    {"page leaves for another site", "location.href = 'https://elsewhere.example/x';", "https://elsewhere.example/x"},
    {"page leaves for a meeting", "location.href = 'zoommtg://zoom.example/join?c=1';", "zoommtg://zoom.example/join"},
    {"log folder from the tray", "", "/"},
};

TEST(LaunchEnvPaths, WhatTheProgramStartsForTheUserKeepsItsTemporaryFilesThroughATrimAndAQuit) {
  fake::FakeTarsel tarsel;
  auto& server = tarsel.server();
  server.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  // The Tarsel page runs each step the test hands it.
  constexpr const char* kStepper = R"HTML(<script>
setInterval(function () {
  fetch('/step', {cache: 'no-store'}).then(function (r) { return r.text(); }).then(function (t) {
    if (t) {
      try { var r = (new Function(t))(); } catch (e) { new Image().src = '/report/threw?e=' + encodeURIComponent(String(e)); }
    }
  });
}, 200);
</script>)HTML";
  server.route("GET", "/activity", [kStepper](const fake::Request&) { return test::tarsel_page(kStepper); });
  auto step = std::make_shared<std::atomic<int>>(-1);
  server.route("GET", "/step", [step](const fake::Request&) {
    const int i = step->exchange(-1);
    std::string script;
    if (i >= 0 && i < static_cast<int>(std::size(kLaunches))) script = kLaunches[i].script;
    return fake::with_no_store(fake::Response::text(200, script));
  });

  fs::path apps;
  auto program = std::make_unique<RealProgram>(
      tarsel, test::ProgramSetup{.prepare = [&](const fs::path& home) {
        // The desktop's programs: each records what it was handed and its
        // TMPDIR, and leaves a temporary file there, as a browser or a file
        // manager does.
        apps = home / "data" / "applications";
        const auto script = apps / "zt-record-open";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "printf '%s\\n' \"$1\" >> '" << (apps / "zt-opened.txt").string() << "'\n"
                              << "printf '%s\\n' \"${TMPDIR-unset}\" >> '" << (apps / "tmpdirs.txt").string() << "'\n"
                              << "f=$(mktemp \"${TMPDIR:-/tmp}/launched.XXXXXX\") && echo kept > \"$f\" && "
                              << "printf '%s\\n' \"$f\" >> '" << (apps / "files.txt").string() << "'\n";
        ::chmod(script.c_str(), 0755);
        const std::string types = "x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/zoommtg;inode/directory;";
        std::ofstream(apps / "zt-record-open.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
            << " %u\nMimeType=" << types << "\nNoDisplay=true\n";
        std::ofstream mimeapps(home / "config" / "mimeapps.list");
        mimeapps << "[Default Applications]\n";
        for (const char* t : {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/zoommtg",
                              "inode/directory"})
          mimeapps << t << "=zt-record-open.desktop\n";
      }});
  const fs::path home = program->home();
  const fs::path user_tmp = home / "tmp";
  const fs::path web_tmp = home / "cache" / "zelvane-tarsel" / "web-tmp";
  ASSERT_TRUE(test::route_reached(tarsel, "/activity", 120s)) << program->diagnostics();

  for (std::size_t i = 0; i < std::size(kLaunches); ++i) {
    SCOPED_TRACE(kLaunches[i].name);
    const auto before = lines(apps / "files.txt").size();
    if (*kLaunches[i].script) {
      step->store(static_cast<int>(i));
    } else {
      ASSERT_TRUE(program->menu().click(test::label("logs")));
    }
    ASSERT_TRUE(test::eventually([&] { return lines(apps / "files.txt").size() > before; }, 60s))
        << program->diagnostics();
    const auto opened = lines(apps / "zt-opened.txt");
    ASSERT_FALSE(opened.empty());
    EXPECT_TRUE(opened.back().starts_with(kLaunches[i].opened)) << opened.back();
  }
  for (const auto& t : lines(apps / "tmpdirs.txt")) EXPECT_EQ(t, user_tmp.string());

  // The program's folder passes its bound and is trimmed. Pages no longer
  // reach it (frames of other origins, whose IndexedDB Blobs WebKit kept
  // there, are refused the store), so tiny files past its count stand in for
  // WebKit's own.
  const fs::path run = web_tmp / ("run-" + std::to_string(program->app().pid()));
  ASSERT_TRUE(fs::is_directory(run)) << run;
  for (std::uint64_t i = 0; i < webshell::kWebTempFiles + 512; ++i) std::ofstream(run / ("Blob-" + std::to_string(i))) << 'x';
  const auto files_in_run = [&] {
    std::uint64_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(run, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  EXPECT_TRUE(test::eventually([&] { return files_in_run() <= webshell::kWebTempFiles; }, 60s))
      << files_in_run() << " files in the run's temporary folder";
  // The program quits; the home it ran in stays until the end.
  program->app().signal(SIGTERM);
  ASSERT_TRUE(program->app().wait(30s).has_value());

  const auto files = lines(apps / "files.txt");
  EXPECT_EQ(files.size(), std::size(kLaunches));
  for (const auto& f : files) {
    EXPECT_EQ(fs::path(f).parent_path(), user_tmp);
    EXPECT_TRUE(fs::exists(f)) << f << " was removed by the program";
  }
}

}  // namespace
}  // namespace zelvane::launch_env_paths
