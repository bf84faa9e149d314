#include "securebrowser/web_settings.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace zelvane::securebrowser {

// What WebKit (2.50) sends by itself because a page is shown, a link is
// hovered or clicked, or a navigation starts, and what a secure-browser view
// does with it. The rule: nothing may reach a site before the verdict on a
// navigation to it; what the page asks for itself (images, scripts,
// fetch, beacons, sockets) is the page's own and stays unchecked.
//
// | what                                   | reaches the network                                   | here |
// |----------------------------------------|-------------------------------------------------------|------|
// | webkit_web_view_load_uri (no setting)  | TCP/TLS to the address at once, before the view asks  | a direct window's view is handed only        |
// |                                        | whether the navigation may happen                     | addresses with their verdict (first page,    |
// |                                        |                                                       | new-window requests) or its status page      |
// | enable-dns-prefetching                 | DNS lookups of link hosts as a page is read and as    | off |
// |                                        | the pointer passes over a link                        |     |
// | enable-hyperlink-auditing              | `<a ping>`: a POST to each address the ping names, at | off, though 2.50 pings  |
// |                                        | the click; 2.50 sends it whatever this setting says   | anyway: a ping goes     |
// |                                        | (measured)                                            | where the page names,   |
// |                                        |                                                       | as a beacon: unchecked  |
// | javascript-can-open-windows-automatically | none itself; off, a script's window.open without   | off (WebKit's default, kept) |
// |                                        | the user's act is turned away before the program      |      |
// |                                        | hears of it                                           |      |
// | LinkPreconnect                         | `<link rel=preconnect>`, `Link: rel=preconnect`, and  | off |
// |                                        | a preconnect to the target of a clicked top-level or  |     |
// |                                        | `_blank` link                                         |     |
// | LinkPreconnectEarlyHints               | preconnects named by a 103 Early Hints response       | off |
// | LinkDNSPrefetch                        | `<link rel=dns-prefetch>`, `Link: rel=dns-prefetch`   | off |
// | LinkPrefetch                           | `<link rel=prefetch>`: a page fetched ahead           | off |
// | PrivateClickMeasurement                | a click on a link with attribution attributes sends   | off |
// |                                        | reports to the link's destination a day or two later, |     |
// |                                        | with no check then                                    |     |
// | LinkPreload                            | `<link rel=preload>`, `Link: rel=preload`: the page's | stays |
// |                                        | own subresources                                      |       |
// | BeaconAPI, WebSocket, SharedWorker     | a page's script                                       | stay |
// | ServiceWorkers,                        | a worker answers a navigation into its scope only     | stay |
// | ServiceWorkerNavigationPreload         | after that navigation's verdict; navigation preload   |      |
// |                                        | is that navigation's own request                      |      |
// | UsesBackForwardCache (enable-page-cache) | Back restores a kept page without a request; the    | stays |
// |                                        | step still waits for its verdict                      |       |
// | LazyIframeLoading, LazyImageLoading    | a frame's load is a navigation and checked when it    | stay |
// |                                        | starts; images are subresources                       |      |
// | UpgradeKnownHostsToHTTPS,              | the same host by https, after its verdict (verdicts   | stay |
// | UpgradeMixedContent, HTTPSByDefault    | are per host); HTTPSByDefault is off by default       |      |
// | SafeBrowsing, SKAttribution,           | services of other platforms; nothing on Linux         | stay |
// | PrivateTokenUsageByThirdParty          |                                                       |      |
// | WebTransport, PushAPI,                 | off by default                                        | stay off |
// | BackgroundFetchAPI, enable-webrtc      |                                                       |          |
// | speculation rules, `rel=prerender`     | not in this WebKit: nothing is loaded for them        | - |
// | favicons                               | loaded only where the data manager keeps favicons;    | - |
// |                                        | secure-browser contexts never turn that on            |   |
// | network cache speculative revalidation | begins with a main-resource load, so after its        | - |
// |                                        | verdict; asks for that page's subresources            |   |
void hold_unasked_requests(WebKitSettings* settings) {
  // As properties: the DNS prefetching functions are deprecated.
  g_object_set(settings, "enable-dns-prefetching", FALSE, "enable-hyperlink-auditing", FALSE,
               "javascript-can-open-windows-automatically", FALSE, nullptr);
  static constexpr std::string_view kOff[] = {"LinkPreconnect", "LinkPreconnectEarlyHints", "LinkDNSPrefetch",
                                              "LinkPrefetch", "PrivateClickMeasurement"};
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(feature);
    if (id && std::find(std::begin(kOff), std::end(kOff), std::string_view(id)) != std::end(kOff)) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace zelvane::securebrowser
