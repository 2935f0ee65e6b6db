// A settings store that counts the single-key reads of the store it wraps: tests and benchmarks
// use it to see which look-ups reach the settings table. Safe for concurrent use.
#ifndef MAVREL_CONFIG_COUNTING_STORE_H_
#define MAVREL_CONFIG_COUNTING_STORE_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/config/store.h"

namespace mavrel::config {

class CountingStore : public Store {
 public:
  explicit CountingStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}
  int loads() const {
    std::lock_guard<std::mutex> l(mu_);
    return loads_;
  }
  Result<std::optional<StoredValue>> Load(const Context& ctx, std::string_view key) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++loads_;
    }
    return inner_->Load(ctx, key);
  }
  Status Upsert(const Context& ctx, const StoredRow& row) override {
    return inner_->Upsert(ctx, row);
  }
  Status Delete(const Context& ctx, std::string_view key) override {
    return inner_->Delete(ctx, key);
  }
  Result<std::vector<std::pair<std::string, StoredValue>>> List(const Context& ctx) override {
    return inner_->List(ctx);
  }

 private:
  std::unique_ptr<Store> inner_;
  mutable std::mutex mu_;
  int loads_ = 0;
};

}  // namespace mavrel::config

#endif  // MAVREL_CONFIG_COUNTING_STORE_H_
