/*
 * Drives the runtime console through its public calls: entries go in by Append or Envelope and are
 * read back by List. A recording bus shows what was published; tests that look only at stored
 * entries pass a null bus instead. The cases pin down id trimming, the cut of long content, the
 * window of 500 entries that an application's instances share, and masking by key name.
 */
#include "src/applications/runtime_console.h"

#include <gtest/gtest.h>

#include "src/plugins/manifest.h"

namespace mavrel::applications {
namespace {

// Keeps every published event, on the publishing thread.
class RecordingBus : public spine::EventBus {
 public:
  // Takes no lock: the tests start no threads of their own, and they read `events` right after
  // Append returns.
  Status Publish(const Context&, spine::Event event) override {
    events.push_back(std::move(event));
    return OK();
  }
  Status Start(const Context&) override { return OK(); }
  Status Stop(const Context&) override { return OK(); }
  spine::UnsubscribeFunc Subscribe(std::string, spine::Handler) override { return [] {}; }
  std::vector<spine::Event> events;
};

TEST(ApplicationConsoleTest, AppendNeedsBothIdsAndCuts) {
  RecordingBus bus;
  RuntimeConsole console(&bus);
  EXPECT_EQ(console.Append({.application_id = "notes", .instance_id = " ", .content = "x"}).sequence,
            0u);
  EXPECT_EQ(console.Append({.application_id = "", .instance_id = "notes.1", .content = "x"}).sequence,
            0u);
  EXPECT_TRUE(bus.events.empty());
  EXPECT_TRUE(console.List("notes", "", 0).empty());

  auto e = console.Append({.application_id = " notes ", .instance_id = " notes.1 ", .stream = " ",
                           .content = std::string(12001, 'a'), .kind = "REQUEST"});
  // The two refused entries above used up no sequence number, so the first accepted one gets 1.
  EXPECT_EQ(e.sequence, 1u);
  EXPECT_EQ(e.application_id, "notes");
  EXPECT_EQ(e.instance_id, "notes.1");
  EXPECT_EQ(e.stream, "system");
  // 12001 characters are one over the limit: the first 12000 stay and the marker follows them. The
  // entry of exactly 12000 further down must come back uncut.
  EXPECT_EQ(e.content, std::string(12000, 'a') + "\n... [truncated]");
  ASSERT_EQ(bus.events.size(), 1u);
  const auto& ev = bus.events[0];
  EXPECT_EQ(ev.type, "application.runtime.output");
  EXPECT_EQ(ev.source, "application_runtime");
  EXPECT_EQ(ev.data["instance_id"], "notes.1");
  EXPECT_EQ(ev.data["kind"], "REQUEST");
  EXPECT_FALSE(ev.data.contains("method"));
  EXPECT_EQ(ev.data["sequence"], 1);
  EXPECT_EQ(console.Append({.application_id = "notes", .instance_id = "notes.1",
                            .content = std::string(12000, 'b')})
                .content.size(),
            12000u);
}

TEST(ApplicationConsoleTest, SharedListPerApplication) {
  RuntimeConsole console(nullptr);
  // 800 entries alternate between two instances. Keeping the newest 500 drops the first 300, which
  // is 150 pairs, so the window runs from a150 to b399 and holds 250 entries of each instance.
  for (int i = 0; i < 400; ++i) {
    console.Append({.application_id = "notes", .instance_id = "notes.1", .content = "a" + std::to_string(i)});
    console.Append({.application_id = "notes", .instance_id = "notes.2", .content = "b" + std::to_string(i)});
  }
  console.Append({.application_id = "calc", .instance_id = "calc.1", .content = "c"});
  struct Case {
    std::string instance;
    int limit;
    size_t size;
    std::string first, last;
  } cases[] = {
      {"", 0, 500, "a150", "b399"},       {"", -1, 500, "a150", "b399"},
      {"", 501, 500, "a150", "b399"},     {"", 3, 3, "b398", "b399"},
      {"notes.1", 0, 250, "a150", "a399"}, {"notes.2", 2, 2, "b398", "b399"},
      {"notes.9", 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto list = console.List(" notes ", c.instance, c.limit);
    ASSERT_EQ(list.size(), c.size) << c.instance << " " << c.limit;
    // front() and back() below need a non-empty list.
    if (c.size == 0) continue;
    EXPECT_EQ(list.front().content, c.first) << c.instance << " " << c.limit;
    EXPECT_EQ(list.back().content, c.last) << c.instance << " " << c.limit;
  }
  // The flood of "notes" entries must not push out the single one of "calc".
  EXPECT_EQ(console.List("calc", "", 0).size(), 1u);
}

TEST(ApplicationConsoleTest, EnvelopeMaskedByKeyOnly) {
  RuntimeConsole console(nullptr);
  pluginbus::Envelope env;
  env.id = "1";
  env.kind = "REQUEST";
  env.method = "plugin.storage.put";
  env.params = nlohmann::json{{"value", "shown"},
                              {"deep", {{"list", {{{"api-key", "k"}}}}}},
                              {"note", "<b>"}};
  console.Envelope("notes", "notes.1", "out", env);
  auto list = console.List("notes", "notes.1", 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].stream, "bus.out");
  EXPECT_EQ(list[0].method, "plugin.storage.put");
  const std::string& text = list[0].content;
  EXPECT_NE(text.find("\"value\": \"shown\""), std::string::npos) << text;
  // The masked key sits in an object inside a list inside another object, so masking has to
  // descend through both.
  EXPECT_NE(text.find("\"api-key\": \"" + std::string(plugins::kSecretMask) + "\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\"k\""), std::string::npos);
  EXPECT_NE(text.find("\\u003cb\\u003e"), std::string::npos);
  // JSON has no number for NaN, so the text falls back to kind and method.
  env.params = nlohmann::json{{"x", std::nan("")}};
  EXPECT_EQ(FormatApplicationRuntimeEnvelope(env), "REQUEST plugin.storage.put");
}

}  // namespace
}  // namespace mavrel::applications
