/*
 * Turns text into a square black-on-white PNG file. The content goes through libqrencode to a
 * matrix of dark flags, which is scaled up into one grey byte per pixel and handed to a shared
 * libpng writer. When encoding fails, a single white pixel goes through that same writer, so the
 * caller still gets a valid image. The functions share no state.
 */
#include "src/plugins/wechat/qr.h"

#include <fcntl.h>
#include <png.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "src/base/utf8.h"

namespace mavrel::plugins::wechat {

namespace {

// Writes an 8-bit grey image; the file is created without following a link and kept private.
Status WriteGreyPNG(const std::string& path, int width, int height,
                    const std::vector<unsigned char>& pixels) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  // An existing file keeps its mode through O_TRUNC.
  (void)::fchmod(fd, 0600);
  // On success the stream owns the descriptor and fclose closes both; on failure it must still be
  // closed here, with errno saved first because close may overwrite it.
  FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    int e = errno;
    ::close(fd);
    return Fail(Errorf("open {}: {}", path, std::strerror(e)));
  }
  png_image image;
  // libpng's simplified API needs the struct zeroed and its version set before use.
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_GRAY;
  // A row stride of 0 means tightly packed rows, so pixels must hold width * height bytes.
  int ok = png_image_write_to_stdio(&image, f, 0, pixels.data(), 0, nullptr);
  std::string message = ok ? "" : image.message;
  png_image_free(&image);
  // Buffered bytes may reach the file only at fclose, so its failure counts as a write error,
  // unless libpng already failed and has the more precise message.
  if (std::fclose(f) != 0 && ok) {
    return Fail(Errorf("write {}: {}", path, std::strerror(errno)));
  }
  if (!ok) return Fail(Errorf("write png {}: {}", path, message));
  return OK();
}

}  // namespace

Result<QRMatrix> EncodeQR(std::string_view content) {
  std::string text(content);
  // Level L, the smallest version that holds the content, 8-bit data, case-sensitive: the
  // densest code, which phones scan best from a chat image.
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (code == nullptr) return Fail(Errorf("qrencode: {}", std::strerror(errno)));
  QRMatrix m;
  m.width = code->width;
  m.dark.resize(static_cast<size_t>(code->width) * static_cast<size_t>(code->width));
  // Only the lowest bit of a libqrencode byte tells dark from light; the other bits describe the
  // module's role and must be masked off.
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  QRcode_free(code);
  return m;
}

Status WriteQRCodePlaceholder(const std::string& path) {
  return WriteGreyPNG(path, 1, 1, {255});
}

Status WriteQRCodePNG(const std::string& path, std::string_view content) {
  if (utf8::TrimSpace(content).empty()) return Fail("empty qr content");
  Result<QRMatrix> m = EncodeQR(content);
  if (!m) return WriteQRCodePlaceholder(path);
  // The margin counts on both sides: a 21-module code gives (21 + 2) * 6 = 138 pixels a side.
  const int side = (m->width + 2 * kQRMarginModules) * kQRPixelsPerModule;
  std::vector<unsigned char> pixels(static_cast<size_t>(side) * static_cast<size_t>(side), 255);
  for (int y = 0; y < m->width; ++y) {
    for (int x = 0; x < m->width; ++x) {
      if (!m->dark[static_cast<size_t>(y) * static_cast<size_t>(m->width) + static_cast<size_t>(x)]) {
        continue;
      }
      // Module (0, 0) starts at pixel (6, 6), right after the margin, and fills columns and rows 6
      // to 11.
      const int px = (x + kQRMarginModules) * kQRPixelsPerModule;
      const int py = (y + kQRMarginModules) * kQRPixelsPerModule;
      for (int dy = 0; dy < kQRPixelsPerModule; ++dy) {
        std::memset(&pixels[static_cast<size_t>(py + dy) * static_cast<size_t>(side) +
                            static_cast<size_t>(px)],
                    0, kQRPixelsPerModule);
      }
    }
  }
  return WriteGreyPNG(path, side, side, pixels);
}

}  // namespace mavrel::plugins::wechat
