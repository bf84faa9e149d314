#pragma once
// A stand-in for the desktop's default applications (the system browser, the
// file manager): a .desktop entry in <data_home>/applications whose Exec
// records its %u, made the default for the given types in
// <config_home>/mimeapps.list. A program started with those XDG directories
// then "opens" URLs through g_app_info_launch_default_for_uri into the
// record instead of a real browser.

#include <filesystem>
#include <string>
#include <vector>

namespace zelvane::test {

inline const std::vector<std::string> kBrowserTypes = {"x-scheme-handler/http", "x-scheme-handler/https"};

class DefaultHandler {
 public:
  DefaultHandler(const std::filesystem::path& data_home, const std::filesystem::path& config_home,
                 const std::vector<std::string>& types = kBrowserTypes);

  // Every URL handed over so far, in order.
  std::vector<std::string> opened() const;

 private:
  std::filesystem::path record_;
};

}  // namespace zelvane::test
