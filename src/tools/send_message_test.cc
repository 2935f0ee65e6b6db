/*
 * Tests the tool at three depths: the message builder alone, Execute against a recording fake
 * sender, and whole calls through a registry whose hook is loaded from a manifest on disk. The
 * first two use tables of rows with literal expected texts, so a change in wording, member order
 * or defaults fails a row. Record turns a message into one comparable string for both the builder
 * table and the hook tests. The hook tests load their manifest before the call, and the hook runs
 * a real cat command.
 */
#include "src/tools/send_message.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/hook/dispatcher.h"
#include "src/hook/loader.h"
#include "src/tools/registry.h"

namespace mavrel::tools {
namespace {

using nlohmann::json;

using perception::SendResult;
using perception::TransmissionTarget;
using perception::UnifiedMessage;

// Records each send and answers with a preset outcome.
class FakeSender final : public MessageSender {
 public:
  // The call is recorded before the preset answer is returned, so a refused send is visible to the
  // test as well. The answer is copied, so it can serve repeated calls.
  Result<SendResult> Send(const Context&, const TransmissionTarget& target,
                          UnifiedMessage message) override {
    std::lock_guard lock(mu);
    targets.push_back(target);
    messages.push_back(std::move(message));
    return answer;
  }
  std::mutex mu;
  // Entries at the same index in targets and messages belong to the same call, since both are
  // appended under one lock.
  std::vector<TransmissionTarget> targets;
  std::vector<UnifiedMessage> messages;
  // The default is a success with an id, which explains the "(id=m42)" in expected outputs. A test
  // that wants another outcome replaces this before running the tool.
  Result<SendResult> answer = SendResult{.success = true, .platform_message_id = "m42"};
};

// The message as one record: each part's members with its kind under "type", and the metadata
// when it has a member.
std::string Record(const UnifiedMessage& message) {
  // The ordered JSON type keeps insertion order, which makes the resulting text stable enough to
  // compare with a literal.
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const perception::MessagePart& p : message.parts) {
    nlohmann::ordered_json j = perception::PartToJSON(p);
    // The kind is set after the part's own members, so "type" comes last in the expected strings.
    j["type"] = perception::PartType(p);
    parts.push_back(std::move(j));
  }
  nlohmann::ordered_json out = {{"parts", std::move(parts)}};
  // Null and empty metadata both vanish from the record. A test that must tell them apart has to
  // look at the message itself.
  if (message.metadata.is_object() && !message.metadata.empty()) {
    out["metadata"] = nlohmann::ordered_json(message.metadata);
  }
  return mavrel::json::Marshal(out);
}

// Calls the tool directly, without a registry, so no hook takes part. A null sender is allowed and
// is used to test that refusal.
Tool::Outcome RunTool(MessageSender* sender, const json& args) {
  SendMessageTool tool(sender);
  return tool.Execute(Context(), args, ToolContext{});
}

// Checks how target and chat_id map to the fields given to the sender, and which of them is named
// in the output and the data.
TEST(SendMessage, TargetsAndOutputs) {
  struct Case {
    const char* name;
    json args;
    // An empty optional means the field must stay unset, which is different from being set to an
    // empty text.
    std::optional<std::string> user, chat;
    std::string output;
    std::string data_target;
  } cases[] = {
      {"only target", {{"platform", "http-api"}, {"target", "u1"}, {"text", "hi"}}, "u1",
       std::nullopt, "message sent to http-api:u1 (id=m42)", "u1"},
      {"only chat id, padded", {{"platform", "telegram"}, {"chat_id", "  99 "}, {"text", "hi"}},
       std::nullopt, "99", "message sent to telegram:99 (id=m42)", "99"},
      // Both given: the chat of chat_id gets the message and target rides along as the user.
      {"both", {{"platform", "telegram"}, {"target", "u1"}, {"chat_id", "99"}, {"text", "hi"}},
       "u1", "99", "message sent to telegram:99 (id=m42)", "99"},
      {"blank chat id", {{"platform", "p"}, {"target", "u1"}, {"chat_id", "  "}, {"text", "hi"}},
       "u1", std::nullopt, "message sent to p:u1 (id=m42)", "u1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sender for each row makes the count of one below refer to that row alone.
    FakeSender sender;
    Tool::Outcome out = RunTool(&sender, c.args);
    // A fatal check, because the lines below dereference the result.
    ASSERT_TRUE(out.result);
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.result->success) << out.result->error;
    EXPECT_EQ(out.result->output, c.output);
    // Also fatal, since the first element is read next.
    ASSERT_EQ(sender.targets.size(), 1u);
    EXPECT_EQ(sender.targets[0].platform, c.args["platform"].get<std::string>());
    EXPECT_EQ(sender.targets[0].platform_user_id, c.user);
    EXPECT_EQ(sender.targets[0].platform_chat_id, c.chat);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. "target" in the data is the destination used, so it is the chat id when both were
    // given.
    EXPECT_EQ(out.result->data, (json{{"platform", c.args["platform"]},
                                      {"target", c.data_target},
                                      {"platform_message_id", "m42"},
                                      {"deduplicated", false}}));
  }
}

// Keeps the call fixed and varies the sender's answer, covering both ways a send can fail: an
// error in place of a result, and a result with success false.
TEST(SendMessage, HubOutcomes) {
  struct Case {
    const char* name;
    // Holding a Result lets a row carry either a SendResult or a Fail error.
    Result<SendResult> answer;
    bool success;
    std::string text;  // output on success, error otherwise
    // nullptr becomes JSON null: on success without an id the key must be there with a null value.
    // Failing rows do not use this field.
    json message_id;
  } cases[] = {
      {"dedup with id", SendResult{.success = true, .deduplicated = true, .platform_message_id = "m1"},
       true, "message sent to p:u (deduplicated) (id=m1)", "m1"},
      {"no id", SendResult{.success = true}, true, "message sent to p:u", nullptr},
      {"refused", SendResult{.success = false, .error = "platform p not found"}, false,
       "platform p not found", nullptr},
      {"deferred by hook", SendResult{.success = false, .error = "deferred by hook: quiet hours"},
       false, "deferred by hook: quiet hours", nullptr},
      {"refused without text", SendResult{.success = false}, false, "send failed", nullptr},
      {"plug-in error", Fail("telegram: 502"), false, "telegram: 502", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSender sender;
    // Must be set before the tool runs, because the fake copies its answer during the call.
    sender.answer = c.answer;
    Tool::Outcome out = RunTool(&sender, {{"platform", "p"}, {"target", "u"}, {"text", "x"}});
    ASSERT_TRUE(out.result);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.result->success, c.success);
    if (c.success) {
      EXPECT_EQ(out.result->output, c.text);
      EXPECT_EQ(out.result->data["platform_message_id"], c.message_id);
      // Reading c.answer is valid only in this branch; the plug-in error row holds an error and no
      // SendResult.
      EXPECT_EQ(out.result->data["deduplicated"], c.answer->deduplicated);
    } else {
      EXPECT_EQ(out.result->error, c.text);
      // A failure carries just its error text, with neither output nor data left over.
      EXPECT_TRUE(out.result->output.empty());
      EXPECT_TRUE(out.result->data.is_null());
    }
  }
}

// Each row stops before the sender is reached: no platform, a blank target, no sender, and a text
// message without text.
TEST(SendMessage, RefusalsBeforeSending) {
  struct Case {
    json args;
    bool with_sender;
    std::string error;
  } cases[] = {
      {{{"target", "u"}, {"text", "x"}}, true, "platform and target/chat_id are required"},
      {{{"platform", "p"}, {"target", "  "}, {"text", "x"}}, true,
       "platform and target/chat_id are required"},
      {{{"platform", "p"}, {"target", "u"}, {"text", "x"}}, false, "transmission manager unavailable"},
      {{{"platform", "p"}, {"target", "u"}}, true, "text 类型消息需要 text 参数"},
  };
  for (const Case& c : cases) {
    FakeSender sender;
    // The fake exists even in the row that passes null, so the check on its targets can be the
    // same for each row.
    Tool::Outcome out = RunTool(c.with_sender ? &sender : nullptr, c.args);
    ASSERT_TRUE(out.result);
    // The rows have no names, so the arguments are printed to identify a failing one.
    EXPECT_EQ(out.result->error, c.error) << c.args.dump();
    EXPECT_TRUE(sender.targets.empty());
  }
}

// Runs the builder without a platform or target, since those belong to Execute. The rows pair
// kinds with their missing-argument errors and add edge cases such as padded numbers, a zero
// duration and blank poll options.
TEST(SendMessage, BuildsOnePartByKind) {
  struct Case {
    const char* name;
    json args;
    // One field can hold either form because a record starts with {"parts" and cannot be mistaken
    // for an error text.
    std::string want;  // the message's record form, or the error text
  } cases[] = {
      {"text default markdown", {{"text", "  "}},
       R"({"parts":[{"text":"  ","format":"markdown","type":"text"}]})"},
      {"parse_mode only", {{"text", "t"}, {"parse_mode", "MarkdownV2"}},
       R"({"parts":[{"text":"t","format":"markdown","type":"text"}],"metadata":{"telegram_text_format":"markdown"}})"},
      {"format wins over parse_mode", {{"text", "t"}, {"format", "plain"}, {"parse_mode", "html"}},
       R"({"parts":[{"text":"t","format":"plain","type":"text"}],"metadata":{"telegram_text_format":"html"}})"},
      {"unknown format", {{"text", "t"}, {"format", "rst"}, {"reply_to_id", " 12 "}},
       R"({"parts":[{"text":"t","format":"plain","type":"text"}],"metadata":{"reply_to_id":"12"}})"},
      {"voice, mixed case", {{"message_type", " Voice "}, {"file_id", "F"}},
       R"({"parts":[{"file_id":"F","is_voice_note":true,"type":"audio"}]})"},
      {"audio with text duration", {{"message_type", "audio"}, {"media_url", "u"}, {"duration", "15"},
                                    {"text", "cap"}},
       R"({"parts":[{"url":"u","duration":15,"caption":"cap","type":"audio"}]})"},
      {"voice without media", {{"message_type", "voice"}}, "voice 类型需要 media_url、file_path 或 file_id"},
      {"image", {{"message_type", "image"}, {"file_path", "/a.png"}, {"text", "c"}},
       R"({"parts":[{"file_path":"/a.png","caption":"c","type":"image"}]})"},
      {"image without media", {{"message_type", "image"}}, "image 类型需要 media_url、file_path 或 file_id"},
      {"video zero duration", {{"message_type", "video"}, {"media_url", "v"}, {"duration", 0}},
       R"({"parts":[{"url":"v","type":"video"}]})"},
      {"video without media", {{"message_type", "video"}}, "video 类型需要 media_url、file_path 或 file_id"},
      {"file", {{"message_type", "file"}, {"file_id", "F"}, {"file_name", "a.txt"}, {"file_size", 10}},
       R"({"parts":[{"file_id":"F","file_name":"a.txt","file_size":10,"type":"file"}]})"},
      {"file without media", {{"message_type", "file"}}, "file 类型需要 media_url、file_path 或 file_id"},
      {"sticker from file_id", {{"message_type", "sticker"}, {"file_id", "S"}},
       R"({"parts":[{"file_id":"S","type":"sticker"}]})"},
      {"sticker without id", {{"message_type", "sticker"}}, "sticker 类型需要 sticker_id 或 file_id"},
      {"location from padded text", {{"message_type", "location"}, {"latitude", " 1.5 "}, {"longitude", 2}},
       R"({"parts":[{"latitude":1.5,"longitude":2,"type":"location"}]})"},
      // Texts such as "inf" read as numbers without a JSON form; they go out as 0.
      {"location from non-finite texts", {{"message_type", "location"}, {"latitude", "inf"}, {"longitude", "nan"}},
       R"({"parts":[{"latitude":0,"longitude":0,"type":"location"}]})"},
      {"location with boolean", {{"message_type", "location"}, {"latitude", true}, {"longitude", 2}},
       "location 类型需要 latitude 和 longitude"},
      {"contact", {{"message_type", "contact"}, {"contact_phone", "1"}, {"contact_first_name", "A"}},
       R"({"parts":[{"phone_number":"1","first_name":"A","type":"contact"}]})"},
      {"contact without name", {{"message_type", "contact"}, {"contact_phone", "1"}},
       "contact 类型需要 contact_phone 和 contact_first_name"},
      {"poll from one text", {{"message_type", "poll"}, {"poll_question", "Q"}, {"poll_options", " a ,, ,b"}},
       R"({"parts":[{"question":"Q","options":["a","b"],"is_anonymous":false,"allows_multiple_answers":false,"is_closed":false,"type":"poll"}]})"},
      {"poll from a list", {{"message_type", "poll"}, {"poll_question", "Q"}, {"poll_options", {" x ", 2, ""}}},
       R"({"parts":[{"question":"Q","options":["x","2"],"is_anonymous":false,"allows_multiple_answers":false,"is_closed":false,"type":"poll"}]})"},
      {"poll with one option", {{"message_type", "poll"}, {"poll_question", "Q"}, {"poll_options", "a"}},
       "poll 类型需要 poll_question 和至少 2 个 poll_options"},
      {"dice default", {{"message_type", "dice"}, {"text", "ignored"}},
       R"({"parts":[{"emoji":"🎲","value":0,"type":"dice"}]})"},
      {"unsupported", {{"message_type", "GIF"}}, "不支持的 message_type: gif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<UnifiedMessage> m = BuildOutboundMessage(c.args);
    // Success and failure fold into one string, so a row that expected an error but built a
    // message shows that message in the failure output.
    const std::string got = m ? Record(*m) : m.error().message();
    EXPECT_EQ(got, c.want);
    if (m) {
      // Needed besides the comparison above, because Record leaves out an empty map just as it
      // leaves out null.
      EXPECT_TRUE(m->metadata.is_null() || !m->metadata.empty()) << "no empty metadata map";
    }
  }
}

// Pins the texts and parameter order that the model is shown. A null sender will do, because
// Definition does not use it.
TEST(SendMessage, DefinitionIsExact) {
  const ToolDefinition def = SendMessageTool(nullptr).Definition();
  EXPECT_EQ(def.name, "send_message");
  EXPECT_EQ(def.source, "in-process");
  EXPECT_FALSE(def.internal);
  EXPECT_EQ(def.description,
            "向用户/外部平台发送消息。回复 Telegram perception 时必须传 platform=\"telegram\"，并使用该 "
            "perception payload 中的 chat_id 作为 chat_id；不要猜测或编造 chat_id。支持文本、图片、音频/"
            "语音、视频、文件、贴纸、位置、联系人、投票、骰子。");
  // Fatal because the last check reads index 22, which exists only with 23 parameters.
  ASSERT_EQ(def.parameters.size(), 23u);
  std::string names;
  // Joining the names checks spelling and order in one comparison. A comma follows each name,
  // hence the one at the end of the expected text.
  for (const ToolParameter& p : def.parameters) names += p.name + ",";
  EXPECT_EQ(names,
            "platform,target,chat_id,message_type,text,format,parse_mode,media_url,file_path,"
            "file_id,file_name,file_size,duration,reply_to_id,sticker_id,latitude,longitude,"
            "contact_phone,contact_first_name,contact_last_name,poll_question,poll_options,"
            "dice_emoji,");
  // target and chat_id are absent here although one of them is needed; Execute enforces that rule.
  EXPECT_EQ(ParametersSchema(def.parameters)["required"], json::array({"platform"}));
  EXPECT_EQ(ParametersSchema(def.parameters)["properties"]["poll_options"],
            json::parse(R"({"type":"array","description":"投票选项字符串数组（poll 必填，至少 2 项）",
                            "items":{"type":"string"}})"));
  // One entry for each kind name that BuildOutboundMessage accepts, with audio and voice counted
  // separately.
  EXPECT_EQ(ParametersSchema(def.parameters)["properties"]["message_type"]["enum"].size(), 11u);
  EXPECT_EQ(def.parameters[22].description, "骰子 emoji（dice 可选，默认 🎲）");
}

// send_message through the registry with the hooks of a real manifest.
class SendThroughHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the directories apart when tests run at the same time
    // in several processes.
    dir_ = std::filesystem::temp_directory_path() /
           ("mavrel-tools-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The dispatcher has no hooks yet. LoadHook adds them later through the same object, so the
    // registry does not need to be connected again.
    registry_.SetHooks(HooksFromDispatcher(&dispatcher_));
    ASSERT_TRUE(registry_.Register(std::make_shared<SendMessageTool>(&sender_)));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A manifest with one command hook on tool.pre_execute for send_message that prints
  // `decision` (kept in a file beside the manifest).
  void LoadHook(const std::string& decision) {
    const std::string decision_path = (dir_ / "decision.json").string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the hook's command reads it.
    std::ofstream(decision_path) << decision;
    const std::string path = (dir_ / "hooks.yaml").string();
    // The command prints a file instead of echoing the decision, so the JSON does not have to be
    // quoted inside YAML and a command line. This stream too is closed before the loader opens the
    // path.
    std::ofstream(path) << "hooks:\n"
                           "  - event: tool.pre_execute\n"
                           "    match:\n"
                           "      tool_name: send_message\n"
                           "    handler:\n"
                           "      type: command\n"
                           "      command: \"cat " + decision_path + "\"\n";
    // The loader is local, while the hooks it adds stay in dispatcher_ and act on calls made after
    // this function returns.
    hook::Loader loader(&dispatcher_);
    Status st = loader.Load(path);
    // A fatal check in a helper leaves only the helper, so the test body goes on and may report
    // further failures after this one.
    ASSERT_TRUE(st) << st.error().message();
  }

  // Goes through the registry rather than straight to the tool, because the pre_execute hook is
  // applied there.
  Tool::Outcome Send(Args& args) {
    return registry_.Execute(Context(), "send_message", args,
                             ToolContext{.chain_id = "c", .caller = "brain", .timeout = 120});
  }

  std::filesystem::path dir_;
  // Declared before the registry, so it is destroyed after the registry whose hooks were made from
  // its address.
  hook::Dispatcher dispatcher_;
  Registry registry_;
  FakeSender sender_;
};

// The arguments are valid on their own, so the hook's decision is what stops this call.
TEST_F(SendThroughHooks, DenyStopsTheSend) {
  LoadHook(R"({"decision":"deny","reason":"no messages at night"})");
  Args args = {{"platform", "telegram"}, {"chat_id", "5"}, {"text", "hello"}};
  Tool::Outcome out = Send(args);
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.result->success);
  // The hook's reason is kept, with a prefix that names the tool.
  EXPECT_EQ(out.result->error, "denied by hook for send_message: no messages at night");
  // An empty record shows that the decision took effect before the tool reached its sender.
  EXPECT_TRUE(sender_.messages.empty());
}

// A defer reads like a deny in the error text; the "deferred" flag in the data is what tells them
// apart.
TEST_F(SendThroughHooks, DeferStopsTheSendAndSaysSo) {
  LoadHook(R"({"decision":"defer","reason":"later"})");
  Args args = {{"platform", "telegram"}, {"chat_id", "5"}, {"text", "hello"}};
  Tool::Outcome out = Send(args);
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.result->success);
  EXPECT_EQ(out.result->error, "denied by hook for send_message: later");
  EXPECT_EQ(out.result->data, (json{{"deferred", true}}));
  EXPECT_TRUE(sender_.messages.empty());
}

// The decision replaces text and chat_id but does not mention platform, which must survive: the
// new values are merged key by key into the arguments.
TEST_F(SendThroughHooks, ModifyRewritesTheArguments) {
  LoadHook(R"({"decision":"modify","modify":{"args":{"text":"rewritten","chat_id":"7"}}})");
  Args args = {{"platform", "telegram"}, {"chat_id", "5"}, {"text", "hello"}};
  Tool::Outcome out = Send(args);
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->success) << out.result->error;
  // The output names chat 7 rather than 5, so the tool itself ran with the rewritten arguments.
  EXPECT_EQ(out.result->output, "message sent to telegram:7 (id=m42)");
  ASSERT_EQ(sender_.messages.size(), 1u);
  EXPECT_EQ(sender_.targets[0].platform_chat_id, "7");
  EXPECT_EQ(Record(sender_.messages[0]),
            R"({"parts":[{"text":"rewritten","format":"markdown","type":"text"}]})");
}

// The hook would deny, but its match names send_message. A second tool in the same registry must
// therefore run untouched.
TEST_F(SendThroughHooks, TheFilterLeavesOtherToolsAlone) {
  LoadHook(R"({"decision":"deny","reason":"x"})");
  // A minimal tool that ignores its arguments, so a failure here points to the hook filter and not
  // to argument handling.
  class Echo final : public Tool {
   public:
    ToolDefinition Definition() const override { return {.name = "echo", .source = kSourceInProcess}; }
    Outcome Execute(const Context&, const Args&, const ToolContext&) override {
      return {.result = Succeeded("echoed")};
    }
  };
  ASSERT_TRUE(registry_.Register(std::make_shared<Echo>()));
  Args args = json::object();
  Tool::Outcome out = registry_.Execute(Context(), "echo", args, ToolContext{});
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->success);
  // The tool's own text shows that it really ran and that the hook's denial did not take its
  // place.
  EXPECT_EQ(out.result->output, "echoed");
}

}  // namespace
}  // namespace mavrel::tools
