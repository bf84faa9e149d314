#pragma once
// Installs a sink that keeps every record of the process log for the life of
// the object, for checking the exact lines a component writes. The process
// log lets through records up to max_level (Info is what the program itself
// writes; Debug lets everything through).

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
  explicit LogCapture(log::Level max_level = log::Level::Debug) {
    log::reset_for_tests();
    log::set_logger(std::make_unique<Sink>(this));
    log::set_max_level(max_level);
  }
  ~LogCapture() { log::reset_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  class Sink final : public log::Sink {
   public:
    explicit Sink(LogCapture* owner) : owner_(owner) {}
    bool log_enabled(log::Level, std::string_view) const override { return true; }
    void log_record(log::Level level, std::string_view target, std::string_view message) override {
      std::lock_guard lock(owner_->mu_);
      owner_->records_.push_back({level, std::string(target), std::string(message)});
    }

   private:
    LogCapture* owner_;
  };
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace zelvane::test
