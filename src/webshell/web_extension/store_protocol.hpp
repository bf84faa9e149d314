#pragma once
// What the web-process store guard and the view side say to each other about
// the stores WebKit keeps in memory, and the bounds both sides hold.

#include <cstdint>

namespace zelvane::webshell::store_protocol {

// Key of the extension's initialization data (boolean): the context keeps
// everything in memory (a private window), so what its pages store is
// reported to the view as it is written.
inline constexpr char kInitPrivate[] = "private";

// Page -> view, no answer: (bytes). What a private window's pages wrote into
// its stores since the last report, as the web process weighs it; sent once
// at least kSpentStep has gathered.
inline constexpr char kSpent[] = "zelvane.store-spent";
inline constexpr char kSpentType[] = "(t)";
inline constexpr std::uint64_t kSpentStep = std::uint64_t{1} << 20;

// Bytes a page's frames of its top origin may hold in Blobs at once, and
// its frames of all other origins together in everything they make the
// network process hold (store_guard.hpp lists it): WebKit keeps every Blob's
// bytes in its network process, which other pages share. A page's own Blobs
// may be what it downloads or uploads, so they get the larger share.
inline constexpr std::uint64_t kOwnOriginBlobBytes = std::uint64_t{2} << 30;
inline constexpr std::uint64_t kOtherOriginsBytes = std::uint64_t{256} << 20;

// What a worker of a frame of another origin may make the network process
// hold (its Blobs, socket sends and uploads), charged to the creating
// frame's share while the worker lives; a worker it starts gets a quarter.
inline constexpr std::uint64_t kWorkerBytes = std::uint64_t{32} << 20;

}  // namespace zelvane::webshell::store_protocol
