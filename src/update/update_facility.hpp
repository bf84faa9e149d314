#pragma once
// The updater facility: what happens between the update endpoint and the
// installed program, independent of State, windows and dialogs.
//
//   endpoint text --fill_endpoint--> URL --fetch_release--> Release (or none)
//   Release --download_package--> file --verify_package--> install
//
// The release manifest the server answers with (204 No Content: no update):
//   {"version":"1.2.0","notes":"…","pub_date":"…",
//    "platforms":{"linux-x86_64-deb":{"url":"https://…","signature":"<Base64 of the .minisig file>"}}}
// The platform key "<target>-<arch>-<bundle>" is looked up first, then
// "<target>-<arch>". The release counts as an update when its version is a
// higher semantic version than the running one. The signature's trusted
// comment must carry the version it was made for ("version:1.2.0").
//
// Every failure carries the reason it is reported under: "server",
// "network", "signature" or "other".
//
// Threading: every function blocks (network, disk, child processes) and runs
// on the runtime's blocking pool, never on the GTK main thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/url.hpp"
#include "manifest/identity.hpp"
#include "net/http_client.hpp"

namespace zelvane::update {

struct UpdateFailure {
  std::string reason;  // "server", "network", "signature", "other"
  std::string text;    // for the log
};

template <class T>
using UpdateResult = std::expected<T, UpdateFailure>;

// How the running program was installed, which decides the package asked for
// ({{bundle_type}}) and how it is installed.
enum class InstallKind {
  Deb,     // from a Debian package: the new package goes through dpkg, elevated with pkexec
  Binary,  // a bare build: the running executable is replaced in place
};
std::string_view bundle_type(InstallKind kind) noexcept;  // "deb", "bin"

struct UpdateTarget {
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string current_version;
  InstallKind kind = InstallKind::Binary;
};

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // the package
  std::string signature;  // Base64 of the minisign signature file
};

// Replaces {{target}}, {{arch}}, {{current_version}} and {{bundle_type}}.
std::string fill_endpoint(std::string_view endpoint, const UpdateTarget& target);

// Semantic-version precedence: <0, 0, >0; none when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Reads a release manifest strictly and picks this target's package.
// Returns none when the release is not newer than the running version.
UpdateResult<std::optional<Release>> read_release(std::string_view body, const UpdateTarget& target);

// The endpoint must be https, or http on a loopback host.
bool transport_allowed(const core::Url& url);

// Asks the endpoint (already filled) and reads its answer.
UpdateResult<std::optional<Release>> fetch_release(net::HttpClient& client, const std::string& url,
                                                   const UpdateTarget& target);

// The proxy for one update request: the bypass list first, then the explicit
// proxy, then one proxy auto-config answer; none means a direct connection.
std::optional<std::string> choose_update_proxy(const net::NetConfig& net, const core::Url& url);

// Whether host (as in a URL) matches a comma-separated bypass list:
// "*", address ranges ("10.0.0.0/8"), addresses and domains ("*.corp.test").
bool no_proxy_matches(std::string_view list, std::string_view host);

// A client for the update requests with exactly this proxy (none: direct,
// the environment's proxy variables included).
std::expected<net::HttpClientPtr, std::string> build_update_client(const net::NetConfig& net,
                                                                    const std::optional<std::string>& proxy);

struct DownloadControl {
  // Called for every received chunk with its length and the total size when known.
  std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)> on_chunk;
  std::shared_ptr<std::atomic<bool>> cancel;  // set to stop the download
};

// Streams the package into dest (created or truncated).
UpdateResult<void> download_package(net::HttpClient& client, const std::string& url, const std::filesystem::path& dest,
                                    const DownloadControl& control);

// Checks the signature of the downloaded file with the trusted key, its bound
// version and the package format for this kind of installation.
UpdateResult<void> verify_package(std::string_view pubkey_base64, const Release& release,
                                  const std::filesystem::path& file, InstallKind kind);

// Runs argv (argv[0] looked up in PATH) without a shell and returns its exit
// status, or an error when it could not start.
using RunProgram = std::function<core::Result<int>(const std::vector<std::string>& argv)>;
core::Result<int> run_program(const std::vector<std::string>& argv);

// Installs a verified Debian package: pkexec dpkg -i <absolute path>.
UpdateResult<void> install_deb(const std::filesystem::path& package, const RunProgram& run);

// Puts the new executable in place of target atomically (same directory,
// executable bits of the old one, flushed, renamed over it).
UpdateResult<void> replace_binary(const std::filesystem::path& target, const std::filesystem::path& package);

// The running executable's path, and whether a Debian package owns it.
std::filesystem::path running_executable();
InstallKind detect_install_kind(const std::filesystem::path& exe,
                                const std::filesystem::path& dpkg_info = "/var/lib/dpkg/info");

// Replaces the process with a fresh start of exe; returns only on failure.
core::Status restart_program(const std::filesystem::path& exe);

}  // namespace zelvane::update
