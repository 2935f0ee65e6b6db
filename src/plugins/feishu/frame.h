// The long connection's frame as a plain value, and its binary form. The decoder is bounded:
// a frame over kMaxFrameBytes or with more than kMaxFrameHeaders headers is refused, and so is
// one that lacks any of SeqID, LogID, service and method.
//
// Encoding writes the fields in number order: the four required ones, one record per header,
// payload_encoding and payload_type always (empty when unset), the payload only when present,
// LogIDNew always. Pure functions; safe from any thread.
#ifndef MAVREL_PLUGINS_FEISHU_FRAME_H_
#define MAVREL_PLUGINS_FEISHU_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace mavrel::plugins::feishu {

inline constexpr size_t kMaxFrameBytes = 8 << 20;
inline constexpr size_t kMaxFrameHeaders = 256;

// Values of Frame::method.
inline constexpr int32_t kMethodControl = 0;
inline constexpr int32_t kMethodData = 1;

struct Frame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int32_t service = 0;
  int32_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string payload_encoding;
  std::string payload_type;
  std::optional<std::string> payload;
  std::string log_id_new;

  // The value of the first header named `key`, or "".
  std::string Header(std::string_view key) const;
  // The value of the first header named `key` that is a decimal integer; 0 when none is.
  int64_t HeaderInt(std::string_view key) const;
};

Result<std::string> EncodeFrame(const Frame& frame);
Result<Frame> DecodeFrame(std::string_view data);

}  // namespace mavrel::plugins::feishu

#endif  // MAVREL_PLUGINS_FEISHU_FRAME_H_
