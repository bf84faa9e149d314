#pragma once
// The functions a PAC script expects (dnsResolve, isInNet, shExpMatch, ...):
// a few natives with their per-context caches, and PAC_PRELUDE, the script
// text that defines the published functions on top of them.
//
// Threading: everything here runs on the PAC worker thread; a PacHelpers
// belongs to one engine context and is never shared.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "net/pac/engine.hpp"

namespace zelvane::net::pac {

// The outside world as the natives see it; tests replace any part.
struct PacEnv {
  // Every address of a name in the resolver's order, in standard text form.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  // The local address a UDP socket connected to target ("ip:port") would use.
  std::function<std::optional<std::string>(const std::string& target)> udp_probe;
  // Monotonic time for the caches' ages.
  std::function<SteadyTime()> now;
  // Wall-clock time that scripts read through Date.
  std::function<WallTime()> wall_now;
};

// Fills every part left empty with the real one.
PacEnv complete_pac_env(PacEnv env);

std::vector<std::string> system_resolve(const std::string& host);
std::optional<std::string> local_ip_via_udp(const std::string& target);

// Glob match with the semantics of the anchored regular expression that
// shExpMatch is described by ("*" any run, "?" any one UTF-16 unit, neither
// crossing a line terminator, everything else literal), in O(|str|·|pat|)
// without backtracking. `expired` is asked now and then; when it says yes the
// match gives up and the result is empty.
std::optional<bool> sh_exp_match(std::u16string_view str, std::u16string_view pat,
                                 const std::function<bool()>& expired = {});

extern const std::string_view PAC_PRELUDE;

inline constexpr std::size_t kDnsCacheMax = 512;
inline constexpr std::chrono::seconds kCacheFresh{300};

class PacHelpers {
 public:
  explicit PacHelpers(PacEnv env);

  // The natives' work, callable without an engine for tests.
  // __pacResolve: the answer, or none for null.
  std::optional<std::string> resolve(std::string_view host, bool ex);
  // __pacMyIp.
  std::string my_ip();
  // __pacLog with the engine's text: its first 300 characters as an info
  // line, as long as the process's gate for these lines lets it through.
  void alert(std::string_view engine_text);

  std::size_t dns_cache_size() const { return dns_.size(); }

  // Scratch text that a native pushes after every C++ temporary is gone (an
  // engine error unwinds without running destructors).
  std::string scratch;
  Engine* engine = nullptr;

 private:
  struct Entry {
    std::optional<std::string> answer;
    SteadyTime stored_at;
  };
  PacEnv env_;
  std::map<std::pair<std::string, bool>, Entry> dns_;
  std::optional<std::pair<std::string, SteadyTime>> my_ip_;
};

struct InstallFailure {
  bool prelude = false;  // the prelude's evaluation failed, not a native
  std::string text;
};

// Creates the caches, defines the natives in the engine's global object and
// evaluates PAC_PRELUDE there (strict global code). The PacHelpers must
// outlive the engine's use; the engine keeps a pointer to it.
std::expected<std::unique_ptr<PacHelpers>, InstallFailure> install_pac_helpers(Engine& engine, PacEnv env);

// Evaluates text as strict global code. On failure the thrown value is
// described with js_error_text.
core::Status eval_strict(Engine& engine, std::string_view text, const char* file_name);

}  // namespace zelvane::net::pac
