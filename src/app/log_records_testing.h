// Test helper of the app package: the JSON log records written while it lives.
#ifndef MAVREL_APP_LOG_RECORDS_TESTING_H_
#define MAVREL_APP_LOG_RECORDS_TESTING_H_

#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/logging/logging.h"

namespace mavrel::app::testing {

class Records {
 public:
  Records() {
    logging::Configure("json", "INFO");
    logging::TEST_SetSink([this](std::string_view record) {
      auto j = nlohmann::json::parse(record, nullptr, false);
      std::lock_guard<std::mutex> lock(mu_);
      if (!j.is_discarded()) records_.push_back(std::move(j));
    });
  }
  ~Records() { logging::TEST_SetSink(nullptr); }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // The records whose "msg" is `msg`, in the order written.
  std::vector<nlohmann::json> With(std::string_view msg) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& r : records_) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }
  // Polls for a record of `msg` for up to 30 s.
  bool WaitFor(std::string_view msg) {
    for (int i = 0; i < 3000; ++i) {
      if (!With(msg).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> records_;
};

}  // namespace mavrel::app::testing

#endif  // MAVREL_APP_LOG_RECORDS_TESTING_H_
