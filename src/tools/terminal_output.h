// The captured output of a terminal session, bounded in memory: an OutputBuffer keeps what a
// stream wrote in memory up to a cap and past it moves everything to an unlinked 0600 file of
// its own (gone with the buffer). An OutputView is a read-only text made of byte ranges of
// buffers and literal pieces, so that cursors, sizes, previews and saved files cover the whole
// output without ever holding it in memory at once.
//
// OutputBuffer is safe for one appender and any number of readers at once. An OutputView
// holds its buffers alive and reads only the bytes that existed when it was made.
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

class OutputBuffer {
 public:
  explicit OutputBuffer(size_t memory_cap = kTerminalMemoryCap);
  ~OutputBuffer();
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Appends `data`. Should the spill file fail, the bytes stay in memory: output is never
  // dropped.
  void Append(std::string_view data);
  uint64_t Size() const;
  // Bytes [offset, offset + n) clamped to the size.
  std::string Read(uint64_t offset, size_t n) const;
  bool Spilled() const;
  // Bytes held in memory now.
  size_t MemoryBytes() const;

 private:
  mutable std::mutex mu_;
  const size_t cap_;
  int fd_ = -1;             // the spill file, once made
  uint64_t file_size_ = 0;  // bytes [0, file_size_) are in the file
  std::string mem_;         // bytes [file_size_, size_)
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
