/*
 * Decides for each line whether it is logged or merely counted, and thins out large batches for
 * the console. Line and Flush both take the count through TakeSuppressed, which resets it, so a
 * dropped line is reported once.
 */
#include "src/plugins/stderr_log.h"

#include <utility>

#include <fmt/format.h>

#include "src/base/utf8.h"

namespace mavrel::plugins {

bool LogWindow::Admit(std::chrono::steady_clock::time_point now, uint64_t* ended) {
  *ended = 0;
  // Windows are not on a fixed grid: one opens with the first record that arrives after the last
  // has run out. With a 10 s interval, records at 0 s and 25 s open windows at 0 s and 25 s.
  if (!started_ || now - window_start_ >= interval_) {
    *ended = TakeSuppressed();
    started_ = true;
    window_start_ = now;
    logged_ = 0;
  }
  if (logged_ >= per_interval_) {
    ++suppressed_;
    return false;
  }
  ++logged_;
  return true;
}

StderrLog::StderrLog(logging::Logger log, std::string message, StderrLogOptions options)
    : log_(std::move(log)),
      message_(std::move(message)),
      suppressed_message_(message_ + "_suppressed"),
      options_(options),
      clock_(options.clock != nullptr ? options.clock : Clock::Real()),
      window_(options.lines_per_interval, options.interval) {}

StderrLog::~StderrLog() { Flush(); }

void StderrLog::Line(std::string_view line) {
  uint64_t ended = 0;
  const bool admitted = window_.Admit(clock_->SteadyNow(), &ended);
  // Written before the current line, and even if that line is refused, because Admit has already
  // reset the count.
  if (ended > 0) log_.Warn(suppressed_message_, {{"lines", ended}});
  if (!admitted) return;
  // Tested after Admit, so lines use up the window whatever the log level.
  if (!log_.Enabled(logging::Level::kInfo)) return;
  if (line.size() > options_.max_line_bytes) {
    log_.Info(message_, {{"line", utf8::CutBytes(line, options_.max_line_bytes)},
                         {"line_bytes", line.size()}});
  } else {
    log_.Info(message_, {{"line", line}});
  }
}

void StderrLog::Flush() {
  const uint64_t lines = window_.TakeSuppressed();
  if (lines == 0) return;
  log_.Warn(suppressed_message_, {{"lines", lines}});
}

void ShowStderrBatch(std::vector<std::string>& lines,
                     const std::function<void(std::string text, bool system)>& append) {
  size_t first = 0;
  if (lines.size() > kConsoleLinesPerRead) {
    // For 100 lines, `first` is 36: the note reports 36 and entries 36 to 99 follow.
    first = lines.size() - kConsoleLinesPerRead;
    append(fmt::format("{} stderr lines not shown (burst)", first), true);
  }
  for (size_t i = first; i < lines.size(); ++i) append(std::move(lines[i]), false);
  lines.clear();
}

}  // namespace mavrel::plugins
