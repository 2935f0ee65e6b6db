// The captured output of a terminal session, bounded in memory and on disk: an OutputBuffer
// keeps what a stream wrote in memory up to a cap and past it moves it to unlinked 0600 files
// of its own (segments, gone with the buffer). Past the keep cap the oldest segment is dropped,
// so a runaway command keeps only its newest output; when no file can be written, the newest
// bytes stay in memory within twice the memory cap. What was dropped is counted. An OutputView
// is a read-only text made of byte ranges of buffers, literal pieces and gaps (the dropped
// bytes of a buffer), so that cursors, sizes, previews and saved files cover the whole kept
// output without ever holding it in memory at once. Offsets and sizes of a view count the
// stream's bytes from the first ever written, dropped ones included, so a cursor keeps its
// place however much is dropped later; its text shows each gap as a line that says how many
// bytes went there.
//
// OutputBuffer is safe for one appender and any number of readers at once; Append never throws.
// An OutputView holds its buffers and the spill files it covers alive, so it reads the same
// bytes however much is dropped after it was made. Only when no spill file could be written
// does a view lose bytes that memory had to let go of since (they read as nothing).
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

// The line that stands in the text for `dropped` bytes that are gone, the stream keeping the
// newest `kept`.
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

  struct SpillFile {
    explicit SpillFile(int fd) : fd(fd) {}
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    const int fd;
  };
  struct Segment {
    std::shared_ptr<const SpillFile> file;
    uint64_t start;  // offset of its first byte
    uint64_t size;
  };
  // The buffer at one moment: its counts and the spill files then kept, which stay readable
  // for as long as the snapshot lives.
  struct Snapshot {
    uint64_t size = 0;
    uint64_t dropped = 0;
    std::vector<Segment> segments;
  };
  std::shared_ptr<const Snapshot> Snap() const;
  // As Read, for the bytes of `snap`: those in its files from them, the rest (in memory then)
  // from the buffer now.
  std::string ReadAt(const Snapshot& snap, uint64_t offset, size_t n) const;

 private:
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
  // Everything `buffer` holds now: a gap of its dropped bytes, then the kept ones.
  static OutputView Of(std::shared_ptr<const OutputBuffer> buffer);
  static OutputView Literal(std::string text);

  // Stream bytes: gaps count their dropped bytes.
  uint64_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Append(const OutputView& other);
  // Stream bytes [offset, offset + length).
  OutputView Slice(uint64_t offset, uint64_t length) const;
  // The start of the view that holds at most `max_kept` bytes that are still there, with the
  // gaps before them; a gap right after them is left out.
  OutputView SliceKept(uint64_t max_kept) const;
  // Bytes of the view that were dropped.
  uint64_t GapBytes() const { return gap_bytes_; }
  // The view with each gap shown as its DroppedOutputNote line: the text that is read.
  OutputView Rendered() const;

  // The reading functions read the rendered text (offsets into that text).
  std::string Read(uint64_t offset, size_t n) const;
  // The whole text; only for views known to be small.
  std::string ReadAll() const;
  // Calls `fn` with consecutive pieces that never split a code point; stops early when `fn`
  // returns false.
  void ForEachChunk(const std::function<bool(std::string_view)>& fn) const;

  // Empty or only white space (a view with a gap never is).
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
    std::shared_ptr<const OutputBuffer> buffer;  // null for a literal or a gap
    std::shared_ptr<const OutputBuffer::Snapshot> snap;  // with `buffer`
    std::shared_ptr<const std::string> literal;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool gap = false;
    uint64_t kept = 0;  // a gap's: what its stream kept
  };
  void Add(Piece p);
  std::vector<Piece> pieces_;
  uint64_t size_ = 0;
  uint64_t gap_bytes_ = 0;
};

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_TERMINAL_OUTPUT_H_
