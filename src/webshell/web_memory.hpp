#pragma once
// What WebKit's processes may hold in memory, and what meets a bound there.
// The stores pages keep are in storage_bound.hpp; this is the memory of the
// processes themselves and of private windows.
//
// A bound strikes only what crossed it. The network processes (one for the
// Tarsel windows, one for every secure-browser window, private ones
// included) hold the stores and connections of every page of their contexts,
// so they are never ended for memory: what could fill them is refused or
// held per frame, page or window instead (store_guard.hpp, in the web
// process), and WebKit only frees its caches there. A web process belongs to
// one window and the windows its page opened (WebKit runs a view and the
// views it opened in one process; a cross-site navigation may move a view
// into a process of its own): it is what is ended when its memory passes the
// bound, and only those windows pay.
//
// | process | bound | what meets it |
// |---|---|---|
// | web (one per window and its openers' popups) | WebKit's own: frees caches from 640 MiB and 960 MiB, ends the process past 1,280 MiB (measured every half second between tasks) | the window's page and its frames, however they grow (script arrays, canvases, workers, WebAssembly memory) |
// | web, between WebKit's measurements | anonymous resident memory read from /proc every 250 ms: past 1,536 MiB the process is ended | a page that grows within one task, where WebKit cannot look |
// | all web processes together | anonymous resident memory past kWebProcessesTotal (6 GiB, or half of the machine's memory if less): the largest is ended, once a second at most | many windows each growing below its own bound |
// | network (two) | frees caches from 512 MiB and 768 MiB; never ended for memory | nothing a frame can fill: stores of other origins' frames are refused, Blobs held to 512 MiB per page for its own origin and 256 MiB for all others, private windows to their bound |
// | a private secure-browser window's stores (in the network process) | 256 MiB written into IndexedDB and the Cache API, weighed in the web process: the window's store is cleared and its page loaded again; a second time within ten minutes the window is closed | the window's pages |
//
// Sum: one page that grows leaves its web process at 1,536 MiB plus what one
// quarter second adds (a few hundred MiB at the fastest a page writes
// memory), beside the program (about 150 MiB), two network processes (about
// 100 MiB each at rest) and the other windows' web processes (100-200 MiB
// each): with the main window and a few others, under 3 GiB. With all 40
// windows a page can keep open (README "What the system does not do"), the
// web processes together stay under kWebProcessesTotal however each grows.
// The network processes hold, beyond their own working set, at most 768 MiB
// of Blobs per page and 256 MiB written per private window: with a page's
// web process at its bound, 1.5 + 0.75 GiB beside the rest, still under 3 GiB.
//
// Threading: everything on the main thread but the watch of the web
// processes, which runs on a thread of its own and only reads /proc and ends
// processes.

#include <cstdint>

struct _WebKitWebContext;
struct _WebKitWebsiteDataManager;
struct _WebKitWebView;

namespace zelvane::webshell {

inline constexpr std::uint64_t kWebProcessLimit = std::uint64_t{1280} << 20;
inline constexpr std::uint64_t kWebProcessHard = std::uint64_t{1536} << 20;
inline constexpr std::uint64_t kWebProcessesTotal = std::uint64_t{6} << 30;
inline constexpr std::uint64_t kNetworkProcessMemory = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kPrivateWindowStore = std::uint64_t{256} << 20;

// Sets the network processes' memory settings (caches freed, never ended)
// and starts the watch of the web processes; call once, before the first
// context is made.
void bound_webkit_memory();

// A web context whose web processes carry WebKit's memory bound.
_WebKitWebContext* new_bounded_web_context(_WebKitWebsiteDataManager* data);

// Holds a private window to kPrivateWindowStore: counts what its pages
// report writing (store_protocol::kSpent) and strikes the window past it.
void bound_private_window(_WebKitWebView* view);

// The bound on all web processes together on this machine.
std::uint64_t web_processes_total_bound();

}  // namespace zelvane::webshell
