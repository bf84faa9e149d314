/*
 * Writes a configuration into a temporary directory, runs tinyproxy on it as a child process and
 * waits for its port to accept.
 */
#include "support/tinyproxy.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "core/files.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace zelvane::test {

namespace {
constexpr const char* kProgram = "/usr/bin/tinyproxy";
}

bool Tinyproxy::installed() { return ::access(kProgram, X_OK) == 0; }

Tinyproxy::Tinyproxy() : port_(free_port()) {
  const auto conf = dir_.path() / "tinyproxy.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child reads it.
  std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                      << "LogLevel Info\nMaxClients 20\nDisableViaHeader No\nLogFile \""
                      << (dir_.path() / "log").string() << "\"\n";
  child_ = std::make_unique<Child>(kProgram, std::vector<std::string>{"-d", "-c", conf.string()},
                                   std::map<std::string, std::optional<std::string>>{});
  if (!eventually([&] { return port_accepts(port_); }, std::chrono::seconds(10)))
    throw std::runtime_error("tinyproxy did not start: " + child_->output());
}

// Defined here, where Child is complete. child_ is destroyed before dir_, which holds its
// configuration and log.
Tinyproxy::~Tinyproxy() = default;

std::string Tinyproxy::log() const { return core::read_file(dir_.path() / "log").value_or(""); }

}  // namespace zelvane::test
