// fake-tarsel: the fake Tarsel server as a program, for end-to-end tests and
// for trying the client by hand. The first line it prints is its base URL;
// it serves until SIGINT or SIGTERM.
//
//   fake-tarsel [--port N] [--token T] [--demo-folder DIR]
//
// A demo account (u-demo) is signed in on the web page at "/", with the
// token T, or with a random one when none is given. The page is the demo's:
// its buttons drive the desktop client; DIR is the folder it offers to sync.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "fake_tarsel/fake_tarsel.hpp"

namespace {

constexpr const char* kUsage = "usage: fake-tarsel [--port N] [--token T] [--demo-folder DIR]\n";

// The shape the desktop accepts when the web page hands a token over.
bool token_shape_ok(std::string_view t) {
  if (t.size() < 20 || t.size() > 512) return false;
  for (const char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string random_token() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string t = "demo-";
  for (int i = 0; i < 32; ++i) t += kHex[rd() % 16];
  return t;
}

int usage_error(const std::string& text) {
  std::fprintf(stderr, "fake-tarsel: %s\n%s", text.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zelvane::fake::Options options;
  std::string token;
  std::string demo_folder;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((arg == "--port" || arg == "--token" || arg == "--demo-folder") && i + 1 >= argc)
      return usage_error(std::string(arg) + " needs a value");
    if (arg == "--port") {
      const std::string value = argv[++i];
      char* end = nullptr;
      errno = 0;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || port < 1 || port > 65535)
        return usage_error("--port wants a number from 1 to 65535, not \"" + value + "\"");
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--token") {
      token = argv[++i];
      if (!token_shape_ok(token)) return usage_error("--token wants 20 to 512 letters, digits, '-' or '_'");
    } else if (arg == "--demo-folder") {
      // The desktop keeps the pair under the folder's canonical path: the
      // page finds it in sync_status by that.
      const std::string value = argv[++i];
      std::error_code ec;
      if (!std::filesystem::is_directory(value, ec))
        return usage_error("--demo-folder wants an existing folder, not \"" + value + "\"");
      demo_folder = std::filesystem::canonical(value, ec).string();
      if (ec) return usage_error("--demo-folder: " + ec.message());
    } else {
      return usage_error("unknown argument \"" + std::string(arg) + "\"");
    }
  }
  if (token.empty()) token = random_token();

  // Block the stop signals before the server thread starts, so that it
  // inherits the mask and only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    zelvane::fake::FakeTarsel tarsel(options);
    tarsel.add_account({.id = "u-demo", .display_name = "Demo User", .org_name = "Demo"});
    tarsel.add_token(token, "u-demo");
    tarsel.sign_in_web(token);
    tarsel.enable_demo({.sync_folder = demo_folder, .say = [](const std::string& line) {
                          std::printf("%s\n", line.c_str());
                          std::fflush(stdout);
                        }});
    std::printf("%s\n", tarsel.base_url().c_str());
    std::printf("demo account u-demo (Demo User), signed in on the web page\n");
    if (!demo_folder.empty())
      std::printf("demo folder %s, offered for sync with the Vaulto folder Demo\n", demo_folder.c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-tarsel: %s\n", e.what());
    return 1;
  }
  return 0;
}
