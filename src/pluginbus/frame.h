// Frames on a bus stream: a 4-byte big-endian body length N (1 <= N <= kMaxFrameBytes)
// followed by N bytes holding one envelope as JSON text.
//
// FrameReader is used by one reading task. FrameWriter is safe for concurrent use: each frame
// is written whole under its lock, so frames never interleave; the JSON text is built before
// the lock is taken. Neither owns the stream (it must outlive them).
#ifndef MAVREL_PLUGINBUS_FRAME_H_
#define MAVREL_PLUGINBUS_FRAME_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/pluginbus/envelope.h"
#include "src/pluginbus/stream.h"

namespace mavrel::pluginbus {

// The plain end of stream, before the first byte of a frame: "EOF".
extern const Error kEndOfStream;
// An end of stream inside a frame: "unexpected EOF".
extern const Error kUnexpectedEndOfStream;
// Returned by every write after a failed one: "frame writer: stream failed earlier".
extern const Error kWriterBroken;

inline constexpr size_t kFrameBufferBytes = 65536;

// What the JSON of one frame read from a peer may hold. Its tree takes far more memory than its
// text when the values are small (an empty array is two bytes of text and some fifty of tree),
// so the count of values bounds what one frame can make this end hold, whatever its length.
struct FrameBounds {
  size_t max_values = 500000;
  size_t max_depth = 512;
};

// The cause of the error of a frame refused for its bounds: "frame refused".
extern const Error kFrameRefused;
// The payload of that error: what the frame's top level said of itself, read without building
// its tree (each empty when missing, not a text, or longer than 256 bytes).
struct RefusedFrame {
  std::string id;
  std::string kind;
  std::string method;
};

// About how much memory the decoded envelope of a frame holds: its bytes and a tree slot with
// its heap share for every value.
size_t FrameMemoryBytes(size_t frame_bytes, size_t values);

class FrameReader {
 public:
  explicit FrameReader(ByteStream* stream, size_t buffer_bytes = kFrameBufferBytes,
                       FrameBounds bounds = {});

  // Reads exactly one frame and decodes it; `*bytes` (when given) gets FrameMemoryBytes of it.
  // Errors: kEndOfStream (clean end), kUnexpectedEndOfStream, "invalid frame length %d",
  // "decode envelope: ...", or the stream's read error; after those the stream must not be
  // read again, except after kReadWoken (the stream's WakeReader() before the frame began),
  // after which reading goes on. A frame past the bounds is read whole but not decoded: "frame
  // refused: parse json: more than N values" (or "nesting deeper than N levels"), wrapping
  // kFrameRefused with a RefusedFrame payload; the next frame may be read.
  Result<Envelope> ReadEnvelope(size_t* bytes = nullptr);
  // As ReadEnvelope, but returns the raw body (for tests and tools that relay frames).
  Result<std::string> ReadFrame();
  // The decoding half of ReadEnvelope, for a body that ReadFrame returned. `head` (when given)
  // is a head reader over that body that may have read its kind and method already, and
  // nothing further.
  Result<Envelope> Decode(std::string_view body, size_t* bytes = nullptr,
                          EnvelopeHeadReader* head = nullptr) const;
  const FrameBounds& bounds() const { return bounds_; }
  // True when the next ReadFrame() needs nothing from the stream: a whole frame (or a length
  // that it refuses) waits in the buffer.
  bool FrameBuffered() const;

 private:
  Status Fill(char* dst, size_t n, bool at_frame_start);

  ByteStream* stream_;
  const FrameBounds bounds_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

class FrameWriter {
 public:
  explicit FrameWriter(ByteStream* stream);

  // Encodes and writes one frame. Nothing is written when encoding fails ("encode envelope:
  // ...") or the body is too long ("frame too large: %d (max %d)"). A failed stream write is
  // returned unchanged and breaks the writer: every later call fails with kWriterBroken, so
  // no frame ever follows a partial one.
  Status WriteEnvelope(const Envelope& env);
  // Writes an already encoded body as one frame (same checks and breaking rule).
  Status WriteFrame(std::string_view body);

  // True once a stream write has failed.
  bool broken() const;

 private:
  ByteStream* stream_;
  mutable std::mutex mu_;
  bool broken_ = false;  // GUARDED_BY(mu_)
  std::string out_;      // GUARDED_BY(mu_); reused frame buffer
};

// The 4-byte big-endian length prefix followed by `body` (no checks).
std::string EncodeFrame(std::string_view body);
// The envelope as one frame: "encode envelope: ..." or "frame too large: %d (max %d)".
Result<std::string> EncodeEnvelopeFrame(const Envelope& env);

}  // namespace mavrel::pluginbus

#endif  // MAVREL_PLUGINBUS_FRAME_H_
