// The login QR code as a PNG file, rendered in process: the code's modules from libqrencode
// (level L, the smallest version that holds the content, case-sensitive 8-bit data), drawn by
// libpng at 6 pixels per module with a one-module white margin, in 8-bit grey. Thread-safe.
#ifndef MAVREL_PLUGINS_WECHAT_QR_H_
#define MAVREL_PLUGINS_WECHAT_QR_H_

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace mavrel::plugins::wechat {

inline constexpr int kQRPixelsPerModule = 6;
inline constexpr int kQRMarginModules = 1;

// The code's modules, row by row (true = dark).
struct QRMatrix {
  int width = 0;
  std::vector<bool> dark;
};

Result<QRMatrix> EncodeQR(std::string_view content);

// Writes the QR image of `content` to `path` (created or replaced, mode 0600). A blank content
// fails with "empty qr content". When the content cannot be encoded, the one-pixel white
// placeholder is written instead (and its write error, if any, is the result).
Status WriteQRCodePNG(const std::string& path, std::string_view content);

// A PNG of 1 x 1 pixel, 8-bit grey, white.
Status WriteQRCodePlaceholder(const std::string& path);

}  // namespace mavrel::plugins::wechat

#endif  // MAVREL_PLUGINS_WECHAT_QR_H_
