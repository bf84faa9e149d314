/*
 * Writes a shell script, a desktop entry that runs it and a mimeapps.list naming that entry as the
 * default, so that an opened URL becomes one line in a text file, which opened() reads back.
 */
#include "support/default_handler.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/files.hpp"

namespace zelvane::test {

DefaultHandler::DefaultHandler(const std::filesystem::path& data_home, const std::filesystem::path& config_home,
                               const std::vector<std::string>& types) {
  const auto apps = data_home / "applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(config_home);
  record_ = apps / "zt-opened.txt";
  const auto script = apps / "zt-record-open";
  // One line per launch; a script keeps the Exec line free of quoting rules.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\n";
  ::chmod(script.c_str(), 0755);
  std::string mime, defaults = "[Default Applications]\n";
  for (const auto& t : types) {
    // A type "a/b" adds "a/b;" to the MimeType list and its own line "a/b=zt-record-open.desktop"
    // to the defaults.
    mime += t + ";";
    defaults += t + "=zt-record-open.desktop\n";
  }
  std::ofstream(apps / "zt-record-open.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string() << " %u\nMimeType=" << mime
      << "\nNoDisplay=true\n";
  std::ofstream(config_home / "mimeapps.list") << defaults;
  if (!std::filesystem::exists(apps / "zt-record-open.desktop")) throw std::runtime_error("handler not written");
}

std::vector<std::string> DefaultHandler::opened() const {
  std::vector<std::string> out;
  // The script creates the record on its first launch, so a file that cannot be read counts as no
  // launches and gives an empty list.
  std::istringstream in(core::read_file(record_).value_or(""));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace zelvane::test
