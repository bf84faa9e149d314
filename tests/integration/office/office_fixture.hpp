/*
 * Wires an OfficeEnv to closures over the fixture's own fields. A test sets the inputs (current,
 * folder_id, main_url, dialog_answer, choose, drop_dialog), passes env to the code it exercises,
 * then reads the recorded vectors and counters. The closures capture the fixture itself, so env
 * must not be called once the fixture is gone. They take mu around their access to the records,
 * and a test that reads while calls may still arrive has to go through locked as well.
 */
#pragma once
// A signed-in session against the fake Tarsel, a scratch folder, and the rest
// of the program as stand-ins that record what the office code asks of it:
// notices, routes, parked documents and the save dialog's request (answered
// at once with a chosen answer). Long work runs on the calling thread.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "fake_tarsel/fake_tarsel.hpp"
#include "net/http_client.hpp"
#include "net/tarsel.hpp"
#include "office/office_env.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::office::testing {

inline constexpr const char* kToken = "tok-office-0123456789abcdef";

using Notice = std::pair<std::string, std::string>;

class OfficeTest : public ::testing::Test {
 protected:
  OfficeTest() {
    tarsel.add_account({.id = "u-1", .display_name = "Ada", .org_name = "Acme"});
    tarsel.add_token(kToken, "u-1");
    net::ClientSettings settings;
    settings.user_agent = "zt-office-test";
    settings.proxy = std::string();  // direct, whatever the environment says
    auto client = net::make_http_client(std::move(settings));
    EXPECT_TRUE(client) << client.error();
    session = net::new_tarsel_session(tarsel.base_url(), kToken, *client);
    current = session;

    env.lang = core::Lang::En;
    // Read at call time, so a test can replace or reset current between two calls without
    // rebuilding env.
    env.session = [this] { return locked([&] { return current; }); };
    env.folder_id = [this] { return locked([&] { return folder_id; }); };
    env.notify = [this](const std::string& title, const std::string& body) {
      locked([&] { notices.emplace_back(title, body); });
    };
    env.show_main_window = [this] { locked([&] { ++shown; }); };
    env.navigate_main = [this](const std::string& route) { locked([&] { routes.push_back(route); }); };
    env.main_window_url = [this] { return locked([&] { return main_url; }); };
    env.park = [this](std::vector<std::string> paths) {
      locked([&] { parked.insert(parked.end(), paths.begin(), paths.end()); });
    };
    env.run_blocking = [this](std::function<void()> job) {
      // The lock covers just the counter. Held across job() it would deadlock as soon as the job
      // called notify or another closure, since mu is not recursive.
      locked([&] { ++tasks; });
      job();
      return true;
    };
    env.save_dialog = [this](SaveDialogRequest request, std::function<void(SaveAnswer)> done) {
      locked([&] { dialogs.push_back(request); });
      if (drop_dialog) return;  // goes away without an answer
      done(choose ? choose(request) : dialog_answer);
    };
    env.links = &links;
    // Sets the path alone; neither the data folder nor the file exists yet.
    env.links_file = dir.path() / "data" / "office-links.json";
  }

  // Returns f's result by value, so a copy leaves the lock and not a reference to guarded state. f
  // must not call locked or an env closure again.
  template <class F>
  std::invoke_result_t<F> locked(F f) {
    std::lock_guard lock(mu);
    return f();
  }

  std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
    const auto path = dir.path() / name;
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the path is returned. Parent folders are not created.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  // The order is whatever the directory iteration gives; sort before comparing several names.
  std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path());
    return out;
  }

  fake::FakeTarsel tarsel;
  net::TarselSession session;
  test::TempDir dir;
  shell::Locked<OfficeLinks> links;
  OfficeEnv env;

  std::mutex mu;
  std::optional<net::TarselSession> current;
  std::optional<std::string> folder_id;
  std::optional<std::string> main_url;
  std::vector<Notice> notices;
  std::vector<std::string> routes;
  std::vector<std::string> parked;
  std::vector<SaveDialogRequest> dialogs;
  SaveAnswer dialog_answer = std::optional<std::string>();
  std::function<SaveAnswer(const SaveDialogRequest&)> choose;  // else dialog_answer
  bool drop_dialog = false;
  int shown = 0;
  int tasks = 0;
};

}  // namespace zelvane::office::testing
