/*
 * Uploads local office files to the server and opens each one in the editor. queue_office_files
 * parks the paths when nobody is signed in, and otherwise starts office_import_task through
 * run_blocking with its own copy of the session. The task settles the target folder once, then
 * uploads the files one after another, records a link from each returned node to its local path
 * and navigates to the editor. Errors travel as TarselError values, and their message texts decide
 * which notification the user sees.
 */
#include "office/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "office/documents.hpp"
#include "windows/links.hpp"

namespace zelvane::office {

namespace {

using net::TarselError;
using net::TarselResult;


// Sends on the session's client and checks the status.
TarselResult<net::HttpResponse> send(const net::TarselSession& session, net::HttpRequest request) {
  // A session may carry no client; that is reported as a network error instead of dereferencing
  // null.
  if (!session.client) return std::unexpected(TarselError::network("no client"));
  auto sent = session.client->send_blocking(std::move(request));
  if (!sent) return std::unexpected(net::network_error(sent.error()));
  return net::check_status(std::move(*sent));
}

TarselResult<std::vector<nlohmann::ordered_json>> list_nodes(const net::TarselSession& session) {
  auto r = send(session, net::tarsel_request(session, "GET", "/api/v1/vaulto/nodes"));
  if (!r) return std::unexpected(r.error());
  return net::parse_items_body(r->body);
}

// The id of the first item with that name (and, when asked, of kind
// "folder"); a matching item whose id is not a text counts as found without
// an id.
std::optional<std::optional<std::string>> find_folder(const std::vector<nlohmann::ordered_json>& items,
                                                      std::string_view name, bool folders_only) {
  // Entries that are no object, or whose name is missing or no text, are skipped rather than
  // failing the whole search.
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const auto n = item.find("name");
    if (n == item.end() || !n->is_string() || !same_folder_name(n->get<std::string>(), name)) continue;
    const auto id = item.find("id");
    const bool has_id = id != item.end() && id->is_string();
    // In this mode an item without a text id is passed over, so any result is sure to hold an id
    // and the caller may dereference it twice.
    if (folders_only) {
      const auto kind = item.find("kind");
      if (kind == item.end() || !kind->is_string() || kind->get<std::string>() != "folder" || !has_id) continue;
    }
    // The outer optional is set and the inner one empty: found, but without an id. This differs
    // from the nullopt at the end, which means no match.
    if (!has_id) return std::optional<std::string>();
    return std::optional<std::string>(id->get<std::string>());
  }
  return std::nullopt;
}

// A descriptor closed with its owner.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Feeds the request body from the open file: exactly `size` bytes, in reads
// of at most 64 KiB. A file that yields fewer (it shrank meanwhile) aborts
// the transfer instead of sending a short document.
struct BodyReader {
  int fd;
  std::uint64_t left;
  bool short_read = false;
  std::string error;

  std::size_t read_some(char* buf, std::size_t len) {
    // Zero marks the end of the body. Bytes appended to the file after its size was taken are
    // therefore never sent.
    if (left == 0) return 0;
    // The smallest of the caller's buffer, the read limit and what is left. With 150,000 bytes
    // left and a large buffer, full reads take 65,536, 65,536 and 18,928 bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({len, kImportReadBytes, left}));
    ssize_t n;
    do {
      n = ::read(fd, buf, want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // Recorded before the throw, because import_office_file looks at these fields afterwards to
      // report the real cause instead of the aborted transfer.
      short_read = true;
      error = n < 0 ? core::errno_text(errno) : "file shorter than its size";
      throw std::runtime_error(error);  // the client aborts the upload
    }
    left -= static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
};

TarselResult<ImportedDocument> read_import_reply(std::string_view body) {
  auto value = core::json::parse(body);
  if (!value) return std::unexpected(TarselError::invalid(value.error().text()));
  std::string node_id;
  std::string editor_path;
  if (value->is_object()) {
    if (const auto node = value->find("node"); node != value->end() && node->is_object()) {
      if (const auto id = node->find("id"); id != node->end() && id->is_string()) node_id = id->get<std::string>();
    }
    if (const auto route = value->find("editor_path"); route != value->end() && route->is_string())
      editor_path = route->get<std::string>();
  }
  // Both parts are required: missing or wrongly typed fields leave the strings empty, and the
  // route must pass the check before it can reach navigate_main.
  if (node_id.empty() || !windows::is_safe_route_path(editor_path))
    return std::unexpected(TarselError::invalid("import response"));
  return ImportedDocument{std::move(node_id), std::move(editor_path)};
}

// The session the task was started with is still the signed-in one.
bool same_session(const std::optional<net::TarselSession>& now, const net::TarselSession& started) {
  // Signed out compares as false, and so does a new token on the same server.
  return now && now->server == started.server && now->token == started.token;
}

}  // namespace

bool same_folder_name(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the length, so unequal sizes cannot match. Bytes outside A
  // to Z must be identical: "Ofis" equals "OFIS", but "Ç" does not equal "ç".
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string import_request_path(const std::filesystem::path& path, std::string_view folder_id) {
  const std::string& text = path.native();
  std::string name;
  // "/tmp/rapor.docx" gives "rapor.docx"; a path ending in '/' or in a dot name gives nothing and
  // takes the fallback below. A name that is not valid UTF-8 is replaced as a whole, not repaired.
  if (!text.empty() && text.back() != '/') {
    const auto slash = text.rfind('/');
    name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name == "." || name == "..") name.clear();
  }
  if (name.empty() || !core::is_valid_utf8(name)) name = "dosya";
  return "/api/v1/office/import?name=" + core::form_urlencode(name) + "&parent_id=" + core::form_urlencode(folder_id) +
         "&source=desktop";
}

void queue_office_files(const OfficeEnv& env, std::vector<std::string> paths) {
  if (env.file_open_disabled || paths.empty()) return;
  auto session = env.session();
  if (!session) {
    env.park(std::move(paths));
    env.notify(std::string(core::translate(env.lang, "sign_in_first")), "");
    env.show_main_window();
    return;
  }
  // The task keeps only a pointer to env, so env must outlive it; the session and the paths are
  // moved into the task.
  const OfficeEnv* e = &env;
  (void)env.run_blocking([e, session = std::move(*session), paths = std::move(paths)] {
    office_import_task(*e, session, paths);
  });
}

TarselResult<std::string> resolve_office_folder(const OfficeEnv& env, const net::TarselSession& session) {
  // The order is the configured folder, then an existing folder with the translated name, then a
  // new one. Since the name is translated, another language looks for another folder.
  if (auto chosen = env.folder_id()) return *chosen;
  const std::string name(core::translate(env.lang, "opened_folder"));
  auto items = list_nodes(session);
  if (!items) return std::unexpected(items.error());
  if (auto found = find_folder(*items, name, true)) return **found;

  net::HttpRequest create = net::tarsel_request(session, "POST", "/api/v1/vaulto/folders");
  create.headers.emplace_back("Content-Type", "application/json");
  core::json::Value body = core::json::Value::object();
  body["name"] = name;
  create.body = core::json::dump_compact(body);
  auto created = send(session, std::move(create));
  if (created) {
    auto reply = core::json::parse(created->body);
    if (reply && reply->is_object()) {
      if (const auto id = reply->find("id"); id != reply->end() && id->is_string()) return id->get<std::string>();
    }
    return std::unexpected(TarselError::invalid("folder"));
  }
  // Only a conflict leads on to the second listing; every other failure ends here.
  if (created.error().kind != TarselError::Kind::Conflict) return std::unexpected(created.error());
  // Another import made it meanwhile: take it by name, whatever its kind.
  auto again = list_nodes(session);
  if (!again) return std::unexpected(again.error());
  if (auto found = find_folder(*again, name, false); found && *found) return **found;
  return std::unexpected(TarselError::conflict());
}

TarselResult<ImportedDocument> import_office_file(const net::TarselSession& session, std::string_view folder_id,
                                                  const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(TarselError::invalid(core::errno_text(errno)));
  // A cheap refusal by path before anything is opened. The texts "too-large" and "unsupported" are
  // compared in office_import_task to pick the notification, so change them in both places.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImportBytes) return std::unexpected(TarselError::invalid("too-large"));
  if (!is_office_document(path)) return std::unexpected(TarselError::invalid("unsupported"));

  // Opened without blocking, so a FIFO in the document's place cannot hold
  // the task; what is sent is what the open file says about itself.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return std::unexpected(TarselError::invalid(core::errno_text(errno)));
  // Size and type are taken again from the descriptor, because the path may have come to name
  // another file since the stat above.
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) return std::unexpected(TarselError::invalid(core::errno_text(errno)));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(TarselError::invalid("not a regular file"));
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  if (size > kMaxImportBytes) return std::unexpected(TarselError::invalid("too-large"));
  // Non-blocking mode was needed only for the open; the file is now known to be regular, so the
  // flag is cleared for the reads.
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);

  // Shared with the body callback, so its error can still be read after the request has been moved
  // away. It borrows the descriptor without owning it: file closes it on return, so the body must
  // be read within send.
  auto reader = std::make_shared<BodyReader>(BodyReader{file.fd, size, false, {}});
  net::HttpRequest request = net::tarsel_request(session, "POST", import_request_path(path, folder_id));
  request.headers.emplace_back("Content-Type", std::string(office_content_type(path)));
  request.body_size = size;
  request.body_source = [reader](char* buf, std::size_t len) { return reader->read_some(buf, len); };
  auto reply = send(session, std::move(request));
  // Checked before the reply, since a failed read also makes the transfer fail and would otherwise
  // show up as a network error.
  if (reader->short_read) return std::unexpected(TarselError::invalid(reader->error));
  if (!reply) return std::unexpected(reply.error());
  return read_import_reply(reply->body);
}

void office_import_task(const OfficeEnv& env, const net::TarselSession& session, const std::vector<std::string>& paths) {
  env.notify(std::string(core::translate(env.lang, "file_uploading")), "");
  // Without a folder no file can be placed, so this failure ends the whole batch, while a failed
  // file below only skips to the next one.
  auto folder = resolve_office_folder(env, session);
  if (!folder) {
    const std::string text = folder.error().text();
    log::warn(log::target::office, "klasör: {}", text);
    env.notify(std::string(core::translate(env.lang, "file_open_failed")), text);
    return;
  }
  for (const auto& p : paths) {
    const std::filesystem::path path(p);
    auto imported = import_office_file(session, *folder, path);
    if (!imported) {
      const TarselError& e = imported.error();
      log::warn(log::target::office, "içe aktarma: {}", e.text());
      std::string_view key = "file_open_failed";
      if (e.kind == TarselError::Kind::Invalid && e.message == "too-large") key = "file_too_large";
      if (e.kind == TarselError::Kind::Invalid && e.message == "unsupported") key = "file_unsupported";
      env.notify(std::string(core::translate(env.lang, key)), display_file_name(path));
      continue;
    }
    // Done before the session check, so an uploaded document keeps its link even if its editor is
    // not opened.
    if (env.links) {
      env.links->with([&](OfficeLinks& links) {
        remember_office_link(links, imported->node_id, path);
        save_office_links(links, env.links_file);
      });
    }
    log::info(log::target::office, "yerel dosya düzenleyicide açıldı");
    // After a sign-out or a switch to another account the route belongs to
    // an account the user no longer looks at.
    if (!same_session(env.session(), session)) {
      log::info(log::target::office, "oturum değişti, düzenleyici açılmadı");
      continue;
    }
    env.navigate_main(imported->editor_path);
  }
}

}  // namespace zelvane::office
