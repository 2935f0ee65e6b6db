#ifndef MAVREL_LOGGING_LOG_CAPTURE_H_
#define MAVREL_LOGGING_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <string_view>

#include "src/logging/logging.h"

namespace mavrel::logging {

// For tests: records every log line written while it lives. One at a time per process, since
// it takes over the process-wide test sink.
class LogCapture {
 public:
  LogCapture() {
    TEST_SetSink([this](std::string_view record) {
      std::lock_guard lock(mu_);
      text_ += record;
    });
  }
  ~LogCapture() { TEST_SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace mavrel::logging

#endif  // MAVREL_LOGGING_LOG_CAPTURE_H_
