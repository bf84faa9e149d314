#pragma once
// The unread count and the four places that show it: the tray icon's red
// dot, the tray tooltip, the main window's title and its launcher badge.
//
// Threading: set_unread, tray_tooltip and tray_icon_render may run on any
// thread; the tray and window changes are handed to the main thread (the
// caller waits). `unread` is an atomic; product_name and brand_icon are locked
// only for a copy.

#include <cstdint>

#include "shell/state.hpp"

namespace zelvane::tray {

// Colours of the dot, RGBA.
inline constexpr std::uint8_t kDotDisc[4] = {220, 38, 38, 255};
inline constexpr std::uint8_t kDotRing[4] = {255, 255, 255, 255};

// Draws the unread dot near the top right corner, in place. Images with a
// zero side or fewer than width * height * 4 bytes are left alone; returns
// whether the dot was drawn.
bool draw_unread_dot(shell::RgbaImage& image);

// Stores the new total and brings tooltip, title, badge and (when the count
// crosses zero) the icon up to date.
void set_unread(shell::State& state, std::uint32_t count);

// The command set_badge: the page's number becomes the unread count.
inline void set_badge(shell::State& state, std::uint32_t count) { set_unread(state, count); }

// Tooltip of "main-tray" and the main window's title from the product name
// and the count.
void tray_tooltip(shell::State& state);

// The tray icon from the brand icon (else the default icon) with the dot while
// the count is not zero; the main window gets the brand icon without the dot.
void tray_icon_render(shell::State& state);

}  // namespace zelvane::tray
