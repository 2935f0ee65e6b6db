/*
 * Writes the store's rows as a tagged binary stream and reads them back. A writer is used in the
 * order Begin, AddRow for each row, End; these queue pieces of output through Put and PutExternal,
 * and Flush hands the queue to writev in order. ReadSnapshot pulls the same sequence of values
 * through Reader and gives back either the complete snapshot or an error. A change to the order or
 * width of what AddRow writes needs the matching change in ReadSnapshot.
 */
#include "src/memory/vectorstore/snapshot_file.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace mavrel::vectorstore::internal {
namespace {

constexpr char kMagic[8] = {'M', 'V', 'V', 'S', 'N', 'A', 'P', '\0'};
constexpr uint8_t kRowTag = 0x01;
constexpr uint8_t kEndTag = 0xFF;
// Stored in the file and switched on by ReadSnapshot, so renumbering them changes how existing
// files are read.
constexpr uint8_t kText = 1, kInt64 = 2, kFloat32 = 3, kFloat64 = 4;
constexpr size_t kBufferBytes = 1 << 20;
// Vectors go to the file from where they lie, gathered by writev, rather than through the
// buffer: a snapshot write then reads each vector once instead of copying it twice, which
// leaves more of the memory bandwidth to searches running meanwhile.
constexpr size_t kExternalBytes = 1024;
constexpr size_t kMaxPieces = 512;  // below IOV_MAX
constexpr size_t kPendingBytes = 4 << 20;

// Limits of the reader: far above what the store writes, low enough that a corrupt length
// cannot make it allocate without bound.
constexpr uint32_t kMaxString = 64u << 20;
// Counts elements, not bytes: one vector may take up to 4 MiB.
constexpr uint32_t kMaxVector = 1u << 20;
constexpr uint32_t kMaxFields = 1u << 16;

// Reads errno, so it has to come straight after the failed system call.
Error SysError(std::string_view what) {
  return Errorf("{}: {}", what, std::strerror(errno));
}

// Hands out exact byte counts from a descriptor it does not close. The bytes of buf_ from pos_ up
// to len_ have been read from the file but not yet consumed.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // A value may straddle two buffer loads: with 3 bytes left and n = 8, it copies 3, refills and
  // copies the other 5. On an error `out` may be partly filled.
  Status Get(void* out, size_t n) {
    char* dst = static_cast<char*>(out);
    while (n > 0) {
      if (pos_ == len_) {
        MAVREL_RETURN_IF_ERROR(Fill());
        if (len_ == 0) return Fail("decode snapshot: unexpected end of file");
      }
      size_t take = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return OK();
  }

  template <typename T>
  Result<T> Num() {
    // Copies the bytes in the machine's own order, mirroring the writer's Put(&v, sizeof(v)), so T
    // must be trivially copyable.
    T v;
    MAVREL_RETURN_IF_ERROR(Get(&v, sizeof(v)));
    return v;
  }

  Result<std::string> String() {
    MAVREL_ASSIGN_OR_RETURN(uint32_t n, Num<uint32_t>());
    // Checked before the string is allocated, since n comes straight from the file.
    if (n > kMaxString) return Fail("decode snapshot: text too long");
    std::string s(n, '\0');
    MAVREL_RETURN_IF_ERROR(Get(s.data(), n));
    return s;
  }

  // True when nothing follows.
  Result<bool> AtEnd() {
    if (pos_ < len_) return false;
    // The buffer is used up, so only another read can tell. Bytes it brings in stay unconsumed.
    MAVREL_RETURN_IF_ERROR(Fill());
    return len_ == 0;
  }

 private:
  Status Fill() {
    buf_.resize(kBufferBytes);
    pos_ = 0;
    len_ = 0;
    for (;;) {
      // A short read is fine, as len_ records what arrived; 0 means end of file, which Get and
      // AtEnd recognise by len_ == 0.
      ssize_t got = ::read(fd_, buf_.data(), buf_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(SysError("decode snapshot: read"));
      len_ = static_cast<size_t>(got);
      return OK();
    }
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

SnapshotWriter::SnapshotWriter(int fd) : fd_(fd) { buf_.reserve(kBufferBytes); }

// Offsets into buf_ become addresses only here, where nothing more is appended until the write is
// done. After an error the queue is still full although part of it may be in the file, so the
// stream cannot be resumed.
Status SnapshotWriter::Flush() {
  std::vector<iovec> iov;
  iov.reserve(pieces_.size());
  for (const Piece& piece : pieces_) {
    const char* base = piece.external != nullptr ? piece.external : buf_.data() + piece.offset;
    iov.push_back({const_cast<char*>(base), piece.size});
  }
  size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, kMaxPieces));
    ssize_t n = ::writev(fd_, iov.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("write snapshot"));
    // writev may take fewer bytes than offered. With pieces of 10, 20 and 30 bytes and n = 25, the
    // first is passed over and the second is advanced by 15, leaving 5 for the next round. The >=
    // also steps over empty pieces, so they cannot stall the loop.
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  buf_.clear();
  pieces_.clear();
  pending_ = 0;
  return OK();
}

Status SnapshotWriter::Put(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  if (n >= kBufferBytes) {
    // Written at once, so the caller's bytes need not outlive the call.
    pieces_.push_back({p, 0, n});
    pending_ += n;
    return Flush();
  }
  // Flush empties buf_, and n is below kBufferBytes here, so the bytes fit afterwards.
  if (buf_.size() + n > kBufferBytes) MAVREL_RETURN_IF_ERROR(Flush());
  // Extends the last piece when it ends where buf_ ends: a 4-byte length and a 5-byte text become
  // one piece of 9. An external piece in between starts a new run, which keeps the output in
  // order.
  if (!pieces_.empty() && pieces_.back().external == nullptr &&
      pieces_.back().offset + pieces_.back().size == buf_.size()) {
    pieces_.back().size += n;
  } else {
    pieces_.push_back({nullptr, buf_.size(), n});
  }
  buf_.append(p, n);
  pending_ += n;
  return OK();
}

// From kExternalBytes up, only the pointer is queued, so the bytes must stay valid until a later
// Flush. 1536 floats are 6144 bytes and stay in place; 128 floats are 512 bytes and are copied.
Status SnapshotWriter::PutExternal(const char* data, size_t n) {
  if (n < kExternalBytes) return Put(data, n);
  pieces_.push_back({data, 0, n});
  pending_ += n;
  if (pieces_.size() >= kMaxPieces || pending_ >= kPendingBytes) return Flush();
  return OK();
}

Status SnapshotWriter::PutString(std::string_view s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  MAVREL_RETURN_IF_ERROR(Put(&n, sizeof(n)));
  return Put(s.data(), s.size());
}

Status SnapshotWriter::Begin(int64_t dimension) {
  MAVREL_RETURN_IF_ERROR(Put(kMagic, sizeof(kMagic)));
  uint32_t version = kSnapshotVersion;
  MAVREL_RETURN_IF_ERROR(Put(&version, sizeof(version)));
  return Put(&dimension, sizeof(dimension));
}

Status SnapshotWriter::AddRow(std::string_view collection, std::string_view field,
                              std::string_view id, std::span<const float> vec,
                              const Fields* fields) {
  MAVREL_RETURN_IF_ERROR(Put(&kRowTag, 1));
  MAVREL_RETURN_IF_ERROR(PutString(collection));
  MAVREL_RETURN_IF_ERROR(PutString(field));
  MAVREL_RETURN_IF_ERROR(PutString(id));
  uint32_t n = static_cast<uint32_t>(vec.size());
  MAVREL_RETURN_IF_ERROR(Put(&n, sizeof(n)));
  MAVREL_RETURN_IF_ERROR(PutExternal(reinterpret_cast<const char*>(vec.data()), vec.size_bytes()));
  // The count precedes the fields in the stream, hence a pass of its own. It must skip exactly the
  // types that the visitor below skips, or the reader would lose its place.
  uint32_t count = 0;
  if (fields != nullptr) {
    for (const auto& [name, value] : *fields) {
      if (!std::holds_alternative<std::vector<float>>(value) &&
          !std::holds_alternative<std::vector<double>>(value)) {
        ++count;
      }
    }
  }
  MAVREL_RETURN_IF_ERROR(Put(&count, sizeof(count)));
  if (fields != nullptr) {
    for (const auto& [name, value] : *fields) {
      Status st = std::visit(
          [&](const auto& v) -> Status {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              MAVREL_RETURN_IF_ERROR(PutString(name));
              MAVREL_RETURN_IF_ERROR(Put(&kText, 1));
              return PutString(v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              MAVREL_RETURN_IF_ERROR(PutString(name));
              MAVREL_RETURN_IF_ERROR(Put(&kInt64, 1));
              return Put(&v, sizeof(v));
            } else if constexpr (std::is_same_v<T, float>) {
              MAVREL_RETURN_IF_ERROR(PutString(name));
              MAVREL_RETURN_IF_ERROR(Put(&kFloat32, 1));
              return Put(&v, sizeof(v));
            } else if constexpr (std::is_same_v<T, double>) {
              MAVREL_RETURN_IF_ERROR(PutString(name));
              MAVREL_RETURN_IF_ERROR(Put(&kFloat64, 1));
              return Put(&v, sizeof(v));
            } else {
              return OK();  // vectors live in the row's own vector
            }
          },
          value);
      // The returns inside the visitor leave only the lambda, so its status is passed on here.
      MAVREL_RETURN_IF_ERROR(st);
    }
  }
  ++rows_;
  return OK();
}

// Must come last: until its Flush, earlier rows may still be queued in memory. rows_ is never
// reset, so a writer serves one snapshot.
Status SnapshotWriter::End() {
  MAVREL_RETURN_IF_ERROR(Put(&kEndTag, 1));
  MAVREL_RETURN_IF_ERROR(Put(&rows_, sizeof(rows_)));
  return Flush();
}

Result<PersistedSnapshot> ReadSnapshot(int fd) {
  Reader r(fd);
  char magic[sizeof(kMagic)];
  MAVREL_RETURN_IF_ERROR(r.Get(magic, sizeof(magic)));
  if (std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) return Fail("decode snapshot: bad magic");
  MAVREL_ASSIGN_OR_RETURN(uint32_t version, r.Num<uint32_t>());
  if (version != kSnapshotVersion) {
    return Fail(Errorf("decode snapshot: unknown version {}", version));
  }
  PersistedSnapshot snap;
  MAVREL_ASSIGN_OR_RETURN(snap.dimension, r.Num<int64_t>());
  uint64_t rows = 0;
  for (;;) {
    MAVREL_ASSIGN_OR_RETURN(uint8_t tag, r.Num<uint8_t>());
    if (tag == kEndTag) break;
    if (tag != kRowTag) return Fail(Errorf("decode snapshot: unknown record tag {}", tag));
    MAVREL_ASSIGN_OR_RETURN(std::string collection, r.String());
    MAVREL_ASSIGN_OR_RETURN(std::string field, r.String());
    PersistedRow row;
    MAVREL_ASSIGN_OR_RETURN(row.id, r.String());
    MAVREL_ASSIGN_OR_RETURN(uint32_t n, r.Num<uint32_t>());
    if (n > kMaxVector) return Fail("decode snapshot: vector too long");
    row.vec.resize(n);
    // For n = 0, Get returns at once without reading.
    MAVREL_RETURN_IF_ERROR(r.Get(row.vec.data(), n * sizeof(float)));
    MAVREL_ASSIGN_OR_RETURN(uint32_t count, r.Num<uint32_t>());
    if (count > kMaxFields) return Fail("decode snapshot: too many fields");
    for (uint32_t i = 0; i < count; ++i) {
      MAVREL_ASSIGN_OR_RETURN(std::string name, r.String());
      MAVREL_ASSIGN_OR_RETURN(uint8_t kind, r.Num<uint8_t>());
      switch (kind) {
        case kText: {
          MAVREL_ASSIGN_OR_RETURN(std::string v, r.String());
          // A repeated name overwrites the earlier value, here and in the other cases.
          row.fields[name] = std::move(v);
          break;
        }
        case kInt64: {
          MAVREL_ASSIGN_OR_RETURN(int64_t v, r.Num<int64_t>());
          row.fields[name] = v;
          break;
        }
        case kFloat32: {
          MAVREL_ASSIGN_OR_RETURN(float v, r.Num<float>());
          row.fields[name] = v;
          break;
        }
        case kFloat64: {
          MAVREL_ASSIGN_OR_RETURN(double v, r.Num<double>());
          row.fields[name] = v;
          break;
        }
        default:
          // The kind decides how many bytes follow, so an unknown one cannot be skipped.
          return Fail(Errorf("decode snapshot: unknown value kind {}", kind));
      }
    }
    // Appending keeps the file's order within a vector field; the maps are created at the first
    // row that names them.
    snap.rows[collection][field].push_back(std::move(row));
    ++rows;
  }
  MAVREL_ASSIGN_OR_RETURN(uint64_t declared, r.Num<uint64_t>());
  // Compares the writer's own count with the rows decoded here.
  if (declared != rows) {
    return Fail(Errorf("decode snapshot: end record counts {} rows, file holds {}", declared, rows));
  }
  MAVREL_ASSIGN_OR_RETURN(bool at_end, r.AtEnd());
  if (!at_end) return Fail("decode snapshot: data after the end record");
  return snap;
}

}  // namespace mavrel::vectorstore::internal
