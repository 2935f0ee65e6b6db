// The file format of "snapshot.gob", the in-process store's rows on disk. A tagged binary
// stream, little-endian:
//
//   header   "MVVSNAP\0", u32 version (1), i64 dimension
//   row      u8 0x01, str collection, str vector field, str id, u32 n, n raw float32,
//            u32 field count, then per field: str name, u8 kind, value
//              kind 1 text (str), 2 int64, 3 float32, 4 float64
//   end      u8 0xFF, u64 number of rows
//
// where str is u32 length followed by the bytes. Rows of one vector field come in list order.
// Anything after the end record, a short file, a count that disagrees or a value past the
// reader's limits makes the file undecodable. Vector values are never written as fields.
// Not synchronised: one writer or reader per file.
#ifndef MAVREL_MEMORY_VECTORSTORE_SNAPSHOT_FILE_H_
#define MAVREL_MEMORY_VECTORSTORE_SNAPSHOT_FILE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/memory/vectorstore/vector_store.h"

namespace mavrel::vectorstore::internal {

inline constexpr uint32_t kSnapshotVersion = 1;

// Streams a snapshot into an open file descriptor through a buffer.
class SnapshotWriter {
 public:
  // Does not own `fd`.
  explicit SnapshotWriter(int fd);
  Status Begin(int64_t dimension);
  // Fields whose value is a vector (of either float width) are left out. `vec` is written
  // from where it lies: it must stay unchanged until End() returns.
  Status AddRow(std::string_view collection, std::string_view field, std::string_view id,
                std::span<const float> vec, const Fields* fields);
  // Writes the end record and flushes the buffer (not to stable storage).
  Status End();

 private:
  // A run of output: bytes of buf_ from `offset`, or `size` bytes at `external`.
  struct Piece {
    const char* external;
    size_t offset;
    size_t size;
  };
  Status Put(const void* data, size_t n);
  // Writes `n` bytes from where they lie (small runs are copied into the buffer).
  Status PutExternal(const char* data, size_t n);
  Status PutString(std::string_view s);
  Status Flush();

  int fd_;
  std::string buf_;
  std::vector<Piece> pieces_;  // what Flush writes, in order
  size_t pending_ = 0;         // bytes in pieces_
  uint64_t rows_ = 0;
};

struct PersistedRow {
  std::string id;
  std::vector<float> vec;
  Fields fields;
};

// Collection -> vector field -> rows in list order.
using PersistedRows = std::map<std::string, std::map<std::string, std::vector<PersistedRow>>>;

struct PersistedSnapshot {
  int64_t dimension = 0;
  PersistedRows rows;
};

// Reads a whole snapshot from `fd`. Errors start with "decode snapshot: ".
Result<PersistedSnapshot> ReadSnapshot(int fd);

}  // namespace mavrel::vectorstore::internal

#endif  // MAVREL_MEMORY_VECTORSTORE_SNAPSHOT_FILE_H_
