/*
 * Lets a test compare what the code under it logs through the global facade. Construction swaps
 * the installed logger for one that copies records into this object, and destruction resets the
 * facade. One mutex guards both the writing sink and the reading test.
 */
#pragma once
// Installs a sink that keeps every record for the life of the object.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace zelvane::test {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    // Goes first because set_logger refuses a logger while another one is installed.
    log::reset_for_tests();
    log::set_logger(std::make_unique<Sink>(this));
    log::set_max_level(log::Level::Info);
  }
  ~LogCapture() { log::reset_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  struct Sink : log::Sink {
    LogCapture* owner;
    explicit Sink(LogCapture* o) : owner(o) {}
    bool log_enabled(log::Level, std::string_view) const override { return true; }
    void log_record(log::Level l, std::string_view t, std::string_view m) override {
      std::lock_guard lock(owner->mu_);
      owner->records_.push_back({l, std::string(t), std::string(m)});
    }
  };
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace zelvane::test
