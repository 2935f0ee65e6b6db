// The captured output of a terminal session, bounded in memory and on disk: an OutputBuffer
// keeps what a stream wrote in memory up to a cap and past it moves it to unlinked 0600 files
// of its own (segments, gone with the buffer). Past the keep cap the oldest segment is dropped,
// so a runaway command keeps only its newest output; when no file can be written, the newest
// bytes stay in memory within twice the memory cap. What was dropped is counted, and views
// begin with a line that says so. An OutputView is a read-only text made of byte ranges of
// buffers and literal pieces, so that cursors, sizes, previews and saved files cover the whole
// kept output without ever holding it in memory at once.
//
// OutputBuffer is safe for one appender and any number of readers at once; Append never throws.
// An OutputView holds its buffers alive; a range whose bytes were dropped after the view was
// made reads as nothing.
#ifndef MAVREL_TOOLS_TERMINAL_OUTPUT_H_
#define MAVREL_TOOLS_TERMINAL_OUTPUT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace mavrel::tools {

// The in-memory cap of one stream of a session.
inline constexpr size_t kTerminalMemoryCap = size_t{16} << 20;
// The most of one stream a session keeps, memory and spill files together.
inline constexpr uint64_t kTerminalKeepCap = uint64_t{64} << 20;

// The line a view of a buffer begins with once `dropped` bytes of it are gone.
std::string DroppedOutputNote(uint64_t dropped, uint64_t kept);

class OutputBuffer {
 public:
  // Segments of the spill are `memory_cap` bytes each; `keep_cap` is rounded up to whole
  // segments (at least two).
  explicit OutputBuffer(size_t memory_cap = kTerminalMemoryCap,
                        uint64_t keep_cap = kTerminalKeepCap);
  ~OutputBuffer();
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Appends `data`, dropping the oldest bytes past the caps.
  void Append(std::string_view data);
  // Bytes ever appended, dropped ones included: offsets count from the first byte written.
  uint64_t Size() const;
  // Bytes [0, Dropped()) are gone.
  uint64_t Dropped() const;
  // Bytes [offset, offset + n) clamped to the size; the part below Dropped() reads as nothing.
  std::string Read(uint64_t offset, size_t n) const;
  bool Spilled() const;
  // Bytes held in memory now.
  size_t MemoryBytes() const;
  // Bytes held in spill files now.
  uint64_t FileBytes() const;

 private:
  struct Segment {
    int fd;
    uint64_t start;  // offset of its first byte
    uint64_t size;
  };
  void DropFrontSegment();   // REQUIRES(mu_)
  void DropAllSegments();    // REQUIRES(mu_)
  // Appends to the spill; returns the bytes that could not be written.
  std::string_view AppendToFiles(std::string_view data);  // REQUIRES(mu_)
  void AppendLocked(std::string_view data);  // REQUIRES(mu_)

  mutable std::mutex mu_;
  const size_t cap_;
  const uint64_t keep_cap_;
  std::vector<Segment> segments_;  // contiguous, from dropped_ up to mem_start_
  bool files_failed_ = false;      // a spill file refused bytes: memory only from now on
  std::string mem_;                // bytes [mem_start_, size_)
  uint64_t mem_start_ = 0;
  uint64_t dropped_ = 0;
  uint64_t size_ = 0;
};

class OutputView {
 public:
  OutputView() = default;
  // The first `size` bytes of `buffer` (its size now when omitted).
  static OutputView Of(std::shared_ptr<const OutputBuffer> buffer);
  static OutputView Literal(std::string text);

  uint64_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Append(const OutputView& other);
  OutputView Slice(uint64_t offset, uint64_t length) const;
  std::string Read(uint64_t offset, size_t n) const;
  // The whole text; only for views known to be small.
  std::string ReadAll() const { return Read(0, size_); }
  // Calls `fn` with consecutive pieces that never split a code point; stops early when `fn`
  // returns false.
  void ForEachChunk(const std::function<bool(std::string_view)>& fn) const;

  // Empty or only white space.
  bool Blank() const;
  // Code points (an invalid byte counts as one).
  int64_t RuneCount() const;
  // TruncateHeadTail of the text, reading only its ends. `chars`, when not negative, is the
  // text's RuneCount, known already.
  std::string HeadTail(int64_t max_chars, double tail_share, int64_t chars = -1) const;
  // The first `max_bytes` bytes, cut back to a code-point boundary.
  std::string Prefix(size_t max_bytes) const;
  // Writes the whole text to `fd`.
  Status WriteTo(int fd) const;

 private:
  struct Piece {
    std::shared_ptr<const OutputBuffer> buffer;  // null for a literal
    std::shared_ptr<const std::string> literal;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::vector<Piece> pieces_;
  uint64_t size_ = 0;
};

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_TERMINAL_OUTPUT_H_
