// Store: the narrow view of the settings table mavrel_config that the settings manager needs.
// One implementation works on the database (DatabaseStore); tests may bring an in-memory one.
// Implementations are safe for concurrent use.
#ifndef MAVREL_CONFIG_STORE_H_
#define MAVREL_CONFIG_STORE_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"

namespace mavrel::config {

// The value column as the database returned it; nullopt is SQL NULL.
using StoredValue = std::optional<std::string>;

// One row of mavrel_config, as written.
struct StoredRow {
  std::string key;
  std::string value;  // JSON text of the document {"v": value}, or of its sealed form
  std::string value_type;
  std::string module;
  bool is_secret = false;
  std::chrono::system_clock::time_point updated_at;
};

class Store {
 public:
  virtual ~Store() = default;
  // The value column of the row with `key`; nullopt (outer) when there is no such row.
  virtual Result<std::optional<StoredValue>> Load(const Context& ctx, std::string_view key) = 0;
  // Inserts the row or replaces every column of the row with the same key.
  virtual Status Upsert(const Context& ctx, const StoredRow& row) = 0;
  // Deletes the row with `key`; no row is no error.
  virtual Status Delete(const Context& ctx, std::string_view key) = 0;
  // Key and value column of every row.
  virtual Result<std::vector<std::pair<std::string, StoredValue>>> List(const Context& ctx) = 0;
};

}  // namespace mavrel::config

#endif  // MAVREL_CONFIG_STORE_H_
