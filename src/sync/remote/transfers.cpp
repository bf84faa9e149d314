#include "sync/remote/transfers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/free_space.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "vaulto/node_id.hpp"
#include "sync/pair/identity.hpp"
#include "sync/remote/own_names.hpp"
#include "sync/remote/request.hpp"
#include "vaulto/stream_get.hpp"

namespace zelvane::sync {

namespace {

using net::TarselError;
using net::TarselResult;

constexpr std::uint64_t kSpaceCheckEvery = std::uint64_t{4} << 20;

TarselError io_error(int err, std::string_view what) {
  return TarselError::invalid(core::Error::from_errno(err, what).text());
}

TarselResult<RNode> read_node(const net::HttpResponse& response, std::string sha256) {
  auto resp = core::json::read<NodeResp>(response.body);
  if (!resp) return std::unexpected(TarselError::invalid(std::string(kUndecodable)));
  return rnode_from_resp(std::move(*resp), std::move(sha256));
}

std::string json_text(const core::json::Value& v) { return core::json::dump_compact(v); }

bool visible_ascii(std::string_view s, bool allow_tab) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x21 || u > 0x7e) && !(allow_tab && c == '\t')) return false;
  }
  return true;
}

std::string random_suffix() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("{:016x}", gen());
}

int write_all(int fd, std::string_view bytes) { return core::real_file_ops().write_all(fd, bytes); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release_close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reads until len bytes or the end of the file.
std::expected<std::size_t, int> fill(const OpenFile& file, char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    const auto n = read_some(file, buf + got, len - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// The upload's source, opened through the pair's root.
TarselResult<OpenFile> open_source(const UploadRequest& req) {
  if (req.root == nullptr) return std::unexpected(TarselError::invalid("upload"));
  auto file = req.root->open_file(req.disk_path);
  if (!file) return std::unexpected(TarselError::invalid(file.error().text()));
  return std::move(*file);
}

// A name of the client's own is never given to the server (own_names.hpp):
// refused as a clash, which every caller already takes as "not now" and
// leaves the item where it is.
TarselResult<void> refuse_own_name(std::string_view name) {
  if (is_client_own_name(name)) return std::unexpected(TarselError::conflict());
  return {};
}

TarselError source_changed() { return TarselError::invalid(std::string(kSourceChanged)); }

bool has_identity(const UploadRequest& req, const ItemStat& st) {
  return st.regular && st.size == req.size && st.mtime == req.mtime_ns && (req.ino == 0 || st.ino == req.ino) &&
         (req.birth == 0 || st.birth == 0 || st.birth == req.birth);
}

// Right after the open: the file the path named then has the identity the
// hash was taken with.
TarselResult<void> check_opened(const UploadRequest& req, const OpenFile& file) {
  if (!has_identity(req, file.opened())) return std::unexpected(source_changed());
  return {};
}

// The file at the path is still the open one, with the identity the hash was
// taken with. One look covers both: a new file saved over the path is
// another inode, and the path's look at the open file's own inode sees a
// rewrite in place as the open file does.
TarselResult<void> check_source(const UploadRequest& req, const OpenFile& file) {
  const auto at_path = file.look_at_path();
  if (!at_path || !at_path->same_file || !has_identity(req, at_path->item)) return std::unexpected(source_changed());
  return {};
}

// Reads straight into the body, never more than one byte past the size the
// walk saw: a file that has not grown ends in one read, and a byte past that
// size means the file grew or was replaced since (it is not the hashed
// version), so nothing more is read or held and the upload waits for a
// later round.
TarselResult<std::string> read_all(const UploadRequest& req, const OpenFile& file) {
  std::string bytes(static_cast<std::size_t>(req.size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    const auto got = read_some(file, bytes.data() + have, bytes.size() - have);
    if (!got) return std::unexpected(io_error(got.error(), req.disk_path));
    have += *got;
    if (have > req.size) return std::unexpected(source_changed());
    // Short of the size: the end, or a read cut short; only the end (0) or
    // the size the identity promises stops here, and the check after the
    // read stands behind that size.
    if (*got == 0 || have == req.size) break;
  }
  bytes.resize(have);
  return bytes;
}

TarselResult<std::string> read_source(const UploadRequest& req) {
  auto file = open_source(req);
  if (!file) return std::unexpected(file.error());
  if (auto ok = check_opened(req, *file); !ok) return std::unexpected(ok.error());
  auto bytes = read_all(req, *file);
  if (!bytes) return bytes;
  // Every byte read: they are the hashed version only if the file kept its
  // identity throughout.
  if (auto ok = check_source(req, *file); !ok) return std::unexpected(ok.error());
  return bytes;
}

TarselResult<RNode> simple_upload(const net::TarselSession& session, UploadRequest& req,
                                  const Throttle& throttle) {
  std::string path;
  if (req.node_id) {
    path = "/api/v1/vaulto/files?node=" + core::percent_encode_component(*req.node_id);
  } else if (req.parent_id) {
    path = "/api/v1/vaulto/files?parent=" + core::percent_encode_component(*req.parent_id) +
           "&name=" + core::form_urlencode(req.name) + "&conflict=fail";
  } else {
    return std::unexpected(TarselError::invalid("upload"));
  }
  if (req.conflict_name) path += "&conflict_name=" + core::form_urlencode(*req.conflict_name);
  std::string body;
  if (req.body) {
    // Read, after its wait, by read_upload_body; sent once, so moved.
    body = std::move(*req.body);
    req.body.reset();
  } else {
    // The wait for bandwidth comes first: bytes read before it could be of a
    // version saved over while waiting.
    throttle.wait_for(req.size);
    auto bytes = read_source(req);
    if (!bytes) return std::unexpected(bytes.error());
    body = std::move(*bytes);
  }
  net::HttpRequest request = net::tarsel_request(session, "PUT", path);
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  if (req.if_match) request.headers.emplace_back("If-Match", "\"" + *req.if_match + "\"");
  request.body = std::move(body);
  auto r = send_checked(session, std::move(request));
  if (!r) return std::unexpected(r.error());
  return read_node(*r, req.sha256);
}

std::string upload_metadata(const UploadRequest& req) {
  std::string meta = "filename " + core::base64_encode(req.name);
  if (req.parent_id) meta += ",parent " + core::base64_encode(*req.parent_id);
  if (req.node_id) meta += ",node " + core::base64_encode(*req.node_id);
  else meta += ",conflict " + core::base64_encode("fail");
  return meta;
}

TarselResult<RNode> resumable_upload(const net::TarselSession& session, const UploadRequest& req,
                                     const Throttle& throttle, UploadSlot& slot, std::optional<std::string> location) {
  // Opened before any request: a source that cannot be read leaves no upload behind.
  auto file = open_source(req);
  if (!file) return std::unexpected(file.error());
  if (auto ok = check_opened(req, *file); !ok) return std::unexpected(ok.error());
  std::uint64_t offset = 0;
  if (location) {
    net::HttpRequest probe = net::tarsel_request(session, "HEAD", *location);
    probe.headers.emplace_back("Tus-Resumable", "1.0.0");
    if (!session.client) return std::unexpected(TarselError::network("no client"));
    auto r = session.client->send_blocking(std::move(probe));
    if (!r) return std::unexpected(net::network_error(r.error()));
    if (r->status >= 200 && r->status <= 299) {
      offset = parse_header_number(r->header("upload-offset").value_or("")).value_or(0);
      const auto length = r->header("upload-length");
      const auto server_length = length ? parse_header_number(*length) : std::nullopt;
      // The server holds an upload of another length, or claims more than
      // the file has: never append this file's bytes to it.
      if ((length && server_length != req.size) || offset > req.size) location.reset();
    } else {
      location.reset();
    }
  }
  if (!location) {
    offset = 0;
    net::HttpRequest create = net::tarsel_request(session, "POST", "/api/v1/vaulto/uploads");
    create.headers.emplace_back("Tus-Resumable", "1.0.0");
    create.headers.emplace_back("Upload-Length", std::to_string(req.size));
    create.headers.emplace_back("Upload-Metadata", upload_metadata(req));
    auto r = send_checked(session, std::move(create));
    if (!r) return std::unexpected(r.error());
    const auto header = r->header("location");
    if (!header || !visible_ascii(*header, true) || !is_usable_upload_location(*header))
      return std::unexpected(TarselError::invalid("location"));
    location = *header;
    slot.set(PendingUpload{*location, UploadSource{req.size, req.mtime_ns, req.sha256}});
  }

  const auto chunk_size = static_cast<std::size_t>(std::min<std::uint64_t>(kResumableChunk, req.size));
  std::string node_id;
  for (;;) {
    if (::lseek(file->fd(), static_cast<off_t>(offset), SEEK_SET) < 0)
      return std::unexpected(io_error(errno, req.disk_path));
    // Never more than the upload's declared length: the server refuses that.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, req.size - offset));
    // Read straight into the request's body: a chunk is sent once.
    std::string chunk(want, '\0');
    const auto got = fill(*file, chunk.data(), want);
    if (!got) return std::unexpected(io_error(got.error(), req.disk_path));
    const std::size_t n = *got;
    chunk.resize(n);
    throttle.wait_for(n);
    // Checked after the wait and the read, before the chunk leaves: a chunk
    // of another version would splice two versions into one file.
    if (auto ok = check_source(req, *file); !ok) return std::unexpected(ok.error());
    net::HttpRequest patch = net::tarsel_request(session, "PATCH", *location);
    patch.headers.emplace_back("Tus-Resumable", "1.0.0");
    patch.headers.emplace_back("Content-Type", "application/offset+octet-stream");
    patch.headers.emplace_back("Upload-Offset", std::to_string(offset));
    if (offset + n >= req.size) {
      if (req.if_match) patch.headers.emplace_back("X-Vaulto-If-Match", *req.if_match);
      if (req.conflict_name) patch.headers.emplace_back("X-Vaulto-Conflict-Name", "b64:" + core::base64url_encode(*req.conflict_name));
    }
    patch.body = std::move(chunk);
    auto r = send_checked(session, std::move(patch));
    if (!r) return std::unexpected(r.error());
    // The next chunk starts where the server says it stands; it may have
    // taken fewer bytes than were sent.
    offset = parse_header_number(r->header("upload-offset").value_or("")).value_or(offset + n);
    const auto node = r->header("x-vaulto-node");
    if (node && visible_ascii(*node, false) && offset >= req.size) {
      slot.set(std::nullopt);
      node_id = *node;
      break;
    }
    if (n == 0) return std::unexpected(TarselError::invalid(std::string(kShortFile)));
  }
  if (auto ok = vaulto::check_node_id(node_id); !ok) return std::unexpected(ok.error());
  auto r = send_checked(session, net::tarsel_request(session, "GET", vaulto::node_path(node_id)));
  if (!r) return std::unexpected(r.error());
  return read_node(*r, req.sha256);
}

}  // namespace

TarselResult<std::string> read_upload_body(const UploadRequest& req, const Throttle& throttle) {
  if (req.size > kResumableChunk) return std::unexpected(TarselError::invalid("upload"));
  throttle.wait_for(req.size);
  auto file = open_source(req);
  if (!file) return std::unexpected(file.error());
  // No look before the read: with a settled identity, a write before the
  // open or during the read moves the time the look after it sees.
  auto bytes = read_all(req, *file);
  if (!bytes) return bytes;
  if (auto ok = check_source(req, *file); !ok) return std::unexpected(ok.error());
  return bytes;
}

bool is_source_changed(const net::TarselError& e) {
  return e.kind == TarselError::Kind::Invalid && e.message == kSourceChanged;
}

std::optional<std::uint64_t> parse_header_number(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 || u > 0x7e) && c != '\t') return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (const char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc{} || p != value.data() + value.size()) return std::nullopt;
  return v;
}

TarselResult<RNode> create_folder(const net::TarselSession& session, std::string_view parent_id,
                                  std::string_view name) {
  if (auto ok = vaulto::check_node_id(parent_id); !ok) return std::unexpected(ok.error());
  if (auto ok = refuse_own_name(name); !ok) return std::unexpected(ok.error());
  net::HttpRequest req = net::tarsel_request(session, "POST", "/api/v1/vaulto/folders");
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json_text(core::json::Value{{"parent_id", std::string(parent_id)}, {"name", std::string(name)}});
  auto r = send_checked(session, std::move(req));
  if (!r) return std::unexpected(r.error());
  return read_node(*r, {});
}

namespace {

TarselResult<RNode> send_node_update(const net::TarselSession& session, std::string_view id,
                                     const std::optional<std::string>& new_parent_id,
                                     const std::optional<std::string>& new_name) {
  if (auto ok = vaulto::check_node_id(id); !ok) return std::unexpected(ok.error());
  if (new_parent_id)
    if (auto ok = vaulto::check_node_id(*new_parent_id); !ok) return std::unexpected(ok.error());
  core::json::Value body = core::json::Value::object();
  if (new_parent_id) body["parent_id"] = *new_parent_id;
  if (new_name) body["name"] = *new_name;
  net::HttpRequest req = net::tarsel_request(session, "PATCH", vaulto::node_path(id));
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json_text(body);
  auto r = send_checked(session, std::move(req));
  if (!r) return std::unexpected(r.error());
  return read_node(*r, {});
}

}  // namespace

TarselResult<RNode> update_remote_node(const net::TarselSession& session, std::string_view id,
                                       const std::optional<std::string>& new_parent_id,
                                       const std::optional<std::string>& new_name) {
  if (new_name)
    if (auto ok = refuse_own_name(*new_name); !ok) return std::unexpected(ok.error());
  return send_node_update(session, id, new_parent_id, new_name);
}

TarselResult<RNode> set_node_aside(const net::TarselSession& session, std::string_view id,
                                   const std::optional<std::string>& new_parent_id, std::string_view name) {
  if (!is_set_aside_name(name)) return std::unexpected(TarselError::invalid("set aside"));
  return send_node_update(session, id, new_parent_id, std::string(name));
}

TarselResult<DownloadedFile> download_to_temp(const net::TarselSession& session, std::string_view node_id,
                                              const std::filesystem::path& tmp_dir, std::string_view expected_sha256,
                                              std::int64_t expected_size, const Throttle& throttle,
                                              const DownloadBound& bound) {
  if (auto ok = vaulto::check_node_id(node_id); !ok) return std::unexpected(ok.error());
  if (!session.client) return std::unexpected(TarselError::network("no client"));

  // A name of its own per download, created exclusively: a leftover or a
  // concurrent download of the same node is never truncated or removed here.
  std::filesystem::path path;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    path = tmp_dir / (std::string(node_id) + "." + random_suffix() + ".part");
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (raw < 0 && errno != EEXIST) return std::unexpected(io_error(errno, path.string()));
  }
  if (raw < 0) return std::unexpected(io_error(EEXIST, path.string()));
  Fd file(raw);
  auto discard = [&](TarselError e) -> TarselResult<DownloadedFile> {
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  };

  // A body that runs on must not fill the disk. With a digest, a body past
  // the listed size cannot match; without one, only the cap and the free
  // space left on the pair's file system hold it.
  const bool sized = !expected_sha256.empty() && expected_size > 0;
  const std::uint64_t limit = sized ? static_cast<std::uint64_t>(expected_size) : bound.cap;
  std::uint64_t written = 0;
  std::uint64_t space_checked_at = 0;
  bool space_known = false;
  bool too_large = false;
  const auto room_for = [&](std::uint64_t more) {
    if (sized) return true;
    // Asked again after every few MiB, not for every chunk.
    if (space_known && written + more - space_checked_at < kSpaceCheckEvery) return true;
    const auto free = core::free_bytes(tmp_dir);
    if (!free) return true;
    space_known = true;
    space_checked_at = written;
    return core::leaves_floor(*free, more, bound.free_reserve);
  };
  core::Sha256 hash;
  int write_error = 0;
  const auto sink = [&](std::string_view chunk) {
    if (chunk.size() > limit - written || !room_for(chunk.size())) {
      too_large = true;
      return false;
    }
    throttle.wait_for(chunk.size());
    hash.update(chunk);
    write_error = write_all(file.get(), chunk);
    written += chunk.size();
    return write_error == 0;
  };
  auto r = vaulto::stream_get(net::tarsel_request(session, "GET", vaulto::node_path(node_id, "/content")),
                      session.client->settings(), sink);
  if (write_error != 0) return discard(io_error(write_error, path.string()));
  if (too_large)
    return discard(TarselError::invalid(std::string(sized ? kDigestMismatch : kDownloadTooLarge)));
  if (!r) return discard(net::network_error(r.error()));
  if (auto checked = net::check_status(std::move(*r)); !checked) return discard(checked.error());
  if (::fsync(file.get()) != 0) return discard(io_error(errno, path.string()));
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return discard(io_error(errno, path.string()));
  const std::uint64_t birth = identity_stamp(file.get(), "");
  if (const int err = file.release_close(); err != 0) return discard(io_error(err, path.string()));
  std::string digest = core::to_hex(hash.finish());
  if (!expected_sha256.empty() && expected_sha256 != digest)
    return discard(TarselError::invalid(std::string(kDigestMismatch)));
  return DownloadedFile{std::move(path), std::move(digest), static_cast<std::uint64_t>(st.st_size),
                        mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), st.st_ino, birth};
}

TarselResult<RNode> upload_file(const net::TarselSession& session, UploadRequest&& req, const Throttle& throttle,
                                UploadSlot& slot) {
  return upload_file(session, req, throttle, slot);
}

TarselResult<RNode> upload_file(const net::TarselSession& session, UploadRequest& req,
                                const Throttle& throttle, UploadSlot& slot) {
  if (req.node_id)
    if (auto ok = vaulto::check_node_id(*req.node_id); !ok) return std::unexpected(ok.error());
  if (req.parent_id)
    if (auto ok = vaulto::check_node_id(*req.parent_id); !ok) return std::unexpected(ok.error());
  if (req.parent_id)
    if (auto ok = refuse_own_name(req.name); !ok) return std::unexpected(ok.error());
  if (req.conflict_name)
    if (auto ok = refuse_own_name(*req.conflict_name); !ok) return std::unexpected(ok.error());

  std::optional<std::string> location;
  if (const auto pending = slot.get()) {
    const UploadSource now{req.size, req.mtime_ns, req.sha256};
    if (pending->source == now && is_usable_upload_location(pending->location)) {
      location = pending->location;
    } else {
      // Made from another version of the file: its bytes must not be continued.
      slot.set(std::nullopt);
    }
  }
  auto stored = req.size > kResumableChunk || location ? resumable_upload(session, req, throttle, slot, location)
                                                      : simple_upload(session, req, throttle);
  // An upload begun from a version that is gone must never be resumed for
  // the next one.
  if (!stored && is_source_changed(stored.error())) slot.set(std::nullopt);
  return stored;
}

}  // namespace zelvane::sync
