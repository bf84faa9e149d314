/*
 * Copies a document from the server to a path the user picks. The id comes from the caller or from
 * the main window's address; the node's name and any earlier link then shape the save dialog, and
 * the chosen path receives the download through a temporary file and a rename. The calling thread
 * sleeps while the dialog is open and is woken through a shared one-answer slot. The links table
 * is locked only briefly, once to look up the old path and once to record the new one.
 */
#include "office/local_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "office/documents.hpp"
#include "vaulto/node_id.hpp"
#include "vaulto/stream_get.hpp"

namespace zelvane::office {

namespace {

using net::TarselError;
using net::TarselResult;


struct NodeName {
  std::string name;
};
[[maybe_unused]] auto json_fields(core::json::For<NodeName>) {
  using namespace core::json;
  return std::tuple{required("name", &NodeName::name)};
}

bool uuid_shaped(std::string_view id) {
  if (id.size() != 36) return false;
  for (const char c : id) {
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Transport failure, bad status and unreadable body are told apart in that order, so the body of a
// refused request is never parsed as a node.
TarselResult<std::string> node_name(const net::TarselSession& session, std::string_view id) {
  if (!session.client) return std::unexpected(TarselError::network("no client"));
  auto sent = session.client->send_blocking(net::tarsel_request(session, "GET", vaulto::node_path(id)));
  if (!sent) return std::unexpected(net::network_error(sent.error()));
  auto checked = net::check_status(std::move(*sent));
  if (!checked) return std::unexpected(checked.error());
  auto record = core::json::read<NodeName>(checked->body);
  if (!record) return std::unexpected(TarselError::invalid(record.error().text()));
  return record->name;
}

// One answer handed from the dialog's thread to the waiting one; dropped
// unanswered it answers "channel closed".
class OneShot {
 public:
  // The first answer wins. Sender's destructor also calls this after a normal answer, and that
  // late "channel closed" must not replace the real one.
  void put(SaveAnswer answer) {
    std::lock_guard lock(mu_);
    if (answer_) return;
    answer_ = std::move(answer);
    cv_.notify_all();
  }
  SaveAnswer take() {
    std::unique_lock lock(mu_);
    // The predicate covers an answer that was put before the wait began, whose notification nobody
    // heard.
    cv_.wait(lock, [&] { return answer_.has_value(); });
    return std::move(*answer_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SaveAnswer> answer_;
};

// Turns the loss of the dialog's callback into an answer: when the last owner lets go without
// having answered, the waiting thread is released instead of sleeping forever.
struct Sender {
  std::shared_ptr<OneShot> slot;
  ~Sender() {
    if (slot) slot->put(core::fail("channel closed"));
  }
};

// Must not run on the main thread: the dialog is shown there, and this call blocks until it
// answers.
SaveAnswer ask_where(const OfficeEnv& env, SaveDialogRequest request) {
  auto slot = std::make_shared<OneShot>();
  {
    // The inner scope drops this function's own reference before the wait. Kept alive, it would
    // stop the destructor from running and an abandoned dialog would never release take(). Copies
    // of the callback share one Sender, so only the loss of the last copy counts as closed.
    auto sender = std::make_shared<Sender>();
    sender->slot = slot;
    env.save_dialog(std::move(request), [sender](SaveAnswer answer) { sender->slot->put(std::move(answer)); });
  }
  return slot->take();
}

// The temporary file being written, removed unless it was renamed.
struct PartFile {
  std::filesystem::path path;
  int fd = -1;
  bool keep = false;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !keep) ::unlink(path.c_str());
  }
};

// Together with the process id this gives concurrent copies different names, whichever thread or
// process they run in.
std::atomic<unsigned> part_counter{0};

// Creates a fresh temporary file in folder; an existing name (a concurrent
// copy's, or anything planted there) is never opened, a link never followed.
int create_part(const std::filesystem::path& folder, PartFile& part) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto candidate =
        folder / fmt::format("{}{}-{}.part", kPartPrefix, static_cast<long>(::getpid()), part_counter.fetch_add(1));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      part.path = candidate;
      part.fd = fd;
      return 0;
    }
    // Only a taken name is worth another try, which uses the next counter value; a missing folder
    // or a denied permission would fail the same way under any name.
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // namespace

std::optional<std::string> document_id_from_url(std::string_view url) {
  auto parsed = core::parse_url(url);
  if (!parsed) return std::nullopt;
  // Empty segments are dropped, so "/docs//{id}/" still counts as two segments and matches, while
  // "/docs/{id}/edit" counts as three, does not start with "office" and yields none.
  std::vector<std::string> segments;
  std::string_view path = parsed->path;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) segments.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::optional<std::string> id;
  if (segments.size() == 2 && (segments[0] == "docs" || segments[0] == "sheets" || segments[0] == "slides"))
    id = segments[1];
  else if (segments.size() == 3 && segments[0] == "office")
    id = segments[2];
  if (!id || !uuid_shaped(*id)) return std::nullopt;
  return id;
}

net::TarselResult<void> download_node_content(const net::TarselSession& session, std::string_view node_id,
                                              const std::filesystem::path& dest) {
  if (!session.client) return std::unexpected(TarselError::network("no client"));
  const std::filesystem::path folder = dest.parent_path();
  PartFile part;
  std::optional<TarselError> file_error;
  // The file is made when the first byte of a good answer arrives: a refused
  // request leaves nothing behind.
  auto open_part = [&]() -> bool {
    // Runs for each chunk and once more after the stream; only the first call creates the file.
    if (part.fd >= 0) return true;
    if (folder.empty() || !dest.has_filename()) {
      file_error = TarselError::invalid("dest");
      return false;
    }
    if (const int err = create_part(folder, part); err != 0) {
      file_error = TarselError::invalid(core::errno_text(err));
      return false;
    }
    return true;
  };
  auto sink = [&](std::string_view chunk) {
    if (!open_part()) return false;
    if (const int err = core::FileOps{}.write_all(part.fd, chunk); err != 0) {
      file_error = TarselError::invalid(core::errno_text(err));
      return false;
    }
    return true;
  };
  const net::HttpRequest request = net::tarsel_request(session, "GET", vaulto::node_path(node_id, "/content"));
  auto got = vaulto::stream_get(request, session.client->settings(), sink);
  // Checked before the stream's own result: a sink that returned false because of the disk also
  // cuts the transfer short, and the disk's reason is the one to report.
  if (file_error) return std::unexpected(*file_error);
  if (!got) return std::unexpected(net::network_error(got.error()));
  if (auto checked = net::check_status(std::move(*got)); !checked) return std::unexpected(checked.error());
  if (!open_part()) return std::unexpected(*file_error);  // an empty document
  // The data must reach the disk before the rename, or a crash could leave the destination's name
  // on incomplete content.
  if (::fsync(part.fd) != 0) return std::unexpected(TarselError::invalid(core::errno_text(errno)));
  const int fd = part.fd;
  // Cleared before closing so that PartFile does not close the number again; another thread may
  // have been given it meanwhile.
  part.fd = -1;
  if (::close(fd) != 0) return std::unexpected(TarselError::invalid(core::errno_text(errno)));
  if (::rename(part.path.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    part.keep = true;  // the complete copy stays for the user to rescue
    return std::unexpected(TarselError::invalid(core::errno_text(err)));
  }
  // After the rename the temporary name no longer belongs to this copy, so the destructor must not
  // unlink it.
  part.keep = true;
  return {};
}

core::Result<std::optional<std::string>> save_local_copy_of_node(const OfficeEnv& env,
                                                                 const std::optional<std::string>& node_id) {
  auto session = env.session();
  if (!session) return core::fail("not-linked");
  std::string id;
  if (node_id) {
    if (!vaulto::check_node_id(*node_id)) return core::fail("invalid");
    id = *node_id;
  } else {
    auto url = env.main_window_url();
    auto found = url ? document_id_from_url(*url) : std::nullopt;
    if (!found) return core::fail("no-document");
    id = *found;
  }

  // Asked before the dialog opens, so an unreachable server or a refused node fails before the
  // user has chosen a place.
  auto name = node_name(*session, id);
  if (!name) return core::fail(name.error().text());

  std::optional<std::string> linked;
  // The lookup returns its own copy of the path, so the table is not locked while the dialog and
  // the download run.
  if (env.links) linked = env.links->with([&](const OfficeLinks& links) { return linked_path(links, id); });

  SaveDialogRequest request;
  request.name = proposed_file_name(*name);
  if (linked) {
    // A document last saved as "/srv/docs/plan.docx" opens the dialog in "/srv/docs" and proposes
    // that file's name instead of the node's. A link without a parent folder leaves the dialog
    // with no starting folder.
    const std::filesystem::path previous(*linked);
    request.downloads = false;
    if (previous.has_parent_path()) request.folder = previous.parent_path();
    if (std::string file = display_file_name(previous); !file.empty()) request.name = std::move(file);
  }
  auto chosen = ask_where(env, std::move(request));
  if (!chosen) return std::unexpected(chosen.error());
  // Cancelling is a success without a path; nothing is downloaded and the earlier link stays.
  if (!*chosen) return std::optional<std::string>();
  const std::filesystem::path dest(**chosen);

  if (auto st = download_node_content(*session, id, dest); !st) return core::fail(st.error().text());

  if (env.links) {
    // Reached only after a finished copy, so a failed download never changes the link.
    env.links->with([&](OfficeLinks& links) {
      remember_office_link(links, id, dest);
      save_office_links(links, env.links_file);
    });
  }
  env.notify(std::string(core::translate(env.lang, "saved_local")), display_file_name(dest));
  return std::optional<std::string>(core::utf8_replace_invalid(dest.native()));
}

}  // namespace zelvane::office
