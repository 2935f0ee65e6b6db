/*
 * Append routes a stream's bytes to memory or to spill segments under one mutex, so that segments_
 * covers [dropped_, mem_start_) and mem_ the rest up to size_; an offset alone then tells where a
 * byte lives. A view is built on a Snap of the buffer, and ReadAt later takes bytes from the
 * snapshot's files first and from the live buffer after that. Slicing and joining views rearranges
 * pieces without reading any output. The text readers first turn gaps into note lines through
 * Rendered, then fetch the bytes.
 */
#include "src/tools/terminal_output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "src/base/process.h"
#include "src/base/utf8.h"
#include "src/tools/args.h"

namespace mavrel::tools {

namespace {

// 1 MiB, the step in which ForEachChunk and WriteTo go through a view.
constexpr size_t kChunk = size_t{1} << 20;

// Bytes of `data` written to `fd` (all of them unless a write fails).
size_t WriteFd(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A short count tells AppendToFiles which tail was refused and has to stay in memory.
  return done;
}

bool WriteAllFd(int fd, std::string_view data) { return WriteFd(fd, data) == data.size(); }

// A new unlinked file, readable and writable by its owner only; -1 when none can be made.
int OpenSpillFile() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec || dir.empty()) dir = "/tmp";
  std::string name = dir + "/.mavrel-term-XXXXXX";
  // mkostemp fills in the X's in place, so it needs the writable buffer. O_CLOEXEC keeps the
  // descriptor out of programs the process starts.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

// The note's length has nothing to do with `dropped`, so offsets into rendered text differ from
// stream offsets once there is a gap.
std::string DroppedOutputNote(uint64_t dropped, uint64_t kept) {
  return fmt::format("[输出过多：较早的 {} 字节已丢弃，只保留最新的 {} 字节]\n", dropped, kept);
}

// With a cap of 0 each segment would count as full at once and AppendToFiles would open files
// without end, hence the minimum of 1. The keep cap leaves room for one full segment besides the
// one being filled.
OutputBuffer::OutputBuffer(size_t memory_cap, uint64_t keep_cap)
    : cap_(std::max<size_t>(memory_cap, 1)),
      keep_cap_(std::max<uint64_t>(keep_cap, 2 * uint64_t{cap_})) {}

OutputBuffer::~OutputBuffer() = default;

OutputBuffer::SpillFile::~SpillFile() { ::close(fd); }

// Needs at least one segment. dropped_ moves to where the next segment starts, or to mem_start_
// when this was the last.
void OutputBuffer::DropFrontSegment() {
  // The file closes once no view holds it any more.
  dropped_ = segments_.front().start + segments_.front().size;
  segments_.erase(segments_.begin());
}

void OutputBuffer::DropAllSegments() {
  while (!segments_.empty()) DropFrontSegment();
}

// `data` must begin at stream offset mem_start_, which is why AppendLocked passes the old memory
// before the new bytes. Each segment is filled to cap_ before another is opened.
std::string_view OutputBuffer::AppendToFiles(std::string_view data) {
  while (!data.empty()) {
    if (segments_.empty() || segments_.back().size >= cap_) {
      const int fd = OpenSpillFile();
      if (fd < 0) return data;
      std::shared_ptr<const SpillFile> file;
      try {
        // Nothing owns the descriptor until the SpillFile exists, so a failed allocation has to
        // close it by hand.
        file = std::make_shared<const SpillFile>(fd);
      } catch (...) {
        ::close(fd);
        throw;
      }
      segments_.push_back({std::move(file), mem_start_, 0});
      // The oldest segments go once the rest holds the keep cap.
      uint64_t kept = 0;
      for (const Segment& seg : segments_) kept += seg.size;
      // Makes room for a full new segment in advance. With caps of 16 and 64 MiB, four full
      // segments hold 64, so one goes; 48 + 16 fits and the loop stops. The size check protects
      // the segment just added.
      while (segments_.size() > 1 && kept + cap_ > keep_cap_) {
        kept -= segments_.front().size;
        DropFrontSegment();
      }
    }
    Segment& seg = segments_.back();
    const std::string_view piece = data.substr(0, cap_ - seg.size);
    const size_t written = WriteFd(seg.file->fd, piece);
    seg.size += written;
    // Moves together with seg.size, which keeps the files ending exactly where memory begins.
    mem_start_ += written;
    data.remove_prefix(written);
    if (written < piece.size()) return data;
  }
  return data;
}

// size_ grows first, so it is right even if an allocation below throws. Bytes stay in memory while
// they fit in cap_, then go to files, and after a file failure stay in memory for good.
void OutputBuffer::AppendLocked(std::string_view data) {
  size_ += data.size();
  const bool spilling = !segments_.empty() && !files_failed_;
  if (!spilling && !files_failed_ && mem_.size() + data.size() <= cap_) {
    mem_.append(data);
    return;
  }
  if (!files_failed_) {
    // Memory first, then the new bytes; whatever a file refuses stays in memory.
    std::string_view rest = AppendToFiles(mem_);
    if (rest.empty()) {
      // The swap releases the memory itself; clear() would keep the capacity.
      std::string().swap(mem_);
      rest = AppendToFiles(data);
      if (rest.empty()) return;
      files_failed_ = true;
      mem_.assign(rest);
      return;
    }
    files_failed_ = true;
    // Cuts off the part the files took, by length because `rest` points into mem_. If 10 of 16
    // bytes were written, the last 6 remain and start at mem_start_.
    mem_.erase(0, mem_.size() - rest.size());
  }
  mem_.append(data);
  // Memory only: keep the newest bytes, trimming in steps of the cap so that each byte moves
  // once at most.
  if (mem_.size() > 2 * cap_) {
    const size_t cut = mem_.size() - cap_;
    // The files hold older bytes than memory, so they must go before its front is cut; otherwise a
    // hole would open between the two.
    DropAllSegments();
    mem_.erase(0, cut);
    mem_start_ += cut;
    dropped_ = mem_start_;
  }
}

void OutputBuffer::Append(std::string_view data) {
  if (data.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  try {
    AppendLocked(data);
  } catch (const std::exception&) {
    // Out of memory: everything held so far goes, the count stays right.
    DropAllSegments();
    std::string().swap(mem_);
    // The count already includes the bytes that failed, so they are reported as dropped too.
    mem_start_ = dropped_ = size_;
  }
}

uint64_t OutputBuffer::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

uint64_t OutputBuffer::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

bool OutputBuffer::Spilled() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Can turn false again: after a file failure, trimming memory drops the segments.
  return !segments_.empty();
}

size_t OutputBuffer::MemoryBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mem_.size();
}

uint64_t OutputBuffer::FileBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t n = 0;
  for (const Segment& seg : segments_) n += seg.size;
  return n;
}

namespace {

// Appends bytes [offset, end) that `segments` hold to `out`, from `offset` on while they are
// contiguous; returns the offset reached.
uint64_t ReadSegments(const std::vector<OutputBuffer::Segment>& segments, uint64_t offset,
                      uint64_t end, std::string* out) {
  for (const OutputBuffer::Segment& seg : segments) {
    if (offset >= end) break;
    const uint64_t seg_end = seg.start + seg.size;
    if (offset >= seg_end) continue;
    // A hole ends the read, so bytes from beyond it are never joined to earlier ones.
    if (offset < seg.start) break;
    const size_t want = static_cast<size_t>(std::min(end, seg_end) - offset);
    const size_t at = out->size();
    out->resize(at + want);
    size_t done = 0;
    while (done < want) {
      // pread leaves the file position alone, so readers do not disturb where the appender's next
      // write goes.
      const ssize_t r = ::pread(seg.file->fd, out->data() + at + done, want - done,
                                static_cast<off_t>(offset - seg.start + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    out->resize(at + done);
    offset += done;
    if (done < want) break;
  }
  return offset;
}

}  // namespace

std::string OutputBuffer::Read(uint64_t offset, size_t n) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (offset >= size_) return "";
  // Clamping n before adding keeps the sum from overflowing for a huge n.
  const uint64_t end = offset + std::min<uint64_t>(n, size_ - offset);
  // With 100 bytes written and 40 dropped, Read(30, 20) returns only the 10 bytes from 40 to 49.
  offset = std::max(offset, dropped_);
  std::string out;
  offset = ReadSegments(segments_, offset, end, &out);
  // If a file read stopped short, offset is still below mem_start_ and nothing from memory may
  // follow.
  if (offset < end && offset >= mem_start_) {
    out.append(mem_, static_cast<size_t>(offset - mem_start_), static_cast<size_t>(end - offset));
  }
  return out;
}

// Copying the segments shares the open files rather than their contents. Bytes still in memory are
// not captured, which is why ReadAt needs the buffer as well.
std::shared_ptr<const OutputBuffer::Snapshot> OutputBuffer::Snap() const {
  auto snap = std::make_shared<Snapshot>();
  std::lock_guard<std::mutex> lock(mu_);
  snap->size = size_;
  snap->dropped = dropped_;
  snap->segments = segments_;
  return snap;
}

std::string OutputBuffer::ReadAt(const Snapshot& snap, uint64_t offset, size_t n) const {
  if (offset >= snap.size) return "";
  const uint64_t end = offset + std::min<uint64_t>(n, snap.size - offset);
  offset = std::max(offset, snap.dropped);
  std::string out;
  // Needs no lock: the snapshot does not change, and its recorded sizes hide what the last file
  // gained since.
  offset = ReadSegments(snap.segments, offset, end, &out);
  if (offset < end) {
    // In memory when the snapshot was taken: in memory still, or moved to a newer file.
    std::lock_guard<std::mutex> lock(mu_);
    // Once dropped_ has passed this offset the bytes are gone, and reading on would return later
    // output in their place.
    if (offset >= dropped_) {
      offset = ReadSegments(segments_, offset, end, &out);
      if (offset < end && offset >= mem_start_) {
        out.append(mem_, static_cast<size_t>(offset - mem_start_),
                   static_cast<size_t>(end - offset));
      }
    }
  }
  return out;
}

// For 100 bytes with 40 dropped this gives a gap of 40 that notes 60 kept, then a piece of length
// 60 at stream offset 40.
OutputView OutputView::Of(std::shared_ptr<const OutputBuffer> buffer) {
  OutputView v;
  // One snapshot: the counts agree with each other and with the files it keeps readable.
  std::shared_ptr<const OutputBuffer::Snapshot> snap = buffer->Snap();
  const uint64_t dropped = snap->dropped;
  const uint64_t kept = snap->size - dropped;
  if (dropped > 0) v.Add({.length = dropped, .gap = true, .kept = kept});
  if (kept > 0) {
    v.Add({.buffer = std::move(buffer), .snap = std::move(snap), .offset = dropped,
           .length = kept});
  }
  return v;
}

OutputView OutputView::Literal(std::string text) {
  OutputView v;
  const uint64_t n = text.size();
  if (n > 0) {
    v.Add({.literal = std::make_shared<const std::string>(std::move(text)), .length = n});
  }
  return v;
}

// The other methods add pieces through here, which keeps both totals in step with pieces_.
void OutputView::Add(Piece p) {
  size_ += p.length;
  if (p.gap) gap_bytes_ += p.length;
  pieces_.push_back(std::move(p));
}

void OutputView::Append(const OutputView& other) {
  for (const Piece& p : other.pieces_) Add(p);
}

OutputView OutputView::Slice(uint64_t offset, uint64_t length) const {
  OutputView v;
  if (offset >= size_) return v;
  length = std::min(length, size_ - offset);
  uint64_t pos = 0;
  for (const Piece& p : pieces_) {
    const uint64_t p_end = pos + p.length;
    if (p_end > offset && pos < offset + length) {
      const uint64_t from = std::max(offset, pos);
      const uint64_t to = std::min(offset + length, p_end);
      Piece part = p;
      // The piece keeps its source and only its range narrows. On a gap of 40 followed by 60 kept
      // bytes, Slice(30, 20) gives a gap of 10 and 10 bytes from offset 40.
      part.offset = p.offset + (from - pos);
      part.length = to - from;
      v.Add(std::move(part));
    }
    pos = p_end;
  }
  return v;
}

OutputView OutputView::SliceKept(uint64_t max_kept) const {
  uint64_t kept = 0;
  uint64_t length = 0;
  for (const Piece& p : pieces_) {
    // Stopping before the next piece is looked at is what leaves out a gap that follows the last
    // kept byte.
    if (kept >= max_kept) break;
    if (p.gap) {
      length += p.length;
      continue;
    }
    const uint64_t take = std::min(p.length, max_kept - kept);
    kept += take;
    length += take;
  }
  return Slice(0, length);
}

// The result has no gaps, so a reading function that calls itself on it goes only one level deep.
OutputView OutputView::Rendered() const {
  if (gap_bytes_ == 0) return *this;
  OutputView v;
  for (const Piece& p : pieces_) {
    if (p.gap) {
      v.Append(Literal(DroppedOutputNote(p.length, p.kept)));
    } else {
      v.Add(p);
    }
  }
  return v;
}

std::string OutputView::ReadAll() const {
  if (gap_bytes_ > 0) return Rendered().ReadAll();
  return Read(0, size_);
}

std::string OutputView::Read(uint64_t offset, size_t n) const {
  if (gap_bytes_ > 0) return Rendered().Read(offset, n);
  std::string out;
  uint64_t pos = 0;
  const uint64_t end = std::min<uint64_t>(size_, offset + n);
  for (const Piece& p : pieces_) {
    const uint64_t p_end = pos + p.length;
    if (p_end > offset && pos < end) {
      const uint64_t from = std::max(offset, pos) - pos;
      const uint64_t to = std::min(end, p_end) - pos;
      if (p.buffer) {
        out += p.buffer->ReadAt(*p.snap, p.offset + from, static_cast<size_t>(to - from));
      } else {
        out.append(*p.literal, static_cast<size_t>(p.offset + from), static_cast<size_t>(to - from));
      }
    }
    pos = p_end;
    if (pos >= end) break;
  }
  return out;
}

void OutputView::ForEachChunk(const std::function<bool(std::string_view)>& fn) const {
  if (gap_bytes_ > 0) return Rendered().ForEachChunk(fn);
  for (uint64_t off = 0; off < size_;) {
    // The extra bytes show whether a code point straddles the 1 MiB mark.
    const std::string chunk = Read(off, kChunk + utf8::kUTFMax);
    std::string_view piece = chunk;
    if (off + chunk.size() < size_ || chunk.size() > kChunk) {
      // Not the last piece: end it at a code-point boundary within kChunk bytes.
      const size_t cut = utf8::CutBytes(chunk, kChunk).size();
      // A cut of 0 would make no progress, so the whole chunk is passed on instead.
      piece = piece.substr(0, cut == 0 ? chunk.size() : cut);
    }
    // Nothing came back although off is below size_: the bytes are gone from the buffer, and going
    // on would loop forever.
    if (piece.empty()) break;
    if (!fn(piece)) return;
    off += piece.size();
  }
}

// A gap renders as a visible note, so it counts as text. An empty view never runs the callback and
// stays blank.
bool OutputView::Blank() const {
  if (gap_bytes_ > 0) return false;
  bool blank = true;
  ForEachChunk([&](std::string_view s) {
    blank = utf8::TrimSpace(s).empty();
    return blank;
  });
  return blank;
}

int64_t OutputView::RuneCount() const {
  int64_t n = 0;
  ForEachChunk([&](std::string_view s) {
    // Counts per chunk can be summed because ForEachChunk does not split a code point.
    n += static_cast<int64_t>(utf8::RuneCount(s));
    return true;
  });
  return n;
}

std::string OutputView::HeadTail(int64_t max_chars, double tail_share, int64_t chars) const {
  if (gap_bytes_ > 0) return Rendered().HeadTail(max_chars, tail_share, chars);
  const int64_t total = chars >= 0 ? chars : RuneCount();
  const HeadTailPlan plan = PlanHeadTail(total, max_chars, tail_share);
  if (plan.whole) return ReadAll();
  // Enough bytes for plan.head code points of the greatest length; TruncateRunes cuts off the
  // surplus.
  const size_t head_bytes = static_cast<size_t>(plan.head) * utf8::kUTFMax;
  std::string out = utf8::TruncateRunes(Read(0, head_bytes), static_cast<size_t>(plan.head));
  if (!plan.marker) return out;
  out += HeadTailMarker(plan.omitted);
  if (plan.tail > 0) {
    const uint64_t want = static_cast<uint64_t>(plan.tail) * utf8::kUTFMax;
    const uint64_t from = size_ > want ? size_ - want : 0;
    const std::string window = Read(from, static_cast<size_t>(size_ - from));
    std::string_view rest = window;
    // Steps back plan.tail code points from the end, so `rest` shrinks to the part not wanted. The
    // window may begin inside a code point, which does not matter when counting from the end.
    for (int64_t k = 0; k < plan.tail && !rest.empty(); ++k) {
      const int size = utf8::DecodeLastRune(rest).size;
      rest.remove_suffix(static_cast<size_t>(size > 0 ? size : 1));
    }
    out += std::string_view(window).substr(rest.size());
  }
  return out;
}

std::string OutputView::Prefix(size_t max_bytes) const {
  // Reads slightly past the limit so that CutBytes can see whether it falls inside a code point.
  return utf8::CutBytes(Read(0, max_bytes + utf8::kUTFMax), max_bytes);
}

Status OutputView::WriteTo(int fd) const {
  if (gap_bytes_ > 0) return Rendered().WriteTo(fd);
  Status st = OK();
  for (uint64_t off = 0; off < size_ && st; off += kChunk) {
    // A chunk may end inside a code point here, since the bytes are joined again in the output.
    // The first failure ends the loop.
    if (!WriteAllFd(fd, Read(off, kChunk))) st = Fail(std::string(std::strerror(errno)));
  }
  return st;
}

}  // namespace mavrel::tools
