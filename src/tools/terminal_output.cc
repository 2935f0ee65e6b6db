#include "src/tools/terminal_output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "src/base/process.h"
#include "src/base/utf8.h"
#include "src/tools/args.h"

namespace mavrel::tools {

namespace {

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
  return done;
}

bool WriteAllFd(int fd, std::string_view data) { return WriteFd(fd, data) == data.size(); }

// A new unlinked file, readable and writable by its owner only; -1 when none can be made.
int OpenSpillFile() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec || dir.empty()) dir = "/tmp";
  std::string name = dir + "/.mavrel-term-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

OutputBuffer::OutputBuffer(size_t memory_cap) : cap_(memory_cap) {}

OutputBuffer::~OutputBuffer() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputBuffer::Append(std::string_view data) {
  if (data.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  size_ += data.size();
  if (fd_ < 0 && mem_.size() + data.size() > cap_) {
    const int fd = OpenSpillFile();
    if (fd >= 0 && WriteAllFd(fd, mem_)) {
      fd_ = fd;
      file_size_ = mem_.size();
      std::string().swap(mem_);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  // Once the file refuses bytes (a full disk), the rest stays in memory after them.
  if (fd_ >= 0 && mem_.empty()) {
    const size_t written = WriteFd(fd_, data);
    file_size_ += written;
    data.remove_prefix(written);
  }
  mem_.append(data);
}

uint64_t OutputBuffer::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

bool OutputBuffer::Spilled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ >= 0;
}

size_t OutputBuffer::MemoryBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mem_.size();
}

std::string OutputBuffer::Read(uint64_t offset, size_t n) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (offset >= size_) return "";
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  std::string out;
  if (offset < file_size_) {
    const size_t from_file = static_cast<size_t>(std::min<uint64_t>(n, file_size_ - offset));
    out.resize(from_file);
    size_t done = 0;
    while (done < from_file) {
      const ssize_t r =
          ::pread(fd_, out.data() + done, from_file - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    out.resize(done);
    if (done < from_file) return out;
    offset += done;
    n -= done;
  }
  if (n > 0) out.append(mem_, static_cast<size_t>(offset - file_size_), n);
  return out;
}

OutputView OutputView::Of(std::shared_ptr<const OutputBuffer> buffer) {
  OutputView v;
  const uint64_t size = buffer->Size();
  if (size > 0) v.pieces_.push_back({std::move(buffer), nullptr, 0, size});
  v.size_ = size;
  return v;
}

OutputView OutputView::Literal(std::string text) {
  OutputView v;
  v.size_ = text.size();
  if (!text.empty()) {
    v.pieces_.push_back({nullptr, std::make_shared<const std::string>(std::move(text)), 0, v.size_});
  }
  return v;
}

void OutputView::Append(const OutputView& other) {
  pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
  size_ += other.size_;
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
      v.pieces_.push_back({p.buffer, p.literal, p.offset + (from - pos), to - from});
      v.size_ += to - from;
    }
    pos = p_end;
  }
  return v;
}

std::string OutputView::Read(uint64_t offset, size_t n) const {
  std::string out;
  uint64_t pos = 0;
  const uint64_t end = std::min<uint64_t>(size_, offset + n);
  for (const Piece& p : pieces_) {
    const uint64_t p_end = pos + p.length;
    if (p_end > offset && pos < end) {
      const uint64_t from = std::max(offset, pos) - pos;
      const uint64_t to = std::min(end, p_end) - pos;
      if (p.buffer) {
        out += p.buffer->Read(p.offset + from, static_cast<size_t>(to - from));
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
  for (uint64_t off = 0; off < size_;) {
    const std::string chunk = Read(off, kChunk + utf8::kUTFMax);
    std::string_view piece = chunk;
    if (off + chunk.size() < size_ || chunk.size() > kChunk) {
      // Not the last piece: end it at a code-point boundary within kChunk bytes.
      const size_t cut = utf8::CutBytes(chunk, kChunk).size();
      piece = piece.substr(0, cut == 0 ? chunk.size() : cut);
    }
    if (piece.empty()) break;
    if (!fn(piece)) return;
    off += piece.size();
  }
}

bool OutputView::Blank() const {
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
    n += static_cast<int64_t>(utf8::RuneCount(s));
    return true;
  });
  return n;
}

std::string OutputView::HeadTail(int64_t max_chars, double tail_share, int64_t chars) const {
  const int64_t total = chars >= 0 ? chars : RuneCount();
  const HeadTailPlan plan = PlanHeadTail(total, max_chars, tail_share);
  if (plan.whole) return ReadAll();
  const size_t head_bytes = static_cast<size_t>(plan.head) * utf8::kUTFMax;
  std::string out = utf8::TruncateRunes(Read(0, head_bytes), static_cast<size_t>(plan.head));
  if (!plan.marker) return out;
  out += HeadTailMarker(plan.omitted);
  if (plan.tail > 0) {
    const uint64_t want = static_cast<uint64_t>(plan.tail) * utf8::kUTFMax;
    const uint64_t from = size_ > want ? size_ - want : 0;
    const std::string window = Read(from, static_cast<size_t>(size_ - from));
    std::string_view rest = window;
    for (int64_t k = 0; k < plan.tail && !rest.empty(); ++k) {
      const int size = utf8::DecodeLastRune(rest).size;
      rest.remove_suffix(static_cast<size_t>(size > 0 ? size : 1));
    }
    out += std::string_view(window).substr(rest.size());
  }
  return out;
}

std::string OutputView::Prefix(size_t max_bytes) const {
  return utf8::CutBytes(Read(0, max_bytes + utf8::kUTFMax), max_bytes);
}

Status OutputView::WriteTo(int fd) const {
  Status st = OK();
  for (uint64_t off = 0; off < size_ && st; off += kChunk) {
    if (!WriteAllFd(fd, Read(off, kChunk))) st = Fail(std::string(std::strerror(errno)));
  }
  return st;
}

}  // namespace mavrel::tools
