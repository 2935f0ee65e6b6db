/*
 * Checks level and format parsing, the exact layout of records and the process default by
 * comparing whole lines. Most tests put a SinkCapture in place of the process sink, log, and
 * compare what it collected after WithoutTime has cut off the changing time stamp. The sink is
 * shared by the process, so two captures must not be alive at once. The last test installs none
 * and sends the real standard output through a pipe, which also covers the write path.
 */
#include "src/logging/logging.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/error.h"

namespace mavrel::logging {
namespace {

using namespace std::chrono_literals;

// Collects records written through the process sink.
class SinkCapture {
 public:
  // The sink holds a pointer to this object, so it has to be removed before the object goes away;
  // the destructor does that.
  SinkCapture() {
    TEST_SetSink([this](std::string_view rec) {
      std::lock_guard lock(mu_);
      records_.emplace_back(rec);
    });
  }
  // Runs before the members are destroyed, and TEST_SetSink waits for a record being delivered, so
  // nothing reaches records_ after its end.
  ~SinkCapture() { TEST_SetSink(nullptr); }
  std::vector<std::string> records() {
    // The records are copied under the lock, so a test can read its list while other threads still
    // log.
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

// A record with its leading time field removed, so that the rest can be compared whole.
std::string WithoutTime(const std::string& rec) {
  if (rec.rfind("time=", 0) == 0) {
    // The stamp contains no space, so the first one ends the time field.
    size_t sp = rec.find(' ');
    return rec.substr(sp + 1);
  }
  if (rec.rfind("{\"time\":\"", 0) == 0) {
    // The opening {"time":" is 9 characters long, so the search starts at the stamp and finds its
    // closing quote. Skipping 2 drops that quote and the comma, and the brace cut off with them is
    // put back.
    size_t end = rec.find('"', 9);
    return "{" + rec.substr(end + 2);
  }
  return rec;
}

TEST(ParseTest, LevelsAndFormats) {
  struct LevelCase {
    std::string_view in;
    Level want;
  };
  for (const LevelCase& c : std::vector<LevelCase>{
           {"DEBUG", Level::kDebug},
           {" debug\t", Level::kDebug},
           {"  warning ", Level::kWarn},
           {"WARN", Level::kWarn},
           {"Error", Level::kError},
           {"info", Level::kInfo},
           {"trace", Level::kInfo},
           {"", Level::kInfo},
           {"fatal", Level::kInfo},
       }) {
    // Unknown words such as "trace" and "fatal" and the empty text are not errors but give INFO.
    EXPECT_EQ(ParseLevel(c.in), c.want) << "level " << c.in;
  }
  struct FormatCase {
    std::string_view in;
    Format want;
  };
  for (const FormatCase& c : std::vector<FormatCase>{
           {" JSON ", Format::kJSON},
           {"json", Format::kJSON},
           {"console", Format::kText},
           {"text", Format::kText},
           {"", Format::kText},
           {"jsonl", Format::kText},
       }) {
    // Only the whole word counts: "jsonl" gives text.
    EXPECT_EQ(ParseFormat(c.in), c.want) << "format " << c.in;
  }
}

TEST(RecordTest, TextAndJSONLayout) {
  SinkCapture cap;
  Error cause("disk full");
  // The wrapped error reads "open db: disk full"; its spaces make the text form quote it.
  Error err = Wrap(cause, "open db");
  nlohmann::json list = nlohmann::json::array({"a", "b c"});
  struct Case {
    Format format;
    std::string want;
  };
  std::vector<Case> cases = {
           {Format::kText,
            "level=INFO msg=db.ready component=config path=/tmp/x n=-3 u=7 f=1.234567e+06 "
            "ok=true d=1.5s err=\"open db: disk full\" names=\"[a b c]\" empty=\"\" html=<a&b>\n"},
           {Format::kJSON,
            "{\"level\":\"INFO\",\"msg\":\"db.ready\",\"component\":\"config\",\"path\":\"/tmp/x\","
            "\"n\":-3,\"u\":7,\"f\":1234567,\"ok\":true,\"d\":1500000000,"
            "\"err\":\"open db: disk full\",\"names\":[\"a\",\"b c\"],\"empty\":\"\","
            "\"html\":\"<a&b>\"}\n"},
  };
  for (const Case& c : cases) {
    // The component is added by With, so it stands before the call's attributes in both forms.
    Logger log = NewLogger(c.format, Level::kInfo).With("component", "config");
    std::string path = "/tmp/x";
    // Passes one value of nearly each kind, so the two expected lines show where the forms differ:
    // d is 1.5s against 1500000000, f is 1.234567e+06 against 1234567, and names is a quoted list
    // against an array.
    log.Info("db.ready", {{"path", path},
                          {"n", -3},
                          {"u", 7u},
                          {"f", 1234567.0},
                          {"ok", true},
                          {"d", 1500ms},
                          {"err", err},
                          {"names", list},
                          {"empty", ""},
                          {"html", "<a&b>"}});
  }
  std::vector<std::string> recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(WithoutTime(recs[0]), cases[0].want);
  EXPECT_EQ(WithoutTime(recs[1]), cases[1].want);
  // The time field itself is an RFC 3339 stamp.
  EXPECT_TRUE(recs[0].rfind("time=20", 0) == 0) << recs[0];
  // Only the century is checked, since the rest of the stamp changes from run to run.
  EXPECT_TRUE(recs[1].rfind("{\"time\":\"20", 0) == 0) << recs[1];
}

TEST(RecordTest, TextQuoting) {
  SinkCapture cap;
  struct Case {
    std::string value;
    std::string want;
  };
  // A backslash alone does not call for quotes, while a no-break space does and is then written as
  // an escape.
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"back\\slash", "back\\slash"},
      {"中文", "中文"},
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},
      {"", "\"\""},
  };
  Logger log = NewLogger(Format::kText, Level::kDebug);
  for (const Case& c : cases) log.Debug("m", {{"v", c.value}});
  std::vector<std::string> recs = cap.records();
  // Must stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(recs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(WithoutTime(recs[i]), "level=DEBUG msg=m v=" + cases[i].want + "\n");
  }
}

TEST(RecordTest, LevelThreshold) {
  const Level all[] = {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError};
  for (Level threshold : all) {
    // Made anew for each threshold, so each round starts without records and the sink is restored
    // before the next capture takes over.
    SinkCapture cap;
    Logger log = NewLogger(Format::kText, threshold);
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    std::vector<std::string> recs = cap.records();
    std::string got;
    for (const std::string& r : recs) got += WithoutTime(r);
    std::string want;
    // These comparisons mirror Logger::Enabled: with a threshold of kWarn only the "w" and "e"
    // lines are expected.
    if (threshold <= Level::kDebug) want += "level=DEBUG msg=d\n";
    if (threshold <= Level::kInfo) want += "level=INFO msg=i\n";
    if (threshold <= Level::kWarn) want += "level=WARN msg=w\n";
    // ERROR is the highest level, so it passes each threshold.
    want += "level=ERROR msg=e\n";
    EXPECT_EQ(got, want) << "threshold " << LevelName(threshold);
  }
}

// A key a record already has is written once, in both forms: the logger's own attributes keep
// their place (a derived logger's value replacing its parent's), and a call's attribute never
// overwrites the record's keys or the logger's.
TEST(RecordTest, EachKeyOnce) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing. It lets one case
    // build the same logger in both forms.
    Logger (*logger)(Format);
    std::vector<std::pair<std::string_view, std::string_view>> attrs;
    std::string json, text;
  };
  auto lifecycle = [](Format f) {
    return NewLogger(f, Level::kInfo).With("component", "lifecycle");
  };
  const std::vector<Case> cases = {
      {"a call repeats the logger's component",
       lifecycle,
       {{"component", "config"}, {"phase", "config"}},
       R"({"level":"INFO","msg":"m","component":"lifecycle","phase":"config"})",
       "level=INFO msg=m component=lifecycle phase=config"},
      {"a derived logger names its component again",
       [](Format f) {
         return NewLogger(f, Level::kInfo)
             .With("component", "app")
             .With("chain", "c1")
             .With("component", "terminal_notifier");
       },
       {{"n", "1"}},
       R"({"level":"INFO","msg":"m","component":"terminal_notifier","chain":"c1","n":"1"})",
       "level=INFO msg=m component=terminal_notifier chain=c1 n=1"},
      {"a call repeats its own key and the record's",
       [](Format f) { return NewLogger(f, Level::kInfo); },
       {{"plugin_id", "p"},
        {"msg", "x"},
        {"time", "0"},
        {"level", "ERROR"},
        {"plugin_id", "spoof"}},
       R"({"level":"INFO","msg":"m","plugin_id":"p"})",
       "level=INFO msg=m plugin_id=p"},
      {"With of a record key",
       [](Format f) { return NewLogger(f, Level::kInfo).With("msg", "x").With("level", "y"); },
       {},
       R"({"level":"INFO","msg":"m"})",
       "level=INFO msg=m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Attr> attrs;
    // Keys and values stay views of the string literals in the table, so nothing has to be kept
    // alive for the call.
    for (const auto& [k, v] : c.attrs) attrs.push_back({k, v});
    SinkCapture cap;
    // A vector converts to a span but not to an initializer_list, so this calls the span overload
    // directly, without the check in the inline one.
    c.logger(Format::kJSON).Log(Level::kInfo, "m", attrs);
    c.logger(Format::kText).Log(Level::kInfo, "m", attrs);
    std::vector<std::string> recs = cap.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(WithoutTime(recs[0]), c.json + "\n");
    EXPECT_EQ(WithoutTime(recs[1]), c.text + "\n");
  }
}

TEST(RecordTest, WithOwnsItsValues) {
  SinkCapture cap;
  Logger log = NewLogger(Format::kText, Level::kInfo);
  {
    std::string temp = "short lived";
    nlohmann::json j = {{"k", 1}};
    // With renders its value at once, so the new logger does not refer to temp or j, and both may
    // end with this block before the record is written.
    log = log.With("t", temp).With("j", j);
  }
  // The temporary vector is turned into a JSON array that the Value owns. Its text form has a
  // space and is therefore quoted, while map[k:1] needs no quotes.
  log.Info("m", {{"phases", std::vector<std::string>{"database", "spine"}}});
  std::vector<std::string> recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(WithoutTime(recs[0]),
            "level=INFO msg=m t=\"short lived\" j=map[k:1] phases=\"[database spine]\"\n");
}

TEST(ConfigureTest, SetsTheProcessDefault) {
  SinkCapture cap;
  // Both texts have spaces around them and unusual case, so this also shows that Configure goes
  // through the lenient parsers.
  Logger configured = Configure(" JSON ", " warning ");
  EXPECT_EQ(configured.format(), Format::kJSON);
  EXPECT_EQ(configured.level(), Level::kWarn);
  Logger comp = Component("app");
  // Below the WARN threshold that Component takes over from the new default, so only two records
  // are expected.
  comp.Info("dropped");
  comp.Warn("app.kept");
  Default().Error("plain");
  std::vector<std::string> recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(WithoutTime(recs[0]), "{\"level\":\"WARN\",\"msg\":\"app.kept\",\"component\":\"app\"}\n");
  EXPECT_EQ(WithoutTime(recs[1]), "{\"level\":\"ERROR\",\"msg\":\"plain\"}\n");
  // The default outlives this test, so it is set back to text at INFO for those that follow.
  Configure("console", "INFO");
  EXPECT_EQ(Default().format(), Format::kText);
  EXPECT_EQ(Default().level(), Level::kInfo);
}

// Records from many threads reach standard output whole, one line each.
TEST(RecordTest, ConcurrentRecordsStayWhole) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // Keeps the real standard output open so that it can be restored below.
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(pipefd[1], STDOUT_FILENO), STDOUT_FILENO);
  // Descriptor 1 is now the only write end. Were this one left open, the reader would never see
  // the end of the data.
  close(pipefd[1]);

  std::string collected;
  // Has to drain the pipe while the writers run: 1600 records of more than 300 bytes exceed what a
  // pipe usually holds, and the writers would block for good.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) collected.append(buf, n);
  });

  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  Logger log = NewLogger(Format::kJSON, Level::kInfo);
  std::string payload(300, 'x');
  {
    // A jthread joins when destroyed, so the writers are finished when this block ends.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The number t is captured by value because the loop changes it while the threads run; log
      // and payload are shared by reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) log.Info("m", {{"t", t}, {"i", i}, {"p", payload}});
      });
    }
  }
  fflush(stdout);
  // Replaces the last write end of the pipe, so the reader's read returns 0 and its loop ends. It
  // must come before the join, which would otherwise wait forever.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // After the join this thread alone uses collected, so it needs no lock.
  reader.join();
  close(pipefd[0]);

  size_t lines = 0;
  size_t start = 0;
  while (start < collected.size()) {
    size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = collected.substr(start, end - start);
    // Parsing with exceptions off gives a discarded value for a broken line. Two records mixed
    // together would show up there or as a wrong payload.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    EXPECT_EQ(j["p"], payload);
    ++lines;
    start = end + 1;
  }
  // Expects 8 * 200 = 1600 lines, so a lost record fails the test as well.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace mavrel::logging
