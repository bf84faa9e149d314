#pragma once
// A signed-in session against the fake Vaulto on 127.0.0.1, a scratch folder
// and a few helpers shared by the listing and transfer tests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_tarsel/fake_tarsel.hpp"
#include "net/http_client.hpp"
#include "net/tarsel.hpp"
#include "support/temp_dir.hpp"
#include "sync/remote/throttle.hpp"

namespace zelvane::sync::testing {

inline constexpr const char* kToken = "tok-vaulto-0123456789abcdef";

class VaultoTest : public ::testing::Test {
 protected:
  VaultoTest() {
    tarsel.add_account({.id = "u-1", .display_name = "Ada", .org_name = "Acme"});
    tarsel.add_token(kToken, "u-1");
    net::ClientSettings settings;
    settings.user_agent = "zt-sync-test";
    settings.proxy = std::string();  // direct, whatever the environment says
    auto client = net::make_http_client(std::move(settings));
    EXPECT_TRUE(client) << client.error();
    session = net::new_tarsel_session(tarsel.base_url(), kToken, *client);
  }

  fake::FakeVaulto& vaulto() { return tarsel.vaulto(); }
  fake::Server& server() { return tarsel.server(); }

  std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  // Nanoseconds since the Unix epoch, as the sync code measures file times
  // (the standard library's file clock counts from another epoch).
  static std::int64_t mtime_ns(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }

  std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path());
    return out;
  }

  fake::FakeTarsel tarsel;
  net::TarselSession session;
  test::TempDir dir;
};

// Records what a transfer reserved and slept instead of sleeping.
struct RecordingThrottle {
  std::vector<std::uint64_t> reserved;
  std::vector<std::chrono::nanoseconds> slept;
  std::chrono::nanoseconds wait{0};

  Throttle throttle() {
    return Throttle{[this](std::uint64_t n) {
                      reserved.push_back(n);
                      return wait;
                    },
                    [this](std::chrono::nanoseconds d) { slept.push_back(d); }};
  }
  std::uint64_t total() const {
    std::uint64_t t = 0;
    for (auto n : reserved) t += n;
    return t;
  }
};

}  // namespace zelvane::sync::testing
