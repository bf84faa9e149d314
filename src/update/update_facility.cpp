/*
 * Takes an update from the server's answer to the installed program. fetch_release passes the
 * response body to read_release, and the resulting Release supplies the URL for download_package
 * and the signature and version for verify_package. Neither install_deb nor replace_binary checks
 * the package, so verify_package must have succeeded on the same file first. The InstallKind from
 * detect_install_kind has to stay the same throughout, as it selects the manifest entry and the
 * accepted file format. The steps share no state; each hands its failure back to the caller.
 */
#include "update/update_facility.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/launch_env.hpp"
#include "core/log.hpp"
#include "core/loopback.hpp"
#include "net/proxy_choice.hpp"
#include "update/minisign.hpp"


namespace zelvane::update {

namespace {

struct PlatformEntry {
  std::string url;
  std::string signature;
};
inline auto json_fields(core::json::For<PlatformEntry>) {
  using namespace core::json;
  return std::tuple{required("url", &PlatformEntry::url), required("signature", &PlatformEntry::signature)};
}

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry> platforms;
};
inline auto json_fields(core::json::For<ReleaseManifest>) {
  using namespace core::json;
  return std::tuple{required("version", &ReleaseManifest::version), field("notes", &ReleaseManifest::notes),
                    field("pub_date", &ReleaseManifest::pub_date),
                    required("platforms", &ReleaseManifest::platforms)};
}

std::unexpected<UpdateFailure> failure(std::string reason, std::string text) {
  return std::unexpected(UpdateFailure{std::move(reason), std::move(text)});
}

// The search resumes behind the inserted text, so a value that contains the placeholder is not
// expanded again. from must not be empty, or the loop would match forever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Orders two pre-release parts by semantic-version precedence, one dot-separated identifier at a
// time. An empty part means a final release and ranks higher, so 1.0.0 is above 1.0.0-rc.1.
int compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    const auto da = a.find('.'), db = b.find('.');
    const std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    const bool na = all_digits(ia), nb = all_digits(ib);
    int c = 0;
    if (na && nb) {
      // Numbers are compared by length and then as text, which works for any number of digits
      // without overflow: "9" is shorter than "10" and so lower. This relies on there being no
      // leading zeros, which semantic versions forbid.
      c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    } else if (na != nb) {
      // A numeric identifier ranks below one with letters.
      c = na ? -1 : 1;
    } else {
      c = ia.compare(ib);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    // All identifiers so far are equal. If both parts end here they are the same; otherwise the
    // one that ends first is lower, so "rc" comes before "rc.1".
    if (da == std::string_view::npos || db == std::string_view::npos)
      return da == db ? 0 : (da == std::string_view::npos ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

bool starts_with_bytes(const std::filesystem::path& file, std::string_view magic) {
  std::ifstream in(file, std::ios::binary);
  std::string head(magic.size(), '\0');
  // A file that cannot be opened or is shorter than the magic fails the read and counts as no
  // match.
  return in.read(head.data(), static_cast<std::streamsize>(head.size())) && head == magic;
}

}  // namespace

// The same word fills the endpoint's placeholder and ends the platform key in the manifest, so
// both sides must agree on it.
std::string_view bundle_type(InstallKind kind) noexcept { return kind == InstallKind::Deb ? "deb" : "bin"; }

std::string fill_endpoint(std::string_view endpoint, const UpdateTarget& target) {
  std::string out(endpoint);
  replace_all(out, "{{target}}", target.target);
  replace_all(out, "{{arch}}", target.arch);
  replace_all(out, "{{current_version}}", target.current_version);
  replace_all(out, "{{bundle_type}}", bundle_type(target.kind));
  return out;
}

// Major, minor and patch decide in that order, and the pre-release part only breaks a tie:
// 1.2.0-rc.1 against 1.2.0 gives -1. An unparsable version gives none, which callers must keep
// apart from 0, meaning equal.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = manifest::SemVer::parse(a), vb = manifest::SemVer::parse(b);
  if (!va || !vb) return std::nullopt;
  const auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  return compare_pre(va->pre, vb->pre);
}

UpdateResult<std::optional<Release>> read_release(std::string_view body, const UpdateTarget& target) {
  auto manifest = core::json::read<ReleaseManifest>(body);
  if (!manifest) return failure("server", "release manifest: " + manifest.error().text());
  const auto newer = compare_versions(manifest->version, target.current_version);
  // The version is the server's text, of any length: its start is enough to
  // tell what came.
  if (!newer) {
    return failure("server", "release version is not a semantic version: " + log::excerpt(manifest->version, 128));
  }
  // An equal or older version is a successful answer without a release, not a failure.
  if (*newer <= 0) return std::optional<Release>{};
  const std::string base = target.target + "-" + target.arch;
  // A Debian installation on the default target tries "linux-x86_64-deb" first and then the
  // general "linux-x86_64".
  auto it = manifest->platforms.find(base + "-" + std::string(bundle_type(target.kind)));
  if (it == manifest->platforms.end()) it = manifest->platforms.find(base);
  if (it == manifest->platforms.end()) return failure("server", "release lists no package for " + base);
  // Only the syntax is checked here; download_package decides whether the transport is acceptable.
  const auto url = core::parse_url(it->second.url);
  if (!url) return failure("server", "package URL is invalid: " + url.error().text());
  return std::optional<Release>{
      Release{manifest->version, manifest->notes, url->href(), std::move(it->second.signature)}};
}

// Plain http passes only for a loopback host, and either scheme needs a host.
bool transport_allowed(const core::Url& url) {
  if (url.scheme == "https") return url.host.has_value();
  return url.scheme == "http" && url.host && core::is_loopback_host(*url.host);
}

UpdateResult<std::optional<Release>> fetch_release(net::HttpClient& client, const std::string& url,
                                                   const UpdateTarget& target) {
  const auto parsed = core::parse_url(url);
  if (!parsed) return failure("server", "update endpoint is invalid: " + parsed.error().text());
  if (!transport_allowed(*parsed)) return failure("server", "update endpoint does not use https");
  net::HttpRequest req;
  // The request uses the parsed form, so the address sent is the one that passed the check above.
  req.url = parsed->href();
  req.headers.emplace_back("Accept", "application/json");
  auto res = client.send_blocking(std::move(req));
  // "network" means that no usable response came back; a response with an unexpected status is
  // reported as "server".
  if (!res) return failure("network", res.error().text);
  if (res->status == 204) return std::optional<Release>{};
  if (res->status != 200) return failure("server", "update endpoint answered " + std::to_string(res->status));
  return read_release(res->body, target);
}

bool no_proxy_matches(std::string_view list, std::string_view host) { return net::no_proxy_matches(list, host); }

// The HTTP client's own rule: the updater connects where the client would.
std::optional<std::string> choose_update_proxy(const net::NetConfig& net, const core::Url& url) {
  return net::proxy_url_of(net::resolve_proxy_route(net::proxy_rules(net), url.href()));
}

std::expected<net::HttpClientPtr, std::string> build_update_client(const net::NetConfig& net,
                                                                    const std::optional<std::string>& proxy) {
  net::ClientSettings s;
  s.user_agent = net.user_agent;
  s.proxy = proxy.value_or("");  // "" keeps the client direct
  if (net.ca_file) s.extra_roots_der = net::load_ca_file(*net.ca_file);
  auto client = net::make_http_client(s);
  // Extra roots are the one thing the second attempt leaves out, so without them a failure is
  // final. With them, one unusable certificate file does not stop updates from working.
  if (client || s.extra_roots_der.empty()) return client;
  log::warn(log::target::net, "ek kök sertifika uygulanamadı, sistem deposu kullanılıyor: {}", client.error());
  s.extra_roots_der.clear();
  return net::make_http_client(std::move(s));
}

// Failures leave dest in place, possibly incomplete, so removing it is up to the caller.
UpdateResult<void> download_package(net::HttpClient& client, const std::string& url, const std::filesystem::path& dest,
                                    const DownloadControl& control) {
  const auto parsed = core::parse_url(url);
  if (!parsed || !transport_allowed(*parsed)) return failure("server", "package URL is invalid or not https");
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) return failure("other", "cannot create " + dest.string());

  // Shared between the two callbacks: on_progress stores the length and on_data passes it on with
  // each chunk.
  auto total = std::make_shared<std::optional<std::uint64_t>>();
  auto status = std::make_shared<std::uint16_t>(0);
  bool write_failed = false;
  net::HttpRequest req;
  req.url = parsed->href();
  req.on_progress = [total](std::uint64_t, std::optional<std::uint64_t> t) {
    // A length of zero counts as unknown and does not overwrite one already stored.
    if (t && *t > 0) *total = t;
  };
  req.on_data = [&](std::string_view chunk) {
    // Cancellation is looked at once per chunk, before writing; returning false tells the client
    // to stop.
    if (control.cancel && control.cancel->load()) return false;
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      write_failed = true;
      return false;
    }
    if (control.on_chunk) control.on_chunk(chunk.size(), *total);
    return true;
  };
  // The progress callback may not have seen the length before the first
  // chunk; the response head has it.
  auto res = client.send_blocking(std::move(req));
  // Closing flushes buffered data, so a disk that fills up at the very end still shows in the
  // stream state tested below.
  out.close();
  // The order matters: a cancelled transfer or a failed write also makes on_data stop the request,
  // and testing res first could report either as a network failure.
  if (control.cancel && control.cancel->load()) return failure("other", "download cancelled");
  if (write_failed || !out) return failure("other", "cannot write " + dest.string());
  if (!res) return failure("network", res.error().text);
  if (res->status != 200) return failure("server", "package download answered " + std::to_string(res->status));
  return {};
}

UpdateResult<void> verify_package(std::string_view pubkey_base64, const Release& release,
                                  const std::filesystem::path& file, InstallKind kind) {
  const auto key = manifest::decode_minisign_pubkey(pubkey_base64);
  // A bad key is a fault on this side, so it is reported as "other" and not as "signature".
  if (!key) return failure("other", "public key: " + key.error().text());
  const auto sig = minisign::decode_signature(release.signature);
  if (!sig) return failure("signature", sig.error().text());
  if (auto ok = minisign::verify_file(*key, *sig, file); !ok) return failure("signature", ok.error().text());
  // The comment is read only after the signature has been verified against the file.
  const auto signed_version = minisign::trusted_comment_field(sig->trusted_comment, "version");
  if (!signed_version) return failure("signature", "signature carries no version");
  // The texts must match exactly. Without this, an older package with a valid signature could be
  // offered under a higher version number.
  if (*signed_version != release.version)
    return failure("signature", "signature was made for version " + *signed_version);
  // A Debian package is an ar archive whose first member is debian-binary. The ELF literal is
  // split because E is a hex digit and would otherwise be read as part of the \x escape.
  const bool format_ok = kind == InstallKind::Deb ? starts_with_bytes(file, "!<arch>\ndebian-binary")
                                                  : starts_with_bytes(file, "\x7f" "ELF");
  if (!format_ok) return failure("server", "package format is invalid");
  return {};
}

core::Result<int> run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return core::fail("no program");
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the child's start; the cast only
  // satisfies the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  core::UserEnvp env;
  const int err = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.get());
  // posix_spawnp returns the error number instead of setting errno.
  if (err != 0) return std::unexpected(core::Error::from_errno(err, argv[0]));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait while the child still runs, so EINTR waits again.
    if (errno != EINTR) return std::unexpected(core::Error::from_errno(errno, "waitpid"));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by a signal is reported as shells do: signal 9 gives 137, which can never look like
  // success.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

UpdateResult<void> install_deb(const std::filesystem::path& package, const RunProgram& run) {
  // An absolute path can never be read as an option by dpkg.
  const auto path = std::filesystem::absolute(package).lexically_normal();
  // An empty run falls back to run_program, so a caller can supply its own runner.
  const auto code = (run ? run : RunProgram(run_program))({"pkexec", "/usr/bin/dpkg", "-i", path.string()});
  if (!code) return failure("other", "pkexec: " + code.error().text());
  // pkexec itself exits with 126 when the user dismisses the prompt and with 127 when
  // authorisation fails.
  if (*code == 126 || *code == 127) return failure("other", "installation was not authorised");
  if (*code != 0) return failure("other", "dpkg ended with status " + std::to_string(*code));
  return {};
}

UpdateResult<void> replace_binary(const std::filesystem::path& target, const std::filesystem::path& package) {
  struct stat st {};
  // The old mode is needed later, and a missing target fails here before anything is written.
  if (::stat(target.c_str(), &st) != 0) return failure("other", "cannot read " + target.string());
  const auto data = core::read_file(package);
  if (!data) return failure("other", data.error().text());
  // The temporary file lies beside the target because rename is atomic only within one file
  // system: for "/opt/a/tool" it is "/opt/a/.tool.update". Writing into the target itself would
  // fail while it is running.
  const auto tmp = target.parent_path() / ("." + target.filename().string() + ".update");
  // O_TRUNC clears what an interrupted run may have left, and the file stays private to its owner
  // until it is complete.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return failure("other", "cannot create " + tmp.string() + ": " + std::strerror(errno));
  std::string_view rest = *data;
  bool ok = true;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the data; the loop continues with what is left.
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The mode is set explicitly because open applies the umask. Flushing before the rename keeps
  // the target's name from pointing at unwritten data after a crash.
  ok = ok && ::fchmod(fd, st.st_mode & 07777) == 0 && ::fsync(fd) == 0;
  // Saved because close may change errno.
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    // If ok still holds, the rename failed and errno is its own; otherwise the saved value tells
    // what went wrong earlier.
    const int e = ok ? errno : saved;
    ::unlink(tmp.c_str());
    return failure("other", "cannot replace " + target.string() + ": " + std::strerror(e));
  }
  // Flushing the directory makes the rename itself last through a crash. The new file is already
  // in place, so a failure here is not reported.
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::filesystem::path running_executable() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  constexpr std::string_view deleted = " (deleted)";
  // Linux adds this suffix once the running file has been replaced, as replace_binary does.
  // Without it the path names the new executable. If the link cannot be read, the result is empty.
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

InstallKind detect_install_kind(const std::filesystem::path& exe, const std::filesystem::path& dpkg_info) {
  const std::string p = exe.string();
  const bool system_path = (p.starts_with("/usr/") && !p.starts_with("/usr/local/")) || p.starts_with("/opt/");
  // Paths outside the system folders skip the scan, so "/usr/local/bin/tool" is Binary without
  // reading any list.
  if (!system_path) return InstallKind::Binary;
  std::error_code ec;
  // With ec given, a missing or unreadable folder yields no entries instead of throwing, and the
  // result is Binary.
  for (const auto& entry : std::filesystem::directory_iterator(dpkg_info, ec)) {
    if (entry.path().extension() != ".list") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (line == p) return InstallKind::Deb;
  }
  return InstallKind::Binary;
}

core::Status restart_program(const std::filesystem::path& exe) {
  const std::string path = exe.string();
  // Only the path is passed on; arguments of the current run are not repeated. On success execve
  // does not return, so no destructors run and the process id stays the same.
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // The new run starts as the user started this one: with the program's own
  // TMPDIR it would take this run's folder for the user's.
  core::UserEnvp env;
  ::execve(path.c_str(), argv, env.get());
  return std::unexpected(core::Error::from_errno(errno, "execve"));
}

}  // namespace zelvane::update
