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
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The counting behind a bounded log: within each interval the first `per_interval` records
// pass, the rest are counted. Not synchronised.
class LogWindow {
 public:
  LogWindow(size_t per_interval, std::chrono::nanoseconds interval)
      : per_interval_(per_interval), interval_(interval) {}
  // Whether the record at `now` may be logged. When `now` begins a new interval, the count left
  // out of the last one is returned in `*ended` (else 0 there) before the new one is counted.
  bool Admit(std::chrono::steady_clock::time_point now, uint64_t* ended);
  // The count left out since the last report, which starts again from 0.
  uint64_t TakeSuppressed() { return std::exchange(suppressed_, 0); }

 private:
  const size_t per_interval_;
  const std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point window_start_{};
  bool started_ = false;
  size_t logged_ = 0;        // records logged in the current interval
  uint64_t suppressed_ = 0;  // records left out since the last report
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
  LogWindow window_;
};

// The console entries of the lines one read of a child's standard error brought, in order:
// each line (`system` false), or in a burst, when there are more than kConsoleLinesPerRead,
// first one note of how many were left out (`system` true) and then the newest
// kConsoleLinesPerRead. A child that floods its standard error thus costs the reader little per
// line, and the console still shows how every burst ended. Empties `lines`.
inline constexpr size_t kConsoleLinesPerRead = 64;
void ShowStderrBatch(std::vector<std::string>& lines,
                     const std::function<void(std::string text, bool system)>& append);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_STDERR_LOG_H_
