#include "src/plugins/stderr_log.h"

#include <utility>

#include "src/base/utf8.h"

namespace mavrel::plugins {

StderrLog::StderrLog(logging::Logger log, std::string message, StderrLogOptions options)
    : log_(std::move(log)),
      message_(std::move(message)),
      suppressed_message_(message_ + "_suppressed"),
      options_(options),
      clock_(options.clock != nullptr ? options.clock : Clock::Real()) {}

StderrLog::~StderrLog() { Flush(); }

void StderrLog::Line(std::string_view line) {
  const auto now = clock_->SteadyNow();
  if (!started_ || now - window_start_ >= options_.interval) {
    Flush();
    started_ = true;
    window_start_ = now;
    logged_ = 0;
  }
  if (logged_ >= options_.lines_per_interval) {
    ++suppressed_;
    return;
  }
  ++logged_;
  if (!log_.Enabled(logging::Level::kInfo)) return;
  if (line.size() > options_.max_line_bytes) {
    log_.Info(message_, {{"line", utf8::CutBytes(line, options_.max_line_bytes)},
                         {"line_bytes", line.size()}});
  } else {
    log_.Info(message_, {{"line", line}});
  }
}

void StderrLog::Flush() {
  if (suppressed_ == 0) return;
  const uint64_t lines = suppressed_;
  suppressed_ = 0;
  log_.Warn(suppressed_message_, {{"lines", lines}});
}

}  // namespace mavrel::plugins
