#include "control/key_table.hpp"

#include <array>

namespace zelvane::control {

namespace {

constexpr std::array<KeyRow, 111> kTable{{
    {"KeyA", 30},        {"KeyB", 48},           {"KeyC", 46},         {"KeyD", 32},           {"KeyE", 18},
    {"KeyF", 33},        {"KeyG", 34},           {"KeyH", 35},         {"KeyI", 23},           {"KeyJ", 36},
    {"KeyK", 37},        {"KeyL", 38},           {"KeyM", 50},         {"KeyN", 49},           {"KeyO", 24},
    {"KeyP", 25},        {"KeyQ", 16},           {"KeyR", 19},         {"KeyS", 31},           {"KeyT", 20},
    {"KeyU", 22},        {"KeyV", 47},           {"KeyW", 17},         {"KeyX", 45},           {"KeyY", 21},
    {"KeyZ", 44},        {"Digit1", 2},          {"Digit2", 3},        {"Digit3", 4},          {"Digit4", 5},
    {"Digit5", 6},       {"Digit6", 7},          {"Digit7", 8},        {"Digit8", 9},          {"Digit9", 10},
    {"Digit0", 11},      {"Enter", 28},          {"Escape", 1},        {"Backspace", 14},      {"Tab", 15},
    {"Space", 57},       {"Minus", 12},          {"Equal", 13},        {"BracketLeft", 26},    {"BracketRight", 27},
    {"Backslash", 43},   {"IntlBackslash", 86},  {"Semicolon", 39},    {"Quote", 40},          {"Backquote", 41},
    {"Comma", 51},       {"Period", 52},         {"Slash", 53},        {"CapsLock", 58},       {"IntlRo", 89},
    {"IntlYen", 124},    {"F1", 59},             {"F2", 60},           {"F3", 61},             {"F4", 62},
    {"F5", 63},          {"F6", 64},             {"F7", 65},           {"F8", 66},             {"F9", 67},
    {"F10", 68},         {"F11", 87},            {"F12", 88},          {"F13", 183},           {"F14", 184},
    {"F15", 185},        {"Insert", 110},        {"Home", 102},        {"PageUp", 104},        {"Delete", 111},
    {"End", 107},        {"PageDown", 109},      {"ArrowRight", 106},  {"ArrowLeft", 105},     {"ArrowDown", 108},
    {"ArrowUp", 103},    {"NumLock", 69},        {"NumpadDivide", 98}, {"NumpadMultiply", 55}, {"NumpadSubtract", 74},
    {"NumpadAdd", 78},   {"NumpadEnter", 96},    {"NumpadDecimal", 83}, {"NumpadEqual", 117},  {"Numpad0", 82},
    {"Numpad1", 79},     {"Numpad2", 80},        {"Numpad3", 81},      {"Numpad4", 75},        {"Numpad5", 76},
    {"Numpad6", 77},     {"Numpad7", 71},        {"Numpad8", 72},      {"Numpad9", 73},        {"ShiftLeft", 42},
    {"ShiftRight", 54},  {"ControlLeft", 29},    {"ControlRight", 97}, {"AltLeft", 56},        {"AltRight", 100},
    {"MetaLeft", 125},   {"MetaRight", 126},     {"ContextMenu", 127}, {"PrintScreen", 99},    {"ScrollLock", 70},
    {"Pause", 119},
}};

}  // namespace

std::span<const KeyRow> key_code_table() { return kTable; }

std::optional<std::uint8_t> lookup_key_code(std::string_view name) {
  for (const auto& row : kTable) {
    if (row.name == name) {
      const unsigned code = row.evdev + 8u;
      if (code < 256) return static_cast<std::uint8_t>(code);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace zelvane::control
