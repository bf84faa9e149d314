#pragma once
// The input-injection facility: one connection to the X display that moves
// the pointer, presses buttons and keys and types text through XTEST.
// libX11 and libXtst are loaded at run time, so the program runs (without
// remote control) where either is missing.
//
// Threading: a facility object belongs to one thread (the input worker);
// x_display_usable may be called from any thread but the main one (it opens
// a display connection).

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.hpp"

namespace zelvane::control {

// X11 buttons.
inline constexpr unsigned kButtonLeft = 1, kButtonMiddle = 2, kButtonRight = 3;
inline constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

class InputFacility {
 public:
  virtual ~InputFacility() = default;
  // Absolute screen coordinates; no motion outside the signed 16-bit range.
  virtual void move_pointer(std::int32_t x, std::int32_t y) = 0;
  virtual void button(unsigned x_button, bool press) = 0;
  virtual void click(unsigned x_button) = 0;
  // A raw X11 key code; the facility remembers which it holds pressed.
  virtual core::Status key(std::uint8_t keycode, bool press) = 0;
  // One press and release per character; stops at the first character that
  // no key of the current layout produces, or once go_on (asked before every
  // character) says no.
  virtual void type_text(std::string_view utf8, const std::function<bool()>& go_on) = 0;
  // Releases every key code still held and closes the connection.
  virtual void close() = 0;
};

using FacilityOpener = std::function<core::Result<std::unique_ptr<InputFacility>>()>;

// Opens $DISPLAY with XTEST.
core::Result<std::unique_ptr<InputFacility>> open_xtest_facility();

// Whether an X display with XTEST can be opened now (opened and closed again).
bool x_display_usable();

}  // namespace zelvane::control
