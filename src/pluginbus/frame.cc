#include "src/pluginbus/frame.h"

#include <cstring>
#include <exception>

#include "src/base/json_bounded.h"

namespace mavrel::pluginbus {

const Error kEndOfStream{"EOF"};
const Error kUnexpectedEndOfStream{"unexpected EOF"};
const Error kWriterBroken{"frame writer: stream failed earlier"};
const Error kFrameRefused{"frame refused"};

size_t FrameMemoryBytes(size_t frame_bytes, size_t values) {
  // A value slot of the tree and the heap block behind a container or a text.
  constexpr size_t kPerValue = sizeof(nlohmann::json) + 48;
  return frame_bytes + values * kPerValue;
}

Result<std::string> EncodeEnvelopeFrame(const Envelope& env) {
  // The text is written after room for its length, which is filled in once known: the frame
  // is built in one buffer, never copied.
  std::string frame(4, '\0');
  MAVREL_RETURN_IF_ERROR(EncodeEnvelopeTo(env, frame));
  const size_t body = frame.size() - 4;
  if (body > kMaxFrameBytes) {
    return Fail(Errorf("frame too large: {} (max {})", body, kMaxFrameBytes));
  }
  const auto n = static_cast<uint32_t>(body);
  frame[0] = static_cast<char>((n >> 24) & 0xff);
  frame[1] = static_cast<char>((n >> 16) & 0xff);
  frame[2] = static_cast<char>((n >> 8) & 0xff);
  frame[3] = static_cast<char>(n & 0xff);
  return frame;
}

namespace {

// Reads the texts "id", "kind" and "method" of a frame's top-level object without building
// anything of it.
class TopLevelPeek {
 public:
  explicit TopLevelPeek(RefusedFrame* out) : out_(out) {}
  bool null() { return Value(); }
  bool boolean(bool) { return Value(); }
  bool number_integer(nlohmann::json::number_integer_t) { return Value(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return Value(); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return Value(); }
  bool binary(nlohmann::json::binary_t&) { return Value(); }
  bool string(std::string& v) {
    if (depth_ == 1 && slot_ != nullptr && v.size() <= 256) *slot_ = std::move(v);
    return Value();
  }
  bool start_object(std::size_t) {
    ++depth_;
    slot_ = nullptr;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth_;
    slot_ = nullptr;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& k) {
    slot_ = nullptr;
    if (depth_ != 1) return true;
    if (k == "id") slot_ = &out_->id;
    if (k == "kind") slot_ = &out_->kind;
    if (k == "method") slot_ = &out_->method;
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  bool Value() {
    slot_ = nullptr;
    return true;
  }
  RefusedFrame* out_;
  std::string* slot_ = nullptr;
  size_t depth_ = 0;
};

RefusedFrame PeekTopLevel(std::string_view body) {
  RefusedFrame out;
  TopLevelPeek peek(&out);
  try {
    (void)nlohmann::json::sax_parse(body.begin(), body.end(), &peek);
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace

std::string EncodeFrame(std::string_view body) {
  std::string out;
  out.reserve(4 + body.size());
  const auto n = static_cast<uint32_t>(body.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(body);
  return out;
}

FrameReader::FrameReader(ByteStream* stream, size_t buffer_bytes, FrameBounds bounds)
    : stream_(stream), bounds_(bounds), buf_(buffer_bytes == 0 ? 1 : buffer_bytes) {}

Status FrameReader::Fill(char* dst, size_t n, bool at_frame_start) {
  size_t got = 0;
  while (got < n) {
    if (start_ < end_) {
      size_t take = std::min(n - got, end_ - start_);
      std::memcpy(dst + got, buf_.data() + start_, take);
      start_ += take;
      got += take;
      continue;
    }
    // Large remainders go straight into the destination instead of through the buffer.
    const bool direct = n - got >= buf_.size();
    Result<size_t> r =
        direct ? stream_->Read(dst + got, n - got) : stream_->Read(buf_.data(), buf_.size());
    if (!r) {
      // A wake-up between frames is the caller's to see; inside a frame it only costs a turn.
      if (Is(r.error(), kReadWoken)) {
        if (got == 0 && at_frame_start) return Fail(r.error());
        continue;
      }
      return Fail(r.error());
    }
    if (*r == 0) break;
    if (direct) {
      got += *r;
    } else {
      start_ = 0;
      end_ = *r;
    }
  }
  if (got == n) return OK();
  if (got == 0 && at_frame_start) return Fail(kEndOfStream);
  return Fail(kUnexpectedEndOfStream);
}

Result<std::string> FrameReader::ReadFrame() {
  unsigned char len[4];
  MAVREL_RETURN_IF_ERROR(Fill(reinterpret_cast<char*>(len), 4, true));
  const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) |
                     (uint32_t{len[2]} << 8) | uint32_t{len[3]};
  if (n == 0 || n > kMaxFrameBytes) return Fail(Errorf("invalid frame length {}", n));
  std::string body(n, '\0');
  MAVREL_RETURN_IF_ERROR(Fill(body.data(), n, false));
  return body;
}

bool FrameReader::FrameBuffered() const {
  if (end_ - start_ < 4) return false;
  const auto* len = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) |
                     uint32_t{len[3]};
  return n == 0 || n > kMaxFrameBytes || end_ - start_ - 4 >= n;
}

Result<Envelope> FrameReader::ReadEnvelope(size_t* bytes) {
  MAVREL_ASSIGN_OR_RETURN(std::string body, ReadFrame());
  return Decode(body, bytes);
}

Result<Envelope> FrameReader::Decode(std::string_view body, size_t* bytes,
                                     EnvelopeHeadReader* head) const {
  size_t values = 0;
  // In a small frame the envelope's own fields are much of the text: they are read without a
  // tree and only the payloads are built. In a large one the payloads are nearly all of it, and
  // a look over the text first would only add to their decoding. A frame that the head reader
  // does not take goes to the decoder, whose verdict stands.
  if (body.size() <= kFrameBufferBytes) {
    std::optional<EnvelopeHeadReader> own;
    if (head == nullptr) head = &own.emplace(body, bounds_.max_values, bounds_.max_depth);
    if (std::optional<Envelope> env = head->FinishWithPayloads(&values)) {
      if (bytes != nullptr) *bytes = FrameMemoryBytes(4 + body.size(), values);
      return std::move(*env);
    }
  }
  auto env = DecodeEnvelopeBounded(body, bounds_.max_values, bounds_.max_depth, &values);
  if (!env && Is(env.error(), mavrel::json::kParseBoundExceeded)) {
    return Fail(Error::WithPayload("frame refused: " + env.error().message(), PeekTopLevel(body),
                                   kFrameRefused));
  }
  if (env && bytes != nullptr) *bytes = FrameMemoryBytes(4 + body.size(), values);
  return env;
}

FrameWriter::FrameWriter(ByteStream* stream) : stream_(stream) {}

Status FrameWriter::WriteEnvelope(const Envelope& env) {
  MAVREL_ASSIGN_OR_RETURN(std::string body, EncodeEnvelope(env));
  return WriteFrame(body);
}

Status FrameWriter::WriteFrame(std::string_view body) {
  if (body.size() > kMaxFrameBytes) {
    return Fail(Errorf("frame too large: {} (max {})", body.size(), kMaxFrameBytes));
  }
  if (body.empty()) return Fail(Errorf("invalid frame length {}", 0));
  std::lock_guard<std::mutex> lock(mu_);
  if (broken_) return Fail(kWriterBroken);
  // One write per frame: the length and the body leave together, so each frame reaches the
  // peer at once without waiting for more output.
  out_.clear();
  const auto n = static_cast<uint32_t>(body.size());
  out_.push_back(static_cast<char>((n >> 24) & 0xff));
  out_.push_back(static_cast<char>((n >> 16) & 0xff));
  out_.push_back(static_cast<char>((n >> 8) & 0xff));
  out_.push_back(static_cast<char>(n & 0xff));
  out_.append(body);
  Status st = stream_->Write(out_);
  if (out_.capacity() > 4 * kFrameBufferBytes) std::string().swap(out_);
  if (!st) broken_ = true;
  return st;
}

bool FrameWriter::broken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return broken_;
}

}  // namespace mavrel::pluginbus
