// The pure pieces of the brand: PNG checks and coding.
#include <png.h>

#include <array>
#include <cstring>

#include "tray/brand.hpp"

namespace zelvane::tray {
namespace {

constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Reads four bytes as a big-endian number, so 00 00 00 0D gives 13. The caller must make sure that
// four bytes exist from that offset on. The casts keep bytes above 0x7f from sign-extending into
// the higher bits.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

bool valid_side(std::uint32_t side) { return side >= 16 && side <= 512; }

}  // namespace

core::Result<shell::RgbaImage> decode_png(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return core::fail(std::string("png: ") + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  shell::RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  // PNG_IMAGE_SIZE works from the format as well as the width and height, so RGBA must be set
  // first; a 16 by 16 image gives 1024 bytes.
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return core::fail("png: " + message);
  }
  return out;
}

core::Result<std::string> encode_png(const shell::RgbaImage& img) {
  // Dividing instead of multiplying the sides can't overflow. A 16 by 16 image needs 1024 bytes:
  // 1024 / 4 / 16 is 16 and passes, 1020 gives 15 and fails.
  if (img.width == 0 || img.height == 0 || img.pixels.size() / 4 / img.width < img.height)
    return core::fail("png: bad image");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer, libpng only works out the size; the second call fills a string of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, img.pixels.data(), 0, nullptr))
    return core::fail(std::string("png: ") + image.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, img.pixels.data(), 0, nullptr))
    return core::fail(std::string("png: ") + image.message);
  out.resize(size);
  return out;
}

std::expected<LogoSize, std::string> validate_brand_logo(std::string_view bytes) {
  if (bytes.size() > kMaxLogoBytes) return std::unexpected("too-large");
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kPngSignature.data(), 8) != 0) return std::unexpected("not-png");
  // The first chunk must be IHDR (length 13); its size fields are checked
  // before libpng allocates anything for the pixels.
  if (bytes.size() < 8 + 8 + 13 || be32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR")
    return std::unexpected("decode");
  // Offsets 16 and 20 follow the signature, the chunk length and the chunk type; the 29-byte
  // minimum above covers both reads.
  const std::uint32_t w = be32(bytes, 16);
  const std::uint32_t h = be32(bytes, 20);
  if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) return std::unexpected("decode");
  if (w != h || !valid_side(w)) return std::unexpected("size");
  // Only a full decode shows whether the pixel data can be read; the pixels are dropped, so
  // callers that need them decode again.
  auto decoded = decode_png(bytes);
  if (!decoded) return std::unexpected("decode");
  if (decoded->width != decoded->height || !valid_side(decoded->width)) return std::unexpected("size");
  return LogoSize{decoded->width, decoded->height};
}

}  // namespace zelvane::tray
