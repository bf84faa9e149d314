#pragma once
// The program's real file log (desktop.log, 1 MiB, three files) installed as
// the process log for one test, with the run's start line written first, for
// checking what a flood of records leaves in the files.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/log.hpp"

namespace zelvane::test {

class InstalledFileLog {
 public:
  static constexpr std::string_view kStartLine = "zelvane::app: başlatıldı: sürüm 1.1.12 linux";

  explicit InstalledFileLog(const std::filesystem::path& dir) : dir_(dir) {
    log::reset_for_tests();
    std::filesystem::create_directories(dir);
    auto logger = std::make_unique<log::FileLogger>(dir, "desktop", 1048576, 3);
    logger->open_log_file();
    EXPECT_TRUE(log::set_logger(std::move(logger)));
    log::set_max_level(log::Level::Info);
    log::info(log::target::app, "başlatıldı: sürüm {} {}", "1.1.12", "linux");
  }
  ~InstalledFileLog() { log::reset_for_tests(); }
  InstalledFileLog(const InstalledFileLog&) = delete;
  InstalledFileLog& operator=(const InstalledFileLog&) = delete;

  std::filesystem::path file(int index) const {
    return dir_ / (index == 0 ? std::string("desktop.log") : "desktop." + std::to_string(index) + ".log");
  }

  // Every line of the three files, the oldest first.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (int i = 2; i >= 0; --i) {
      std::istringstream in(core::read_file(file(i)).value_or(""));
      for (std::string l; std::getline(in, l);) out.push_back(l);
    }
    return out;
  }

  // The start line is still in the log, and no file went past the limit.
  void expect_history_and_bound() const {
    const auto all = lines();
    ASSERT_FALSE(all.empty());
    EXPECT_NE(all.front().find(kStartLine), std::string::npos) << all.front().substr(0, 200);
    std::uint64_t total = 0;
    for (int i = 0; i < 3; ++i) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(file(i), ec);
      if (ec) continue;
      EXPECT_LE(size, 1048576u) << file(i);
      total += size;
    }
    EXPECT_FALSE(std::filesystem::exists(file(3)));
    EXPECT_LE(total, 3u * 1048576u);
  }

  // Lines that contain `part`.
  std::vector<std::string> lines_with(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) out.push_back(std::move(l));
    return out;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace zelvane::test
