// StderrLog: writes the standard-error lines of one child process (a plug-in or an application
// instance) to the process log at a bounded rate. Within each interval the first
// `lines_per_interval` lines are logged, each cut to `max_line_bytes`; the rest are only
// counted, and the count is reported in one record when the next interval begins or when the
// stream ends (Flush). The runtime console keeps every line; only the log is bounded, so that a
// child that floods its standard error cannot fill the disk.
//
// Thread safety: one StderrLog serves one reader thread; it is not safe for concurrent use.
#ifndef MAVREL_PLUGINS_STDERR_LOG_H_
#define MAVREL_PLUGINS_STDERR_LOG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/logging/logging.h"

namespace mavrel::plugins {

struct StderrLogOptions {
  // Lines logged per interval and per process; the rest are counted.
  size_t lines_per_interval = 10;
  std::chrono::nanoseconds interval = std::chrono::seconds(10);
  // A logged line is cut to this many bytes (at a character boundary).
  size_t max_line_bytes = 512;
  // Not owned; default Clock::Real().
  Clock* clock = nullptr;
};

class StderrLog {
 public:
  // Lines are logged at INFO as `message` with the attribute "line" (and "line_bytes", the
  // original length, when the line was cut); the count of the lines left out goes to `message`
  // + "_suppressed" at WARN with the attribute "lines". `log` carries the attributes that name
  // the process (logging::Logger::With).
  StderrLog(logging::Logger log, std::string message, StderrLogOptions options = {});
  ~StderrLog();  // Flush()
  StderrLog(const StderrLog&) = delete;
  StderrLog& operator=(const StderrLog&) = delete;

  void Line(std::string_view line);
  // Reports the lines left out since the last report, if any.
  void Flush();

 private:
  const logging::Logger log_;
  const std::string message_;
  const std::string suppressed_message_;
  const StderrLogOptions options_;
  Clock* const clock_;
  std::chrono::steady_clock::time_point window_start_{};
  bool started_ = false;
  size_t logged_ = 0;       // lines logged in the current interval
  uint64_t suppressed_ = 0;  // lines left out since the last report
};

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_STDERR_LOG_H_
