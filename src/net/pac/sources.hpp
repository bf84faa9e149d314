#pragma once
// Where the PAC script comes from (managed configuration, GNOME, KDE, WPAD)
// and how its text is read or downloaded within its limits.
//
// Threading: discovery runs once on the set-up thread; load_pac_script runs
// on the PAC worker thread only. Nothing here keeps state between calls.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zelvane::net::pac {

inline constexpr std::string_view kWpadUrl = "http://wpad/wpad.dat";
inline constexpr std::size_t kMaxPacBytes = 1048576;

// The managed keys discovery looks at.
struct PacDiscoveryInput {
  std::optional<std::string> proxy;
  std::optional<std::string> pac_url;
};

// The desktop sources, replaceable in tests.
struct PacDesktop {
  std::function<std::optional<std::string>(std::string_view key)> gsettings;
  std::function<std::optional<std::string>()> kde;
};

std::optional<std::string> find_pac_location(const PacDiscoveryInput& managed, const PacDesktop& desktop = {});
std::optional<std::string> parse_pac_location(std::string_view text);
// "gsettings get org.gnome.system.proxy <key>", given at most 2 s.
std::optional<std::string> gsettings_get(std::string_view key);
std::optional<std::string> kde_pac_source();

// The GNOME answers that discovery needs ("mode", and "autoconfig-url" when
// the mode is "auto"), read with `read` on a thread of their own from the
// moment of the call, so that the runs of "gsettings" overlap the rest of
// start-up. The source returned answers those keys from that reading,
// waiting for it; any other key it reads when asked. Without a thread the
// keys are read when asked. Safe to call from any thread.
using GsettingsSource = std::function<std::optional<std::string>(std::string_view key)>;
GsettingsSource read_gsettings_ahead(GsettingsSource read = gsettings_get);
// The KDE rules applied to the text of a kioslaverc file.
std::optional<std::string> kde_pac_source_from(std::string_view kioslaverc);
// The location with any user name and password removed, for log lines.
std::string pac_location_for_log(std::string_view location);

struct PacFetchOptions {
  std::optional<std::string> ca_file;
  // Reads the DER certificates of a PEM file (net::load_ca_file at set-up).
  std::function<std::vector<std::string>(const std::string& path)> read_roots;
};

// One load: the script text, or a one-line error text.
core::Result<std::string> load_pac_script(const std::string& location, const PacFetchOptions& options = {});
core::Result<std::string> fetch_pac_script(const std::string& url, const PacFetchOptions& options = {});

// "404 Not Found"; "<unknown status code>" for a code without a phrase.
std::string http_status_text(long code);

}  // namespace zelvane::net::pac
