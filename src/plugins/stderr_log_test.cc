#include "src/plugins/stderr_log.h"

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/logging/log_capture.h"

namespace mavrel::plugins {
namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Within an interval the first lines are logged and the rest counted; the count is reported
// once when the next interval begins and once more at the end; long lines are cut.
TEST(StderrLogTest, BoundedPerIntervalWithTheRestCounted) {
  logging::LogCapture capture;
  SimulatedClock clock;
  {
    StderrLog log(logging::Component("test").With("plugin_id", "noisy"), "plugin.stderr",
                  {.lines_per_interval = 3, .interval = std::chrono::seconds(10),
                   .max_line_bytes = 8, .clock = &clock});
    for (int i = 0; i < 10; ++i) log.Line("line " + std::to_string(i));
    clock.Advance(std::chrono::seconds(10));
    log.Line("0123456789abcdef");
    log.Line("next");
    log.Line("third");
    log.Line("over");
    log.Line("over again");
  }
  const std::string text = capture.Text();
  EXPECT_EQ(Count(text, "msg=plugin.stderr "), 6u) << text;
  EXPECT_EQ(Count(text, "msg=plugin.stderr_suppressed "), 2u) << text;
  EXPECT_NE(text.find("plugin_id=noisy lines=7"), std::string::npos) << text;
  EXPECT_NE(text.find("plugin_id=noisy lines=2"), std::string::npos) << text;
  EXPECT_NE(text.find("line=01234567 line_bytes=16"), std::string::npos) << text;
  EXPECT_EQ(text.find("line 3"), std::string::npos) << text;
}

}  // namespace
}  // namespace mavrel::plugins
