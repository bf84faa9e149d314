/*
 * Turns the command line into the hidden flag and the list of documents to open at start. Each
 * argument is first read as a path or file link, then has to be a regular file, an office document
 * and new to the list; one that fails is passed over without an error. Duplicates are found by
 * comparing the text of the paths, not the files on disk.
 */
#include "shell/start_args.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "core/office_files.hpp"
#include "core/url.hpp"

namespace zelvane::shell {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

// "/a//b/./c/" becomes absolute with a, b and c, and so equals "/a/b/c". ".." stays an ordinary
// part and links are not followed.
Components components(std::string_view p) {
  Components c;
  c.absolute = !p.empty() && p.front() == '/';
  std::size_t i = 0;
  while (i <= p.size()) {
    // Without a further slash, find gives npos and min cuts it to the end; i then passes the size
    // and the loop stops.
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view part = p.substr(i, j - i);
    // A leading "." is kept ("./a" names the same file as "a", but that is
    // the rule's own choice: only later "." components are dropped).
    if (!part.empty() && !(part == "." && !c.parts.empty())) c.parts.push_back(part);
    i = j + 1;
  }
  return c;
}

std::optional<std::string> candidate(const std::string& arg) {
  if (arg.size() >= 7 && starts_with(arg, "file://")) {
    auto url = core::parse_url(arg);
    if (!url) return std::nullopt;
    auto path = core::path_from_file_url(*url);
    if (!path) return std::nullopt;
    return path->string();
  }
  // Options and other links are no documents. A file whose name begins with a dash can still be
  // given as "./-x.docx".
  if (starts_with(arg, "-") || arg.find("://") != std::string::npos || starts_with(arg, "mailto:")) {
    return std::nullopt;
  }
  return arg;
}

bool regular_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a document counts, while a folder or a missing file
  // does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool hidden_flag(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == kHiddenFlag; });
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::vector<std::string> document_args(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  // Starts at 1 because the first argument is the program itself. The limit counts kept files
  // only, so rejected arguments and duplicates use up no place.
  for (std::size_t i = 1; i < args.size() && kept.size() < MAX_START_FILES; ++i) {
    auto path = candidate(args[i]);
    if (!path || !regular_file(*path) || !core::is_office_document(*path)) continue;
    const bool dup = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return same_path(k, *path); });
    if (!dup) kept.push_back(std::move(*path));
  }
  return kept;
}

StartArgs start_args(const std::vector<std::string>& args) {
  StartArgs out;
  out.hidden = hidden_flag(args);
  out.files = document_args(args);
  return out;
}

}  // namespace zelvane::shell
