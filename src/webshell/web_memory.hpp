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
// The Tarsel page's own work meets no bound a browser tab would not: a web
// process is ended only above what a heavy page, a meeting or a page reading
// a 1 GiB download into a Blob needs (that one peaked at 3.1 GiB there: the
// body arriving, the Blob made of it and handed to the network process). A
// frame of another site shares its page's process (WebKit's process per
// site, unstable in this WebKit, placed no frame apart when tried), so it
// may grow as far before it and its page are ended.
//
// | process | bound | what meets it |
// |---|---|---|
// | web (one per window and its openers' popups, its frames included) | anonymous resident memory past kWebProcessHard (4 GiB): the process is ended, and its window shows its page again (process_revival.hpp) | the window's page and its frames, however they grow (script arrays, canvases, workers, WebAssembly memory), within a task or between tasks |
// | every process of the program together (itself, its network and web processes) | anonymous resident memory past kProgramProcessesTotal (4.5 GiB, or half of the machine's memory if less): the largest web process is ended, once a second at most | many windows each growing below its own bound, a page's Blobs beside its own growth |
// | web, WebKit's own | frees caches from half and three quarters of 4 GiB, measured every 30 s (WebKit's pace); never ends a process | - |
// | network (two) | frees caches from 512 MiB and 768 MiB, measured every 30 s; never ended for memory | nothing a frame can fill: stores of other origins' frames are refused, Blobs held to 2 GiB per page for its own origin (as a browser holds Blobs in memory), and everything its frames of other origins make it hold (Blobs, socket sends, uploads, port messages, workers: store_guard.hpp) to 256 MiB together, private windows to their bound |
// | a private secure-browser window's stores (in the network process) | 256 MiB written into IndexedDB and the Cache API, weighed in the web process: the window's store is cleared and its page loaded again; a second time within ten minutes the window is closed | the window's pages |
//
// Where the memory is read: a thread of the program reads each of its
// processes' counters (/proc/<pid>/statm, one line, no walk of the
// mappings) and looks again before the nearest bound could be crossed at
// the fastest a page writes memory (4 GiB/s): about once a second at rest,
// every 25 ms near a bound. A bound is so met within 100 MiB of it.
//
// Sum: the bound on all processes together holds whatever grows, plus one
// look's growth past it and the libraries they map: under 5 GiB. The Tarsel
// page's own 1 GiB Blob download peaked at 3.2 GiB for the program and all
// its processes (proportional set size), under the 4.5 GiB that ends one.
//
// Threading: everything on the main thread but the watch of the processes,
// which runs on a thread of its own and only reads /proc and ends web
// processes.

#include <cstdint>

struct _WebKitWebContext;
struct _WebKitWebsiteDataManager;
struct _WebKitWebView;

namespace zelvane::webshell {

inline constexpr std::uint64_t kWebProcessHard = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kProgramProcessesTotal = std::uint64_t{4608} << 20;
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

// The bound on all the program's processes together on this machine.
std::uint64_t program_processes_total_bound();

}  // namespace zelvane::webshell
