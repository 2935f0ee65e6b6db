#include "src/brain/terminal_notifier.h"

#include <thread>

#include <gtest/gtest.h>

#include "src/base/temp_dir.h"
#include "src/brain/brain.h"
#include "src/context/chain_store.h"
#include "src/context/node_cache.h"
#include "src/db/testing.h"
#include "src/tools/terminal_session.h"

namespace mavrel::brain {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class TerminalNotifierTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    chains_ = context::NewChainManager(database_.get(), context::NewInProcessNodeCache());
    auto chain = chains_->CreateChain(Context(), {.is_main = true, .purpose = "main"});
    ASSERT_TRUE(chain) << chain.error().message();
    chain_id_ = chain->id;
    brain_ = std::make_unique<Brain>(BrainOptions{.chains = chains_.get()});
  }
  std::vector<context::Node> Nodes() {
    return chains_->GetLatestVisibleNodes(Context(), chain_id_, 100).value_or(
        std::vector<context::Node>{});
  }

  // The chain's completion notice, waited for a bounded time.
  std::optional<context::Node> WaitForNotice() {
    for (int i = 0; i < 600; ++i) {
      for (const context::Node& n : Nodes()) {
        if (n.content.value("event", "") == "command_complete") return n;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::unique_ptr<db::Database> database_;
  std::unique_ptr<context::ChainManager> chains_;
  std::string chain_id_;
  std::unique_ptr<Brain> brain_;
};

TEST_P(TerminalNotifierTest, BackgroundCommandReachesItsChain) {
  TempDir dir("notifier");
  tools::TerminalSessionTool tool({.save_dir = dir.path(), .quick_wait = 200ms});
  tool.SetCompletionNotifier(
      std::make_shared<TerminalCompletionNotifier>(chains_.get(), brain_.get(), logging::Logger()));
  brain_->ChainState(chain_id_)->ClearWakeup();

  const tools::ToolContext tc{.chain_id = chain_id_, .caller = "brain"};
  tools::ToolResult r = *tool.Execute(Context(), {{"command", "read x; echo got $x; exit 3"}}, tc)
                             .result;
  ASSERT_EQ(r.data["background"], true) << r.output;
  ASSERT_TRUE(tool.Execute(Context(), {{"action", "write"}, {"session_id", r.data["session_id"]},
                                       {"input", "go"}},
                           tc).result->success);
  std::optional<context::Node> notice = WaitForNotice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->node_type, "system");
  EXPECT_EQ(notice->role, "system");
  EXPECT_DOUBLE_EQ(notice->importance_score, 0.5);
  EXPECT_EQ(notice->metadata, (json{{"source", "terminal_completion_notifier"}}));
  EXPECT_EQ(notice->content["command"], "read x; echo got $x; exit 3");
  EXPECT_EQ(notice->content["session_id"], r.data["session_id"]);
  EXPECT_EQ(notice->content["exit_code"], 3);
  EXPECT_EQ(notice->content["status"], "exit code 3");
  EXPECT_EQ(notice->content["output_summary"], "got go\n");
  EXPECT_TRUE(notice->content["duration"].get<std::string>().ends_with("s"));
  // The node is visible before the notifier has returned from its append and woken the chain.
  bool woken = false;
  for (int i = 0; i < 600 && !woken; ++i) {
    woken = brain_->ChainState(chain_id_)->ClearWakeup();
    if (!woken) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(woken) << "the chain was woken";
}

// The session's time to live does not end a command that runs longer: it finishes on its own
// and the chain is told it succeeded, with its output.
TEST_P(TerminalNotifierTest, CommandPastItsTimeToLiveIsReportedAsDone) {
  TempDir dir("notifier");
  tools::TerminalSessionTool tool(
      {.save_dir = dir.path(), .session_ttl = 2s, .quick_wait = 200ms});
  tool.SetCompletionNotifier(
      std::make_shared<TerminalCompletionNotifier>(chains_.get(), brain_.get(), logging::Logger()));
  const tools::ToolContext tc{.chain_id = chain_id_, .caller = "brain"};
  tools::ToolResult r =
      *tool.Execute(Context(), {{"command", "sleep 6; echo built"}}, tc).result;
  ASSERT_EQ(r.data["background"], true) << r.output;
  std::optional<context::Node> notice = WaitForNotice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->content["session_id"], r.data["session_id"]);
  EXPECT_EQ(notice->content["exit_code"], 0);
  EXPECT_EQ(notice->content["status"], "success");
  EXPECT_EQ(notice->content["output_summary"], "built\n");
}

// A notice enters the chain as a tool result would: a known secret in the command or the
// output is gone, and so is the start of one that the summary's cut left at its end.
TEST_P(TerminalNotifierTest, NoticeLosesTheKnownSecrets) {
  TempDir dir("notifier");
  tools::TerminalSessionTool tool({.save_dir = dir.path(), .quick_wait = 200ms});
  const std::vector<std::string> secrets = {"sk-live-0123456789abcdef", "cut-token-ABCDEFGHIJ"};
  // The tool cuts the summary with the output after the cut in view; the notifier redacts what
  // reaches the chain once more.
  tool.SetSecretSource([&] { return secrets; });
  tool.SetCompletionNotifier(std::make_shared<TerminalCompletionNotifier>(
      chains_.get(), brain_.get(), logging::Logger(), [&] { return secrets; }));
  // 25 bytes of the first line and 470 zeros: the second secret begins at byte 495 of 500.
  const std::string command =
      "echo sk-live-0123456789abcdef; printf '%0470d' 0; echo cut-token-ABCDEFGHIJ";
  const tools::ToolContext tc{.chain_id = chain_id_, .caller = "brain"};
  ASSERT_TRUE(
      tool.Execute(Context(), {{"action", "start"}, {"command", command}}, tc).result->success);
  std::optional<context::Node> notice = WaitForNotice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->content["command"], "echo [redacted]; printf '%0470d' 0; echo [redacted]");
  EXPECT_EQ(notice->content["output_summary"],
            "[redacted]\n" + std::string(470, '0') + "[redacted]");
  for (const std::string& secret : secrets) {
    EXPECT_EQ(notice->content.dump().find(secret.substr(0, 5)), std::string::npos) << secret;
  }
}

TEST_P(TerminalNotifierTest, ContentAndInvalidChains) {
  tools::CommandCompleteInfo info{.chain_id = "not-a-uuid", .session_id = "term-1", .command = "x",
                                  .exit_code = 0, .duration = 62500ms, .output_summary = "s"};
  EXPECT_EQ(CommandCompleteContent(info), (json{{"event", "command_complete"},
                                                {"command", "x"},
                                                {"session_id", "term-1"},
                                                {"exit_code", 0},
                                                {"status", "success"},
                                                {"duration", "1m2.5s"},
                                                {"output_summary", "s"}}));
  TerminalCompletionNotifier notifier(chains_.get(), brain_.get(), logging::Logger());
  const size_t before = Nodes().size();
  notifier.OnCommandComplete(Context(), info);
  info.chain_id = "00000000-0000-4000-8000-000000000000";  // well-formed, no such chain
  notifier.OnCommandComplete(Context(), info);
  EXPECT_EQ(Nodes().size(), before);
}

INSTANTIATE_TEST_SUITE_P(Engines, TerminalNotifierTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info.param); });

}  // namespace
}  // namespace mavrel::brain
