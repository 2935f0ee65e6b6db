/*
 * Exercises the plug-in's WebSocket receiving side, mostly end to end against a fake platform
 * server. Those tests push frames from the server and read back what the plug-in sent, so a check
 * first waits for an acknowledgement, a received message or a connection. Ping and reconnect
 * delays are compared as recorded durations, while the AllowPings and AllowReconnects calls let
 * the plug-in go on. The last test starts no connection: it hands frames straight to a receiver
 * and collects the answers through a write callback.
 */
#include "src/plugins/feishu/receiver.h"

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/plugins/feishu/plugin_test_support.h"

namespace mavrel::plugins::feishu {
namespace {

using nlohmann::json;
using fakes::FakeFeishuServer;
using std::chrono::seconds;

// The inner "content" is marshalled separately because it travels as a JSON string inside the JSON
// event. Both ids follow from message_id ("m1" also gives event_id "ev_m1"), so calling this twice
// with the same arguments yields a redelivery of the same event.
std::string EventJSON(const std::string& message_id, const std::string& open_id,
                      const std::string& text) {
  return mavrel::json::Marshal(json{
      {"schema", "2.0"},
      {"header", {{"event_id", "ev_" + message_id}, {"event_type", "im.message.receive_v1"}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", open_id}}}}},
        {"message",
         {{"chat_id", "oc_1"},
          {"chat_type", "p2p"},
          {"message_id", message_id},
          {"message_type", "text"},
          {"content", mavrel::json::Marshal(json{{"text", text}})}}}}}});
}

bool IsPing(const Frame& f) { return f.method == kMethodControl && f.Header("type") == "ping"; }
// Looks at the method alone, so it holds only for frames the server received: the events the
// server pushes are data frames too.
bool IsAck(const Frame& f) { return f.method == kMethodData; }

std::vector<Frame> Acks(const std::vector<Frame>& frames) {
  std::vector<Frame> out;
  for (const auto& f : frames) {
    if (IsAck(f)) out.push_back(f);
  }
  return out;
}

// Matching by SeqID works because the test that uses it gives every pushed event frame its own
// number, 11 to 19.
class ReceiverTest : public testing::FeishuFixture {
 protected:
  // Waits until an acknowledgement of the frame with this SeqID arrived, and returns it.
  std::optional<Frame> AckOf(uint64_t seq_id) {
    // Filled from inside the predicate and left empty when the wait ends without a match, so
    // callers must assert the result before they dereference it.
    std::optional<Frame> found;
    fake_->WaitForReceived([&](const std::vector<Frame>& frames) {
      for (const auto& f : frames) {
        if (IsAck(f) && f.seq_id == seq_id) {
          found = f;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

TEST_F(ReceiverTest, LongConnectionAgainstTheFakePlatform) {
  // Set before the start, since the plug-in asks for its endpoint while connecting and the ping
  // check below expects this 30.
  fake_->SetClientConfig({{"PingInterval", 30}, {"ReconnectCount", -1}});
  fake_->AddUser("ou_1", {{"open_id", "ou_1"}, {"name", "Ada"}});
  ASSERT_TRUE(StartPlugin(Settings()));
  ASSERT_TRUE(fake_->WaitForConnections(1));

  // The address request.
  auto endpoint = fake_->Requests("/callback/ws/endpoint");
  ASSERT_EQ(endpoint.size(), 1u);
  EXPECT_EQ(endpoint[0].headers.GetOr("locale"), "zh");
  EXPECT_EQ(endpoint[0].headers.GetOr("User-Agent"), "mavrel-core-feishu-plugin");
  // Compared as text, which pins the key order and the empty "ClientAssertion" as well as the
  // values.
  EXPECT_EQ(endpoint[0].body,
            R"({"AppID":"cli_test","AppSecret":")" + std::string(testing::kSecret) +
                R"(","ClientAssertion":""})");

  // Pings at the endpoint's interval, with the address's service id.
  AllowPings(2);
  // Two pings rather than one show that the ping loop carries on after its first round.
  ASSERT_TRUE(fake_->WaitForReceived([](const std::vector<Frame>& frames) {
    return std::count_if(frames.begin(), frames.end(), IsPing) >= 2;
  }));
  for (const auto& f : fake_->Received()) {
    if (!IsPing(f)) continue;
    EXPECT_EQ(f.service, 7);
    EXPECT_EQ(f.seq_id, 0u);
    EXPECT_FALSE(f.payload.has_value());
    EXPECT_EQ(f.headers.size(), 1u);
  }
  EXPECT_EQ(PingWaits().front(), seconds(30));

  // A fragmented event, the second fragment first: one event, one acknowledgement.
  std::string payload = EventJSON("m1", "ou_1", "fragmented");
  size_t half = payload.size() / 2;
  fake_->Push(FakeFeishuServer::EventFrame("m1", payload.substr(half), 2, 1, 11));
  fake_->Push(FakeFeishuServer::EventFrame("m1", payload.substr(0, half), 2, 0, 12));
  // SeqID 12 belongs to the fragment that completed the event, which is the first half. That is
  // why the expected headers below say "seq" "0" although this frame was pushed last.
  auto ack = AckOf(12);
  ASSERT_TRUE(ack);
  ASSERT_TRUE(WaitReceived(1));
  EXPECT_EQ(perception::PlainText(Received()[0].content), "fragmented");
  EXPECT_EQ(Received()[0].visible_payload["sender_name"], "Ada");
  EXPECT_EQ(Received()[0].platform, "feishu");
  // The acknowledgement is the frame itself with "biz_rt" appended and the status payload.
  std::vector<std::pair<std::string, std::string>> want_headers = {
      {"type", "event"}, {"message_id", "m1"}, {"sum", "2"}, {"seq", "0"}, {"trace_id", "tr-m1"},
      {"biz_rt", "0"}};
  EXPECT_EQ(ack->headers, want_headers);
  EXPECT_EQ(ack->payload, R"({"code":200,"headers":null,"data":null})");
  EXPECT_EQ(ack->log_id, 120u);
  EXPECT_EQ(ack->log_id_new, "lid-12");
  EXPECT_EQ(ack->service, 7);

  // A second event of the same sender: the profile comes from the cache.
  fake_->Push(FakeFeishuServer::EventFrame("m2", EventJSON("m2", "ou_1", "second"), 1, 0, 13));
  ASSERT_TRUE(AckOf(13));
  ASSERT_TRUE(WaitReceived(2));
  // Two messages have arrived from "ou_1" by now, yet the user lookup was requested once.
  EXPECT_EQ(fake_->Requests("/open-apis/contact/v3/users/").size(), 1u);

  // A redelivery within 30 s: acknowledged with 200 and "biz_rt" "0", not handed on.
  clock_.Advance(seconds(20));
  // Same message id as before but a new SeqID, so the duplicate must be recognised by the message
  // and not by the frame number.
  fake_->Push(FakeFeishuServer::EventFrame("m2", EventJSON("m2", "ou_1", "second"), 1, 0, 14));
  auto dup = AckOf(14);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->headers.back(), (std::pair<std::string, std::string>{"biz_rt", "0"}));
  EXPECT_EQ(dup->payload, R"({"code":200,"headers":null,"data":null})");

  // A failed hand-over: acknowledged with 500, and the resend is handled again.
  FailHandovers(1);
  fake_->Push(FakeFeishuServer::EventFrame("m3", EventJSON("m3", "ou_1", "third"), 1, 0, 15));
  auto failed = AckOf(15);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload, R"({"code":500,"headers":null,"data":null})");
  fake_->Push(FakeFeishuServer::EventFrame("m3", EventJSON("m3", "ou_1", "third"), 1, 0, 16));
  auto retried = AckOf(16);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->payload, R"({"code":200,"headers":null,"data":null})");
  // A duplicate would be acknowledged with 200 too, so only this third message proves that the
  // resend was handled again and that the failed try did not leave "m3" marked as seen.
  ASSERT_TRUE(WaitReceived(3));

  // Frames that get no acknowledgement: a data frame that is no event, an event announcing
  // more fragments than allowed; a text message is skipped. The connection stays up.
  fake_->Push(FakeFeishuServer::EventFrame("m4", "{}", 1, 0, 17, "card"));
  fake_->Push(FakeFeishuServer::EventFrame("m5", "{", 65, 0, 18));
  fake_->PushText("not a frame");
  // Serves as a fence: the checks below look for acknowledgements that must be absent, which means
  // little until a later frame has been answered.
  fake_->Push(FakeFeishuServer::EventFrame("m6", EventJSON("m6", "ou_1", "last"), 1, 0, 19));
  ASSERT_TRUE(AckOf(19));
  ASSERT_TRUE(WaitReceived(4));
  for (const auto& f : Acks(fake_->Received())) {
    EXPECT_NE(f.seq_id, 17u);
    EXPECT_NE(f.seq_id, 18u);
  }
  auto texts = Received();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(perception::PlainText(texts[3].content), "last");
  // Still the first connection, so none of the odd frames made the plug-in reconnect.
  EXPECT_EQ(fake_->Connections(), 1);
  EXPECT_EQ(LogCount({"feishu.websocket.unknown_message_type"}), 1);
}

TEST_F(ReceiverTest, ReconnectDelaysDoubleToTwoMinutesAndAreNeverReset) {
  // The reply is HTTP 200 with code 0, so the empty URL alone has to count as the failure. After
  // seven such replies the eighth request gets a usable address.
  fake_->InjectFailure("/callback/ws/endpoint",
                       {.status = 200, .body = R"({"code":0,"msg":"ok","data":{"URL":""}})", .times = 7});
  ASSERT_TRUE(StartPlugin(Settings()));
  AllowReconnects(7);
  ASSERT_TRUE(WaitReconnectWaits(7));
  ASSERT_TRUE(fake_->WaitForConnections(1));
  // Doubling from 5 gives 80 as the fifth delay; the sixth would be 160 and is held at 120, as is
  // the seventh.
  EXPECT_EQ(ReconnectWaits(), (std::vector<seconds>{seconds(5), seconds(10), seconds(20), seconds(40),
                                                    seconds(80), seconds(120), seconds(120)}));
  EXPECT_EQ(LogCount({"feishu.websocket.disconnected", "websocket endpoint returned empty URL"}), 7);

  // A pong's client configuration sets the ping interval of the next connection; a dropped
  // connection waits the grown delay again.
  fake_->Push(FakeFeishuServer::PongFrame({{"PingInterval", 45}, {"ReconnectInterval", 3}}));
  // Polls for up to 5 s (500 times 10 ms) until the first connection has recorded its ping wait.
  // Dropping it earlier could leave that entry out and shift the indexes checked below.
  for (int i = 0; i < 500 && PingWaits().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fake_->DropConnections();
  ASSERT_TRUE(WaitReconnectWaits(8));
  // Neither the successful connection nor the pong's "ReconnectInterval" of 3 brings the delay
  // down.
  EXPECT_EQ(ReconnectWaits().back(), seconds(120));
  AllowReconnects(1);
  ASSERT_TRUE(fake_->WaitForConnections(2));
  for (int i = 0; i < 500 && PingWaits().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(PingWaits().size(), 2u);
  EXPECT_EQ(PingWaits()[0], seconds(120));
  EXPECT_EQ(PingWaits()[1], seconds(45));
}

TEST_F(ReceiverTest, DialFailuresNameTheStatusAndAMissingServiceIDPingsAsZero) {
  fake_->SetStreamPath("/gone");
  fake_->SetServiceID(-1);
  // Starting succeeds although the dial fails; the failure shows up as a logged disconnect and a
  // reconnect delay.
  ASSERT_TRUE(StartPlugin(Settings()));
  ASSERT_TRUE(WaitReconnectWaits(1));
  EXPECT_EQ(LogCount({"feishu.websocket.disconnected", "websocket dial HTTP 404: "}), 1);
  // The path is repaired before the reconnect is allowed, otherwise the next attempt would meet
  // the same 404.
  fake_->SetStreamPath("/ws");
  AllowReconnects(1);
  ASSERT_TRUE(fake_->WaitForConnections(1));
  AllowPings(1);
  ASSERT_TRUE(fake_->WaitForReceived([](const std::vector<Frame>& frames) {
    return std::any_of(frames.begin(), frames.end(), IsPing);
  }));
  for (const auto& f : fake_->Received()) EXPECT_EQ(f.service, 0);
}

TEST_F(ReceiverTest, FragmentsExpireAndForgedCountsAreDropped) {
  // The plug-in is made and wired but not started, so HandleFrame runs on the test's own thread
  // and its results can be checked without waiting.
  plugin_ = MakePlugin();
  plugin_->Wire(&hub_, &transmission_);
  auto cfg = BuildRuntimeConfig(Settings());
  ASSERT_TRUE(cfg);
  auto client = std::shared_ptr<HttpClient>(std::move(*HttpClient::New()));
  WebSocketReceiver receiver(plugin_.get(), client, *cfg);
  std::vector<Frame> acks;
  auto write = [&](std::string_view bytes) -> Status {
    acks.push_back(*DecodeFrame(bytes));
    return OK();
  };
  std::string payload = EventJSON("m1", "", "late");
  // The second fragment comes 11 s after the first: a new entry, still incomplete.
  ASSERT_TRUE(receiver.HandleFrame(FakeFeishuServer::EventFrame("m1", payload.substr(0, 5), 2, 0, 1), write));
  clock_.Advance(seconds(11));
  ASSERT_TRUE(receiver.HandleFrame(FakeFeishuServer::EventFrame("m1", payload.substr(5), 2, 1, 2), write));
  EXPECT_TRUE(acks.empty());
  // Out-of-range fragments and forged counts.
  for (auto [sum, seq] : std::vector<std::pair<int, int>>{{2, 2}, {2, -1}, {65, 0}, {1000000, 3}}) {
    ASSERT_TRUE(receiver.HandleFrame(FakeFeishuServer::EventFrame("m2", "{}", sum, seq, 3), write));
  }
  EXPECT_TRUE(acks.empty());
  // A handling failure is acknowledged with 500 and returned.
  auto st = receiver.HandleFrame(FakeFeishuServer::EventFrame("m3", "[not json", 1, 0, 4), write);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("invalid event JSON: ")) << st.error().message();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].payload, R"({"code":500,"headers":null,"data":null})");
  // A redelivery after 31 s is handled anew.
  ASSERT_TRUE(receiver.HandleFrame(FakeFeishuServer::EventFrame("m4", EventJSON("m4", "", "x"), 1, 0, 5), write));
  clock_.Advance(seconds(31));
  ASSERT_TRUE(receiver.HandleFrame(FakeFeishuServer::EventFrame("m4", EventJSON("m4", "", "x"), 1, 0, 6), write));
  // The 31 s lie just past the 30 s window, while the 20 s in the long-connection test lie inside
  // it.
  EXPECT_EQ(LogCount({"feishu.websocket.duplicate_message"}), 0);
  EXPECT_FALSE(receiver.HandleFrame("garbage", write));
}

}  // namespace
}  // namespace mavrel::plugins::feishu
