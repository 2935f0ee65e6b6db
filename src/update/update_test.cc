/*
 * Runs the update checker against a local HTTP sink that plays the registry, then examines the
 * result and the request the sink recorded. The fixture gives each test its own sink and temporary
 * directory, a fixed clock and an environment without the checker's variables. A test scripts the
 * sink's reply or writes an installed.json first, because the checker reads both only when it is
 * called. The last two tests need no registry reply: they feed damaged or refused files to the
 * loader and look at the identity chosen instead.
 */
#include "src/update/update.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/temp_dir.h"
#include "src/buildinfo/buildinfo.h"
#include "tests/fakes/webhook_sink.h"

namespace mavrel::update {
namespace {

// Environment variables the checker reads, cleared around each test.
class UpdateTest : public ::testing::Test {
 protected:
  // Clearing before the test matters too: a value inherited from the calling shell would change
  // the channel or registry picked. A fatal assertion here makes gtest skip the test body, so
  // tests may use sink_ without a null check.
  void SetUp() override {
    for (const char* v : {"MAVREL_CHANNEL", "MAVREL_REGISTRY_URL", "MAVREL_HOME"}) ::unsetenv(v);
    auto s = fakes::WebhookSink::Start();
    ASSERT_TRUE(s);
    sink_ = std::move(*s);
  }
  // gtest runs this even after a fatal failure in the body. ChannelSourcesAndRegistrySlashes
  // relies on it, since it ends with MAVREL_REGISTRY_URL still set.
  void TearDown() override {
    for (const char* v : {"MAVREL_CHANNEL", "MAVREL_REGISTRY_URL", "MAVREL_HOME"}) ::unsetenv(v);
  }
  // Each call overwrites the same file, so only the latest text exists. The temporary stream is
  // closed at the end of its statement, which flushes the text before the path is returned.
  std::string Installed(const std::string& text) {
    std::string p = (std::filesystem::path(dir_.path()) / "installed.json").string();
    std::ofstream(p) << text;
    return p;
  }
  std::string Missing() const { return (std::filesystem::path(dir_.path()) / "none.json").string(); }
  Checker New(Options o) {
    // An empty path would mean DefaultInstalledPath(), letting a real installation on this machine
    // decide the result.
    if (o.installed_path.empty()) o.installed_path = Missing();
    // 1700000000 s after the epoch is 2023-11-14T22:13:20Z, the checked_at value expected below.
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
    return Checker::New(std::move(o));
  }
  // With no request recorded this gives an empty string, so a path comparison fails cleanly
  // instead of calling back() on an empty list.
  std::string LastPath() {
    auto r = sink_->Requests();
    return r.empty() ? "" : r.back().path;
  }

  TempDir dir_{"update_test"};
  std::unique_ptr<fakes::WebhookSink> sink_;
};

TEST_F(UpdateTest, NoInstalledFileUsesTheBuildAndTheBuiltInRegistry) {
  sink_->SetReply({.body = R"({"components":{"runtime":{"name":"mavreld","version":"9.9.9"}}})"});
  Checker c = New({.default_registry = sink_->URL()});
  CheckResult r = c.Check(Context::Background());
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.source, "buildinfo");
  EXPECT_EQ(r.channel, "stable");
  EXPECT_EQ(LastPath(), "/v1/channels/stable/latest");
  EXPECT_EQ(sink_->Requests().back().headers.GetOr("Accept"), "application/json");
  EXPECT_EQ(r.components["runtime"].name, "mavreld");
  std::string want = buildinfo::Current().version.empty() ? "dev" : buildinfo::Current().version;
  EXPECT_EQ(r.current, want);
  EXPECT_EQ(r.latest, "9.9.9");
  EXPECT_TRUE(r.update_available);
  EXPECT_EQ(r.checked_at, "2023-11-14T22:13:20Z");
}

TEST_F(UpdateTest, NoRegistryAnywhereAsksNobody) {
  Checker c = New({.default_registry = std::string()});
  CheckResult r = c.Check(Context::Background());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "registry URL is empty");
  EXPECT_FALSE(r.update_available);
  // The size is checked before the lookup below, because operator[] on the map would insert a
  // missing "runtime" and hide its absence.
  ASSERT_EQ(r.components.size(), 1u);
  EXPECT_EQ(r.components["runtime"].name, "mavreld");
  EXPECT_TRUE(sink_->Requests().empty());
  ApplyResult a = c.ApplyGuidance(Context::Background());
  EXPECT_EQ(a.install_script_url, "/install.sh");
  EXPECT_EQ(BuiltinRegistryURL(), "");
}

// The rows fix the precedence: a channel in installed.json beats MAVREL_CHANNEL, which beats
// "stable". One or two trailing slashes on the registry must not reach the request path.
TEST_F(UpdateTest, ChannelSourcesAndRegistrySlashes) {
  struct Case {
    const char* env_channel;
    const char* installed;  // "" : no file
    std::string registry;
    const char* want_path;
  };
  const std::string u = sink_->URL();
  const Case cases[] = {
      {"beta", "", u, "/v1/channels/beta/latest"},
      {"beta", R"({"channel":"nightly"})", u, "/v1/channels/nightly/latest"},
      {"", "", u + "/", "/v1/channels/stable/latest"},
      {"", "", u + "//", "/v1/channels/stable/latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_path);
    // The unset branch undoes the previous row's value, which would otherwise carry over.
    if (*c.env_channel) ::setenv("MAVREL_CHANNEL", c.env_channel, 1); else ::unsetenv("MAVREL_CHANNEL");
    Options o{.registry_url = c.registry};
    if (*c.installed) o.installed_path = Installed(c.installed);
    CheckResult r = New(o).Check(Context::Background());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(LastPath(), c.want_path);
  }
  // The environment's registry is used when installed.json names none.
  ::setenv("MAVREL_REGISTRY_URL", (u + "/").c_str(), 1);
  CheckResult r = New({.default_registry = std::string()}).Check(Context::Background());
  EXPECT_TRUE(r.ok) << r.error;
  // The result reports the address as given, slash included; slashes are trimmed only where a URL
  // is built from it.
  EXPECT_EQ(r.registry, u + "/");
}

TEST_F(UpdateTest, VersionComparisonAndComponents) {
  struct Case {
    const char* installed_runtime;
    const char* latest_runtime;
    bool update;
  };
  // "V1.2.0-RC1" loses its V and is case folded to "1.2.0-rc1", so it equals the latest. "1.2" and
  // "1.2.0" stay different texts and count as an update, since missing parts are not filled with
  // zeros.
  const Case cases[] = {
      {"1.2.0", "v1.2.0", false}, {"V1.2.0-RC1", "1.2.0-rc1", false}, {"0.9.0", "0.10.0", true},
      {"1.2", "1.2.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed_runtime);
    // Doubled braces come out of fmt::format as single ones; only the lone {} takes the version.
    sink_->SetReply({.body = fmt::format(
                         R"({{"components":{{"runtime":{{"name":"mavreld","version":"{}"}},)"
                         R"("tui":{{"name":"mavrel-tui","version":"2.0.0"}},"plugin":null}}}})",
                         c.latest_runtime)});
    std::string p = Installed(fmt::format(
        R"({{"runtime":{{"name":"mavreld","version":"{}"}},"installed_at":"yesterday"}})",
        c.installed_runtime));
    CheckResult r = New({.installed_path = p, .registry_url = sink_->URL()}).Check(Context::Background());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.source, "installed.json");
    // The version is reported as installed.json spells it; normalising serves the comparison only.
    EXPECT_EQ(r.current, c.installed_runtime);
    EXPECT_EQ(r.update_available, c.update);
    EXPECT_EQ(r.installed_at, "yesterday");
    // Not installed: an empty current, the registry's latest, never an update.
    EXPECT_EQ(r.components["tui"].current, "");
    EXPECT_EQ(r.components["tui"].latest, "2.0.0");
    EXPECT_EQ(r.components["tui"].name, "mavrel-tui");
    EXPECT_FALSE(r.components["tui"].update_available);
    // Not listed: neither latest nor update.
    EXPECT_EQ(r.components["plugin"].latest, "");
    auto j = ToJSON(r);
    EXPECT_FALSE(j["components"]["plugin"].contains("name"));
    EXPECT_TRUE(j["components"]["plugin"].contains("current"));
  }
}

TEST_F(UpdateTest, RegistryFailures) {
  std::string html = "  <html>" + std::string(300, 'x') + "</html>  ";
  struct Case {
    fakes::WebhookReply reply;
    std::string want;  // error text, or its beginning when it ends with "*"
  };
  const std::string u = sink_->URL();
  // The first row shows the trimming and the cut: surrounding blanks go, then 200 characters stay,
  // the 6 of "<html>" plus 194 of the 300 x's, followed by an ellipsis. The last three rows answer
  // 200, so their failure comes from decoding.
  const Case cases[] = {
      {{.status = 500, .body = html},
       "registry " + u + "/v1/channels/stable/latest: HTTP 500: <html>" + std::string(194, 'x') + "\u2026"},
      {{.status = 404, .body = " gone "}, "registry " + u + "/v1/channels/stable/latest: HTTP 404: gone"},
      {{.status = 200, .body = "not json"}, "decode channel latest: *"},
      {{.status = 200, .body = R"({"components":{"runtime":5}})"}, "decode channel latest: *"},
      {{.status = 200, .body = std::string(5 << 20, ' ')}, "decode channel latest: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    sink_->SetReply(c.reply);
    CheckResult r = New({.registry_url = u}).Check(Context::Background());
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.update_available);
    // A trailing "*" is dropped and the rest compared as a prefix, leaving the decoder's own
    // wording unchecked.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(r.error.starts_with(c.want.substr(0, c.want.size() - 1))) << r.error;
    } else {
      EXPECT_EQ(r.error, c.want);
    }
    auto j = ToJSON(r);
    // Even a failed check reports the runtime component.
    EXPECT_EQ(j["components"].size(), 1u);
  }
}

TEST_F(UpdateTest, ApplyGuidance) {
  sink_->SetReply({.body = R"({"install_script_url":"https://example.test/i.sh"})"});
  ApplyResult a = New({.registry_url = sink_->URL() + "/"}).ApplyGuidance(Context::Background());
  EXPECT_EQ(a.install_script_url, "https://example.test/i.sh");
  EXPECT_EQ(a.guidance,
            "Stop the Mavrel runtime, then re-run the installer noninteractively, for example:\n"
            "  MAVREL_CHANNEL=stable MAVREL_REGISTRY_URL=" + sink_->URL() +
                "/ MAVREL_NONINTERACTIVE=1 curl -fsSL https://example.test/i.sh | bash\n"
                "After install completes, start the runtime again.");
  // Without a usable reply the script address falls back to the registry plus "/install.sh", with
  // the registry's trailing slash not doubled.
  sink_->SetReply({.status = 503});
  a = New({.registry_url = sink_->URL() + "/"}).ApplyGuidance(Context::Background());
  EXPECT_EQ(a.install_script_url, sink_->URL() + "/install.sh");
  auto j = ToJSON(a);
  // ApplyResult has no fields for these three, so ToJSON supplies them itself.
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["supported"], false);
  EXPECT_EQ(j["restart_required"], true);
}

TEST_F(UpdateTest, BrokenInstalledFileFallsBackToTheBuild) {
  std::string p = Installed("{broken");
  auto loaded = LoadInstalled(p);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("parse installed.json: "));
  auto missing = LoadInstalled(Missing());
  ASSERT_TRUE(missing);
  // The second member says the file was missing, which counts as success, unlike the unparsable
  // file above.
  EXPECT_TRUE(missing->second);
  auto [id, source] = New({.installed_path = p}).ResolveIdentity();
  EXPECT_EQ(source, "buildinfo");
  EXPECT_EQ(id.runtime.name, "mavreld");
}

// Only a regular file of a sane size is read: a FIFO without a writer or a device is refused
// at once, and the identity falls back to the build.
TEST_F(UpdateTest, InstalledFileThatIsNoSaneFileIsRefused) {
  const std::string fifo = dir_.File("installed.fifo");
  // A plain blocking open of a FIFO for reading waits for a writer, so a loader that opened it
  // that way would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit: 1048576 + 1 = 1048577. The blanks are not valid JSON either, so the
  // expected message also proves that the size is checked before parsing.
  const std::string big = Installed(std::string((1 << 20) + 1, ' '));
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {fifo, "read " + fifo + ": not a regular file: " + fifo},
           {dir_.path(), "read " + dir_.path() + ": not a regular file: " + dir_.path()},
           {"/dev/zero", "read /dev/zero: not a regular file: /dev/zero"},
           {big, "read " + big + ": file too large: 1048577 bytes (max 1048576)"},
       }) {
    auto loaded = LoadInstalled(c.path);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().message(), c.error);
    EXPECT_EQ(New({.installed_path = c.path}).ResolveIdentity().second, "buildinfo") << c.path;
  }
}

}  // namespace
}  // namespace mavrel::update
