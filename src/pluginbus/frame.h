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

class FrameReader {
 public:
  explicit FrameReader(ByteStream* stream, size_t buffer_bytes = kFrameBufferBytes);

  // Reads exactly one frame and decodes it. Errors: kEndOfStream (clean end),
  // kUnexpectedEndOfStream, "invalid frame length %d", "decode envelope: ...", or the
  // stream's read error. After an error the stream must not be read again.
  Result<Envelope> ReadEnvelope();
  // As ReadEnvelope, but returns the raw body (for tests and tools that relay frames).
  Result<std::string> ReadFrame();

 private:
  Status Fill(char* dst, size_t n, bool at_frame_start);

  ByteStream* stream_;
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

}  // namespace mavrel::pluginbus

#endif  // MAVREL_PLUGINBUS_FRAME_H_
