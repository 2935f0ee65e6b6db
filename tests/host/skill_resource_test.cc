// The skill and resource services with a real plug-in process over a real skill registry on
// disk: listing, reading, installing a zip made with libzip and reading it back as resources,
// deleting, active skills and their switching through a skill-manager stand-in.
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/crypto.h"
#include "src/context/chain_store.h"
#include "src/db/testing.h"
#include "src/plugins/resource_bus.h"
#include "src/plugins/skill_bus.h"
#include "tests/host/bus_fixture.h"

namespace mavrel::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;

// Missing parent directories are created first, so a test can name a nested path at once. Binary
// mode keeps bytes as given, and the temporary stream is closed at the end of its statement, so
// the file is complete on return.
void Write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// `extra` lands inside the front matter, so it must be whole lines ending in a newline; otherwise
// the closing "---" would be glued to its last line. The skill.get test compares the body text
// exactly.
std::string SkillMD(const std::string& name, const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: the " + name + " skill\n" + extra +
         "---\nBody of " + name + "\n";
}

// A zip archive of (name, data) files, made with libzip.
std::string MakeZip(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  // The file name is fixed, so a second call with the same directory replaces the first archive;
  // the caller gets the bytes, not the path.
  const std::string path = (dir / "skill.zip").string();
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& [name, data] : files) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it as late as
    // zip_close. `files` must therefore stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  // The archive is written out here, so reading it back has to come after this call.
  EXPECT_EQ(zip_close(za), 0);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own skill tree, registry, SQLite chain store and peer process. The handlers
// work on raw pointers to these members, which is why the order in SetUp and TearDown matters.
class SkillResourceTest : public testhost::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the path, hence the removal before the tree is built.
    root_ = fs::temp_directory_path() / ("skills-bus-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    const fs::path alpha = root_ / "builtin/alpha";
    // Of the four related files just the first is an ordinary file inside the skill: the second
    // does not exist, the third is a directory and the fourth leads out of the skill.
    Write(alpha / "SKILL.md",
          SkillMD("alpha", "related_files: [docs/my notes.md, missing.md, docs, ../outside.txt]\n"));
    Write(alpha / "docs/my notes.md", "notes");
    // These bytes are not valid UTF-8, so a read has to answer in base64. The upper-case extension
    // checks that the MIME type is found regardless of case.
    Write(alpha / "img.PNG", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
    Write(alpha / "noext", "plain");
    Write(alpha / ".hidden", "h");
    Write(root_ / "outside.txt", "secret");
    // One link leaves the skill directory and must be neither listed nor readable; the other stays
    // inside it and is served under its own name.
    fs::create_symlink(root_ / "outside.txt", alpha / "escape.txt");
    fs::create_symlink(alpha / "noext", alpha / "inner.txt");
    Write(root_ / "builtin/beta/SKILL.md", SkillMD("beta"));
    // This root starts empty, so the scan finds alpha and beta alone, the two skills that the list
    // test counts.
    fs::create_directories(root_ / "external");
    registry_ = skills::Registry::New({(root_ / "builtin").string(), (root_ / "external").string()});
    ASSERT_TRUE(registry_->ScanAndRegister());

    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    // The store works on the database and the chain service on the store, so they are built in
    // this order.
    store_ = std::make_unique<context::ChainManager>(database_.get(), nullptr);
    auto main = store_->CreateChain(Context::Background(), {.is_main = true});
    ASSERT_TRUE(main);
    main_ = main->id;
    chains_ = std::make_unique<ChainManagerService>(store_.get());
    RegisterResourceBusHandlers(server_.get(), registry_.get());
    RegisterSkillBusHandlers(
        server_.get(), registry_.get(), chains_.get(),
        [this](const std::string& chain) -> Result<std::vector<std::string>> {
          std::lock_guard lock(mu_);
          // Indexing adds an empty list for a chain not seen before. Even this lookup can change
          // the map, so it needs the lock.
          return active_[chain];
        },
        [this](const Context&, const json& args, const tools::ToolContext& tc)
            -> Result<tools::ToolResult> {
          std::lock_guard lock(mu_);
          // Recorded before the refusal below, so a refused call counts in `calls_` too.
          calls_.push_back(json{{"args", args}, {"chain", tc.chain_id}, {"caller", tc.caller},
                                {"timeout", tc.timeout}, {"call_id", tc.call_id}});
          // `names` is one comma-joined string by now: the request list ["refuse"] arrives as
          // "refuse". Both keys must be present, as indexing a const json object with a missing
          // key is undefined.
          if (args["names"] == "refuse") return tools::Failed("names is required for deactivate action.");
          return tools::Succeeded("done " + args["action"].get<std::string>());
        });
    // Started last, when both sets of handlers are registered and can answer it.
    peer_ = &Start("skill-peer");
  }
  void TearDown() override {
    // The base goes first, while the registry, the chains and the lock that the handlers use still
    // exist. The files go after the registry that was built over them.
    BusFixture::TearDown();
    registry_.reset();
    fs::remove_all(root_);
  }
  json Call(const std::string& s, json p) { return HostCall(*peer_, s, std::move(p)); }

  fs::path root_;
  std::unique_ptr<skills::Registry> registry_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<context::ChainManager> store_;
  std::unique_ptr<ChainManagerService> chains_;
  std::string main_;
  // Guards `active_` and `calls_`, which the handlers use while serving a request. A test must not
  // hold it across Call, or the handler would wait for the test and the test for the handler.
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> active_;
  std::vector<json> calls_;
  testplugins::BusPeer* peer_ = nullptr;
};

TEST_F(SkillResourceTest, ResourceCatalogueAndReads) {
  // A limit of 0 does not ask for an empty page: the whole catalogue fits and the cursor comes
  // back empty.
  json list = Ok(Call("resource.list", {{"limit", 0}}));
  // Keying by URI sorts the entries, so the comparison below does not depend on the order of the
  // listing.
  std::map<std::string, json> by_uri;
  for (const auto& r : list["resources"]) by_uri[r["uri"]] = r;
  EXPECT_EQ(list["next_cursor"], "");
  // The link out, the hidden file, the missing and the directory entries are not listed.
  std::vector<std::string> uris;
  for (const auto& [u, r] : by_uri) uris.push_back(u);
  EXPECT_EQ(uris, (std::vector<std::string>{"skill://alpha/docs/my%20notes.md", "skill://alpha/img.PNG",
                                            "skill://alpha/inner.txt", "skill://alpha/noext"}));
  EXPECT_EQ(by_uri["skill://alpha/docs/my%20notes.md"]["required"], true);
  // The flag is left out for files that related_files does not name, rather than sent as false.
  EXPECT_FALSE(by_uri["skill://alpha/noext"].contains("required"));
  EXPECT_EQ(by_uri["skill://alpha/img.PNG"]["mime_type"], "image/png");
  EXPECT_EQ(by_uri["skill://alpha/noext"]["mime_type"], "application/octet-stream");
  EXPECT_EQ(by_uri["skill://alpha/docs/my%20notes.md"]["name"], "alpha/docs/my notes.md");
  EXPECT_EQ(by_uri["skill://alpha/noext"]["size"], 5);

  struct Case {
    std::string uri;
    std::string want;  // "<encoding>:<contents>" or "<code>|<message>"
  };
  // Blanks around the URI are trimmed, but the rest must match a listed URI exactly: another case,
  // an unescaped blank or a trailing slash makes it unknown.
  const Case cases[] = {
      {"  skill://alpha/docs/my%20notes.md ", "utf-8:notes"},
      {"skill://alpha/img.PNG", "base64:" + crypto::Base64Encode(std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10))},
      {"skill://alpha/inner.txt", "utf-8:plain"},
      {"skill://ALPHA/noext", "SUBJECT_NOT_FOUND|SUBJECT_NOT_FOUND: unknown resource: skill://ALPHA/noext"},
      {"skill://alpha/docs/my notes.md",
       "SUBJECT_NOT_FOUND|SUBJECT_NOT_FOUND: unknown resource: skill://alpha/docs/my notes.md"},
      {"skill://alpha/noext/", "SUBJECT_NOT_FOUND|SUBJECT_NOT_FOUND: unknown resource: skill://alpha/noext/"},
      {"skill://alpha/escape.txt",
       "SUBJECT_NOT_FOUND|SUBJECT_NOT_FOUND: unknown resource: skill://alpha/escape.txt"},
      {" ", "VALIDATION_ERROR|VALIDATION_ERROR: uri is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    json ans = Call("resource.read", {{"uri", c.uri}});
    // A '|' marks an expected error, since none of the expected contents holds one.
    if (c.want.find('|') != std::string::npos && !c.want.starts_with("base64")) {
      EXPECT_EQ(Err(ans), c.want);
      continue;
    }
    json r = Ok(ans);
    EXPECT_EQ(r["encoding"].get<std::string>() + ":" + r["contents"].get<std::string>(), c.want);
  }
  // The cursor is an offset. 5 lies past the four resources and gives an empty page, while a
  // negative one is refused; after a page of one the next offset is "1".
  EXPECT_EQ(Ok(Call("resource.list", {{"cursor", "5"}})),
            (json{{"resources", json::array()}, {"next_cursor", ""}}));
  json first = Ok(Call("resource.list", {{"limit", 1}}));
  EXPECT_EQ(first["next_cursor"], "1");
  EXPECT_EQ(Err(Call("resource.list", {{"cursor", "-1"}})), "VALIDATION_ERROR|VALIDATION_ERROR: invalid cursor");

  // A file over 16 MiB is refused without being read.
  std::ofstream(root_ / "builtin/alpha/huge.bin").seekp((16 << 20) + 1) << 'x';
  // Seeking to 16777217 and writing one byte makes a file of 16777218 bytes. Without a new scan
  // the URI would merely be unknown, and the size would not be tested.
  ASSERT_TRUE(registry_->ScanAndRegister());
  EXPECT_EQ(Err(Call("resource.read", {{"uri", "skill://alpha/huge.bin"}})),
            "INTERNAL|response could not be encoded or sent");

  // A FIFO among the resources is refused at once; the bus does not wait for a writer.
  const std::string pipe = (root_ / "builtin/alpha/pipe").string();
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_TRUE(registry_->ScanAndRegister());
  EXPECT_EQ(Err(Call("resource.read", {{"uri", "skill://alpha/pipe"}})),
            "INTERNAL|read " + pipe + ": not a regular file: " + pipe);
}

TEST_F(SkillResourceTest, SkillListGetInstallDelete) {
  json list = Ok(Call("skill.list", nullptr));
  ASSERT_EQ(list["skills"].size(), 2u);
  EXPECT_EQ(list["skills"][0]["name"], "alpha");
  EXPECT_EQ(list["skills"][0]["source"], "builtin");
  EXPECT_EQ(list["skills"][0]["user_invocable"], true);
  // The cursor is an offset here as well, so "1" skips alpha. A limit of 5000 is accepted, not
  // refused.
  EXPECT_EQ(Ok(Call("skill.list", {{"cursor", "1"}, {"limit", 5000}}))["skills"][0]["name"], "beta");
  for (const char* bad : {"-1", "abc"}) {
    EXPECT_EQ(Err(Call("skill.list", {{"cursor", bad}})), "VALIDATION_ERROR|VALIDATION_ERROR: invalid cursor");
  }
  EXPECT_FALSE(Ok(Call("skill.get", {{"name", "alpha"}})).contains("body"));
  EXPECT_EQ(Ok(Call("skill.get", {{"name", " alpha "}, {"include_body", true}}))["body"], "Body of alpha\n");
  EXPECT_EQ(Err(Call("skill.get", {{"name", "zeta"}})), "SUBJECT_NOT_FOUND|SUBJECT_NOT_FOUND: unknown skill: zeta");
  EXPECT_EQ(Err(Call("skill.get", {{"name", " "}})), "VALIDATION_ERROR|VALIDATION_ERROR: name is required");

  // Install a zip, read it back through the resources, delete it.
  std::string zip = MakeZip(root_, {{"SKILL.md", SkillMD("gamma", "related_files: [ref.txt]\n")},
                                    {"ref.txt", "reference text"},
                                    {"bin/blob.dat", std::string("\x00\xff\x01", 3)}});
  json inst = Ok(Call("skill.install", {{"name", "gamma"}, {"archive_base64", crypto::Base64Encode(zip)}}));
  EXPECT_EQ(inst["status"], "installed");
  EXPECT_EQ(inst["skill"]["source"], "external");
  // No scan is asked for between the install and this read: installing alone makes the new
  // resources reachable.
  json text = Ok(Call("resource.read", {{"uri", "skill://gamma/ref.txt"}}));
  EXPECT_EQ(text["contents"], "reference text");
  EXPECT_EQ(text["mime_type"], "text/plain; charset=utf-8");
  json blob = Ok(Call("resource.read", {{"uri", "skill://gamma/bin/blob.dat"}}));
  EXPECT_EQ(blob["encoding"], "base64");
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(blob["contents"], crypto::Base64Encode(std::string("\x00\xff\x01", 3)));

  struct Case {
    json params;
    std::string want_prefix;
  };
  const std::string v = "VALIDATION_ERROR|VALIDATION_ERROR: ";
  // The empty archive passes base64 decoding and fails on size. "other" is refused because
  // SKILL.md in the archive says gamma, and "../x" although the archive itself is good.
  const Case refusals[] = {
      {{{"name", "gamma"}, {"archive_base64", "***"}}, v + "archive_base64 must be valid base64"},
      {{{"name", "gamma"}, {"archive_base64", ""}}, v + "invalid skill archive: archive size exceeds limit"},
      {{{"name", "other"}, {"archive_base64", crypto::Base64Encode(zip)}},
       v + "invalid skill name: archive declares skill \"gamma\""},
      {{{"name", "../x"}, {"archive_base64", crypto::Base64Encode(zip)}}, v + "invalid skill name"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.params.value("name", ""));
    EXPECT_THAT(Err(Call("skill.install", c.params)), StartsWith(c.want_prefix));
  }
  EXPECT_EQ(Err(Call("skill.delete", {{"name", "alpha"}})),
            v + "only external skills can be modified: alpha");
  EXPECT_EQ(Err(Call("skill.delete", {{"name", "nope"}})), v + "skill not found: nope");
  json del = Ok(Call("skill.delete", {{"name", "gamma"}}));
  EXPECT_EQ(del["deleted"], true);
  EXPECT_EQ(del["path"], inst["path"]);
  EXPECT_EQ(registry_->Get("gamma"), nullptr);
}

TEST_F(SkillResourceTest, ActiveSkillsAndSwitching) {
  {
    std::lock_guard lock(mu_);
    // The five names come back as three: trimmed, without the blank and the duplicate, and sorted
    // as alpha, beta, removed. The inner block releases the lock before the call.
    active_[main_] = {"beta", " alpha", "alpha", "", "removed"};
  }
  json act = Ok(Call("skill.active.list", {{"chain_id", "main"}}));
  EXPECT_EQ(act["chain_id"], main_);
  ASSERT_EQ(act["skills"].size(), 3u);
  EXPECT_EQ(act["skills"][0]["name"], "alpha");
  // An active name that the registry does not know is still reported, with nothing but its name
  // and the flag.
  EXPECT_EQ(act["skills"][2], (json{{"name", "removed"}, {"available", false}}));
  EXPECT_EQ(Ok(Call("skill.active.list", json::object()))["chain_id"], main_);

  json res = Ok(Call("skill.activate", {{"names", {"a", " a ", "", "b"}}}));
  EXPECT_EQ(res["success"], true);
  EXPECT_EQ(res["output"], "done activate");
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(calls_.size(), 1u);
    // The names are trimmed, and blanks and repeats dropped, before joining: "a", " a ", "" and
    // "b" become "a,b". With no chain_id given, the main chain is used.
    EXPECT_EQ(calls_[0], (json{{"args", {{"action", "activate"}, {"names", "a,b"}}},
                               {"chain", main_}, {"caller", "plugin:skill-peer"},
                               {"timeout", 0}, {"call_id", ""}}));
  }
  // A refusal of the tool is the answer, not an error.
  json refused = Ok(Call("skill.deactivate", {{"chain_id", main_}, {"names", {"refuse"}}}));
  EXPECT_EQ(refused["success"], false);
  struct Case {
    json params;
    std::string want_prefix;
  };
  // A list of blanks counts as no names, and a bare string fails decoding. " main" is not trimmed
  // into the alias, and a well-formed id of no existing chain passes the check but fails later.
  const Case cases[] = {
      {{{"names", {" "}}}, "VALIDATION_ERROR|VALIDATION_ERROR: names is required"},
      {{{"names", "a"}}, "VALIDATION_ERROR|VALIDATION_ERROR: decode payload: "},
      {{{"chain_id", " main"}, {"names", {"a"}}}, "VALIDATION_ERROR|VALIDATION_ERROR: invalid chain_id"},
      {{{"chain_id", "00000000-0000-4000-8000-00000000abcd"}, {"names", {"a"}}}, "INTERNAL|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_THAT(Err(Call("skill.activate", c.params)), StartsWith(c.want_prefix));
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(calls_.size(), 2u);  // none of the refused requests reached the tool
}

}  // namespace
}  // namespace mavrel::plugins
