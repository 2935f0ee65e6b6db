#include "src/app/adapters.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/perception/message.h"
#include "src/perception/plugin_proxy.h"
#include "src/tools/registry.h"

namespace mavrel::app::internal {
namespace {

// A platform that records what reaches it.
class RecordingProxy final : public perception::PTPluginProxy {
 public:
  std::string Platform() const override { return "fake"; }
  Result<std::optional<perception::SendResult>> SendMessage(
      const Context&, const perception::TransmissionTarget& target,
      const perception::UnifiedMessage& message) override {
    std::lock_guard<std::mutex> lock(mu);
    targets.push_back(target);
    texts.push_back(perception::PlainText(message));
    return std::optional<perception::SendResult>(
        perception::SendResult{.success = true, .platform_message_id = "m1"});
  }

  std::mutex mu;
  std::vector<perception::TransmissionTarget> targets;
  std::vector<std::string> texts;
};

// send_message from the tool registry through the adapter and the transmission hub to a
// platform: the message and its target arrive whole, and a repeat inside the window is not
// sent again.
TEST(MessageSenderAdapterTest, SendMessageReachesThePlatformThroughTheHub) {
  SimulatedClock clock;
  perception::TransmissionManager hub({.clock = &clock});
  auto proxy = std::make_shared<RecordingProxy>();
  hub.RegisterPlugin(proxy);
  MessageSenderAdapter sender(&hub);
  tools::Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<tools::SendMessageTool>(&sender)));

  tools::Args args = {{"platform", "fake"}, {"chat_id", "c1"}, {"text", "你好 **world**"}};
  auto first = registry.Execute(Context::Background(), "send_message", args, {});
  ASSERT_TRUE(first.result.has_value());
  EXPECT_TRUE(first.result->success) << first.result->error;

  tools::Args again = {{"platform", "fake"}, {"chat_id", "c1"}, {"text", "你好 **world**"}};
  auto second = registry.Execute(Context::Background(), "send_message", again, {});
  ASSERT_TRUE(second.result.has_value());
  EXPECT_TRUE(second.result->success) << second.result->error;

  std::lock_guard<std::mutex> lock(proxy->mu);
  ASSERT_EQ(proxy->texts.size(), 1u);
  EXPECT_EQ(proxy->texts[0], "你好 **world**");
  EXPECT_EQ(proxy->targets[0].platform, "fake");
  EXPECT_EQ(proxy->targets[0].platform_chat_id, std::optional<std::string>("c1"));
}

}  // namespace
}  // namespace mavrel::app::internal
