#include "tray/unread.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tray/tray.hpp"
#include "tray/tray_model.hpp"
#include "runtime/ui.hpp"

namespace zelvane::tray {

bool draw_unread_dot(shell::RgbaImage& image) {
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  if (w == 0 || h == 0) return false;
  if (image.pixels.size() / 4 / w < h) return false;  // shorter than w * h * 4, without overflow

  // Single precision throughout, as the icon has always been drawn.
  const float r = std::max(static_cast<float>(std::min(w, h)) * 0.22f, 3.0f);
  const float cx = static_cast<float>(w) - r - 0.5f;
  const float cy = 0.5f + r;
  const float ring = r + 1.2f;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - cx;
      const float dy = static_cast<float>(y) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      const std::uint8_t* colour = nullptr;
      if (d <= r) {
        colour = kDotDisc;
      } else if (d <= ring) {
        colour = kDotRing;
      } else {
        continue;
      }
      std::memcpy(&image.pixels[(static_cast<std::size_t>(y) * w + x) * 4], colour, 4);
    }
  }
  return true;
}

void set_unread(shell::State& state, std::uint32_t count) {
  const std::uint32_t old = state.unread.exchange(count);
  tray_tooltip(state);
  if (auto host = tray_host(state)) {
    (void)runtime::ui::call([&] {
      if (!host->window().exists()) return;
      (void)host->window().set_badge(count != 0 ? std::optional<std::uint32_t>(count) : std::nullopt);
    });
  }
  if ((old == 0) != (count == 0)) tray_icon_render(state);
}

void tray_tooltip(shell::State& state) {
  const std::uint32_t n = state.unread.load();
  const std::string text = unread_tooltip(state.product_name.get(), n, state.lang);
  auto host = tray_host(state);
  if (!host) return;
  (void)runtime::ui::call([&] {
    if (host->backend().has_icon(kTrayIconId)) (void)host->backend().set_tooltip(kTrayIconId, text);
    if (host->window().exists()) (void)host->window().set_title(text);
  });
}

void tray_icon_render(shell::State& state) {
  auto host = tray_host(state);
  if (!host) return;
  const std::optional<shell::RgbaImage> brand = state.brand_icon.get();
  std::optional<shell::RgbaImage> image = brand ? brand : host->default_icon;
  if (!image) return;
  if (state.unread.load() != 0) draw_unread_dot(*image);
  (void)runtime::ui::call([&] {
    if (host->backend().has_icon(kTrayIconId)) (void)host->backend().set_image(kTrayIconId, *image);
    if (brand && host->window().exists()) (void)host->window().set_icon(*brand);
  });
}

}  // namespace zelvane::tray
