/*
 * Sends requests through a real HttpRouter and compares each reply with what the request left
 * behind: the brain's run state, the stored setting, the chains and the files on disk. One group
 * of tests runs once per database engine over a seeded store, and another uploads archives into a
 * scratch tree without a database. The rest call the list, name and form rules directly, or
 * register the routes with services left out. Reply texts are compared literally where member
 * order counts. The fixtures own the services that their routes point to, so those live as long as
 * the router.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/api/handlers/handlers.h"
#include "src/api/handlers/route_testing.h"
#include "src/api/handlers/skill_upload.h"
#include "src/base/temp_dir.h"
#include "src/brain/brain.h"
#include "src/brain/chain_state.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/context/context_builder.h"
#include "src/db/database.h"
#include "src/db/reset.h"
#include "src/db/testing.h"
#include "src/secret/cipher.h"
#include "src/skills/registry.h"
#include "src/skills/test_util.h"
#include "src/spine/routing_table.h"

namespace mavrel::handlers {
namespace {

namespace fs = std::filesystem;
using testing::FlakyRouting;
using testing::Serve;
using Json = nlohmann::json;
using skills::testing::Dir;
using skills::testing::Entry;
using skills::testing::MakeZip;
using skills::testing::PatchSize;

// Creates missing parent directories and replaces an existing file. Binary mode keeps the bytes as
// given.
void WriteFile(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// `extra` stands directly before the closing "---" and so must end with a newline of its own. The
// body after the front matter is "Use <name>.\n", the text the activation test expects in the run
// state.
std::string SkillMD(const std::string& name, const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: about " + name + "\n" + extra + "---\nUse " + name + ".\n";
}

// The skill routes' stored value, read as the application's restore step reads it.
Json StoredActiveSkills(config::Manager& cfg) {
  // The fallback is an empty object, so a setting that was never written compares equal to
  // Json::object().
  return cfg.Get(Context::Background(), "skill.active_chain_skills", Json::object());
}

// Skill routes over a seeded database, the real settings store, chain store, routing table and
// a brain that is not running, with two skills on disk.
class SkillRoutesTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // The order matters: later services take raw pointers to earlier ones, the chains need the
  // seeded main chain, and the skill files must be on disk before the scan.
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    auto seeded = db::SeedDefaults(ctx_, *database_);
    ASSERT_TRUE(seeded);
    main_ = seeded->main_chain;
    cipher_ = std::move(*secret::Cipher::FromKey(std::string(32, 's')));
    config_ = config::Manager::New(database_.get(), cipher_.get());
    ASSERT_TRUE(config_->RegisterAllDefaults(ctx_, "/data/.mavrel"));
    chains_ = context::NewChainManager(database_.get(), nullptr);
    table_ = spine::NewRoutingTable(database_.get());
    // Wraps the real table and is given to both the brain and the routes, so a test can make a
    // binding fail by setting fail_set.
    routing_ = std::make_unique<FlakyRouting>(table_.get());
    builder_ = context::NewContextBuilder(4096);
    brain_ = std::make_unique<brain::Brain>(
        brain::BrainOptions{.chains = chains_.get(), .builder = builder_.get(), .routing = routing_.get()});
    brain_->SetMainChain(main_);
    const fs::path skills = fs::path(dir_.path()) / "skills";
    // The two skills differ on purpose: writer has keywords and a second file beside SKILL.md,
    // coder has neither. Replies can thus show a filled and a null keyword list.
    WriteFile(skills / "writer" / "SKILL.md", SkillMD("writer", "trigger_keywords: [draft, essay]\n"));
    WriteFile(skills / "writer" / "guide.md", "read me");
    WriteFile(skills / "coder" / "SKILL.md", SkillMD("coder"));
    registry_ = skills::Registry::New({skills.string()});
    ASSERT_TRUE(registry_->ScanAndRegister());
    AppDeps d;
    d.config = config_.get();
    d.chains = chains_.get();
    d.brain = brain_.get();
    d.routing = routing_.get();
    d.skills = registry_.get();
    // The routes share the fixture's mutex, which lets a test hold it and watch a request wait.
    d.skill_persist_mu = &persist_mu_;
    // The main chain is set twice, for the brain above and for the routes here; a request without
    // a routing key resolves through this one.
    d.SetMainChain(main_);
    Register(router_, d);
  }

  testing::Reply Call(std::string method, std::string target) {
    return Serve(router_, std::move(method), std::move(target));
  }
  // The chains other than the main one. A failed listing gives an empty result, so a test that
  // expects children fails on their number.
  std::vector<models::Chain> Children() {
    std::vector<models::Chain> out;
    auto all = chains_->ListChains(ctx_, "");
    if (!all) return out;
    for (auto& c : *all) {
      if (!c.is_main) out.push_back(c);
    }
    return out;
  }
  // The names in the run state, without their bodies. Tests compare them with StoredActiveSkills,
  // since a switch has to change both.
  std::set<std::string> Active(const std::string& chain) {
    std::set<std::string> out;
    for (const auto& [name, body] : brain_->ChainState(chain)->ActiveSkills()) out.insert(name);
    return out;
  }

  Context ctx_ = Context::Background();
  TempDir dir_;
  // Members are destroyed in reverse order, so the router and the brain go before the stores they
  // use, and the database goes after those stores. Keep a new service below the ones it points to.
  std::unique_ptr<db::Database> database_;
  models::Chain main_;
  std::unique_ptr<secret::Cipher> cipher_;
  std::unique_ptr<config::Manager> config_;
  std::unique_ptr<context::ChainManager> chains_;
  std::unique_ptr<spine::RoutingTable> table_;
  std::unique_ptr<FlakyRouting> routing_;
  std::unique_ptr<context::ContextBuilder> builder_;
  std::unique_ptr<brain::Brain> brain_;
  std::unique_ptr<skills::Registry> registry_;
  std::mutex persist_mu_;
  HttpRouter router_;
};

TEST_P(SkillRoutesTest, ListsSkillsWithTheChainsActiveFlags) {
  auto list = Call("GET", "/api/skills");
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body.size(), 2u);
  // A find result of 0 means the reply begins with this text, which pins the member order. The
  // text stops before the path's value, as that depends on the temporary directory.
  EXPECT_EQ(list.raw.find("[{\"name\":\"coder\",\"description\":\"about coder\",\"when_to_use\":\"\","
                          "\"trigger_keywords\":null,\"version\":\"\",\"path\":"),
            0u)
      << list.raw;
  EXPECT_EQ(list.body[1]["trigger_keywords"], Json::array({"draft", "essay"}));
  for (const char* key : {"hash", "loaded_at", "source", "status", "load_error", "is_active",
                          "disable_model_invocation", "user_invocable"}) {
    EXPECT_TRUE(list.body[1].contains(key)) << key;
  }

  auto on = Call("POST", "/api/skills/writer/activate");
  ASSERT_EQ(on.status, 200) << on.raw;
  // Without a routing key the reply names the main chain and an empty key.
  EXPECT_EQ(on.raw.find("{\"status\":\"activated\",\"name\":\"writer\",\"chain_id\":\"" + main_.id +
                        "\",\"routing_key\":\"\",\"resources\":{\"path\":"),
            0u)
      << on.raw;
  // The directory holds guide.md beside SKILL.md, and exactly one file is expected as required
  // reading.
  EXPECT_EQ(on.body["resources"]["must_read"].size(), 1u);
  // The run state holds the body alone; the front matter is gone.
  EXPECT_EQ(brain_->ChainState(main_.id)->ActiveSkills().at("writer"), "Use writer.\n");
  // The list keeps its order, coder before writer, so the indices below mean the same skills as
  // above.
  list = Call("GET", "/api/skills");
  EXPECT_EQ(list.body[0]["is_active"], false);
  EXPECT_EQ(list.body[1]["is_active"], true);

  // A new routing key gets a dedicated chain, bound to it; nothing is active there.
  list = Call("GET", "/api/skills?routing_key=tg:7");
  ASSERT_EQ(list.status, 200) << list.raw;
  // The same skill that is active on the main chain is inactive here, because flags belong to a
  // chain.
  EXPECT_EQ(list.body[1]["is_active"], false);
  ASSERT_EQ(Children().size(), 1u);
  EXPECT_EQ(Children()[0].purpose, "Dedicated chain for tg:7");
  EXPECT_EQ(Children()[0].parent_chain_id, main_.id);
  EXPECT_EQ(*routing_->Get(ctx_, "tg:7"), Children()[0].id);
  // The second request finds the binding made by the first, so the number of children stays at
  // one.
  ASSERT_EQ(Call("GET", "/api/skills?routing_key=tg:7").status, 200);
  EXPECT_EQ(Children().size(), 1u);

  auto one = Call("GET", "/api/skills/writer");
  ASSERT_EQ(one.status, 200);
  // False although writer is active on the main chain: the single-skill route looks at no chain.
  EXPECT_EQ(one.body["is_active"], false);
  EXPECT_EQ(one.body["resources"]["path"], registry_->SkillDir("writer"));
  EXPECT_EQ(Call("GET", "/api/skills/nope").body["error"], "skill not found");
}

TEST_P(SkillRoutesTest, ActivationIsStoredOncePerChainInActivationOrder) {
  ASSERT_EQ(Call("POST", "/api/skills/writer/activate").status, 200);
  ASSERT_EQ(Call("POST", "/api/skills/writer/activate").status, 200);
  // nlohmann/json reads a braced list of pairs that each begin with a string as an object, so this
  // is {main: ["writer"]}: two activations, one entry.
  EXPECT_EQ(StoredActiveSkills(*config_), (Json{{main_.id, {"writer"}}}));
  ASSERT_EQ(Call("POST", "/api/skills/coder/activate").status, 200);
  auto keyed = Call("POST", "/api/skills/coder/activate?routing_key=im:1");
  ASSERT_EQ(keyed.status, 200) << keyed.raw;
  // The id comes from the reply, since the chain was created by this very request.
  const std::string child = keyed.body["chain_id"];
  EXPECT_EQ(keyed.body["routing_key"], "im:1");
  // Lists are kept per chain: coder stands in both, and on the main chain it follows writer
  // because it was switched on later.
  EXPECT_EQ(StoredActiveSkills(*config_), (Json{{main_.id, {"writer", "coder"}}, {child, {"coder"}}}));

  // Rendering fails before anything is switched, so the run state checked below is unchanged.
  auto unknown = Call("POST", "/api/skills/nope/activate");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"], "skill nope not found");
  EXPECT_EQ(Active(main_.id), (std::set<std::string>{"coder", "writer"}));

  // The last skill of a chain takes the chain's key with it; an unknown name is no error.
  auto off = Call("POST", "/api/skills/coder/deactivate?routing_key=im:1");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.raw, "{\"status\":\"deactivated\",\"name\":\"coder\",\"chain_id\":\"" + child +
                         "\",\"routing_key\":\"im:1\"}\n");
  EXPECT_TRUE(Active(child).empty());
  // This goes to the main chain, whose stored list must come through unchanged.
  EXPECT_EQ(Call("POST", "/api/skills/nope/deactivate").status, 200);
  EXPECT_EQ(StoredActiveSkills(*config_), (Json{{main_.id, {"writer", "coder"}}}));

  // The write waits for the application's lock; the run state has changed before it.
  std::unique_lock held(persist_mu_);
  // Runs in its own thread because the request blocks on the held mutex. It drops writer from the
  // run state first and then waits before touching the setting.
  std::thread request([&] { EXPECT_EQ(Call("POST", "/api/skills/writer/deactivate").status, 200); });
  // Waits for the run state to change, at most 2000 times 5 ms, that is about 10 seconds, and
  // leaves as soon as it does. A slow machine delays the test rather than failing it.
  for (int i = 0; i < 2000 && Active(main_.id).contains("writer"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(Active(main_.id).contains("writer"));
  // The stored value is still the old one, which shows that the request has not passed the lock.
  EXPECT_EQ(StoredActiveSkills(*config_), (Json{{main_.id, {"writer", "coder"}}}));
  // Must come before the join: the request cannot finish while the mutex is held, and the join
  // would wait forever.
  held.unlock();
  request.join();
  EXPECT_EQ(StoredActiveSkills(*config_), (Json{{main_.id, {"coder"}}}));
}

TEST_P(SkillRoutesTest, DeletingAnInstalledSkillSwitchesItOffEverywhere) {
  // "external" below the scan directory is the install directory. The skill is written there by
  // hand, so the registry needs the scan below to know it.
  const fs::path installed = fs::path(dir_.path()) / "skills" / "external" / "notes";
  WriteFile(installed / "SKILL.md", SkillMD("notes"));
  ASSERT_TRUE(registry_->ScanAndRegister());
  // Sets up the state the deletion must clear: notes on for the main chain and for a child chain,
  // with writer on beside it on the main chain alone.
  ASSERT_EQ(Call("POST", "/api/skills/notes/activate").status, 200);
  ASSERT_EQ(Call("POST", "/api/skills/writer/activate").status, 200);
  auto keyed = Call("POST", "/api/skills/notes/activate?routing_key=im:2");
  ASSERT_EQ(keyed.status, 200) << keyed.raw;
  const std::string child = keyed.body["chain_id"];

  // The list says which skill the route deletes: the one in the install directory alone, though
  // all three read the source "external" (they lie in the one scan directory).
  std::map<std::string, std::vector<Json>> flags;
  // The loop binds to a member of the returned reply, which keeps the whole temporary reply alive
  // until the loop ends.
  for (const Json& s : Call("GET", "/api/skills").body) {
    // Three values per skill: source, installed, deletable. For notes that is "external", true,
    // true; the other two share the source but neither flag.
    flags[s["name"]] = {s["source"], s["installed"], s["deletable"]};
  }
  EXPECT_EQ(flags, (std::map<std::string, std::vector<Json>>{
                       {"coder", {"external", false, false}},
                       {"notes", {"external", true, true}},
                       {"writer", {"external", false, false}},
                   }));
  EXPECT_EQ(Call("GET", "/api/skills/notes").body["deletable"], true);

  struct Case {
    std::string name;
    int status;
    std::string error;
  };
  // A known skill outside the install directory is refused with 400; a name the registry does not
  // know is 404.
  const Case refused[] = {
      {"writer", 400, "only external skills can be modified: writer"},
      {"nope", 404, "skill not found"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = Call("DELETE", "/api/skills/" + c.name);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["error"], c.error);
  }
  // The refused deletion must leave writer registered.
  EXPECT_NE(registry_->Get("writer"), nullptr);

  auto r = Call("DELETE", "/api/skills/notes");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["status"], "deleted");
  EXPECT_EQ(r.body["name"], "notes");
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_EQ(registry_->Get("notes"), nullptr);
  // Writer stays on: the deletion takes out one name and not the chain's whole list.
  EXPECT_EQ(Active(main_.id), (std::set<std::string>{"writer"}));
  EXPECT_TRUE(Active(child).empty());
  // The child chain's list became empty, so its key is gone as well.
  EXPECT_EQ(StoredActiveSkills(*config_), (Json{{main_.id, {"writer"}}}));
  // A second deletion finds nothing in the registry, hence 404.
  EXPECT_EQ(Call("DELETE", "/api/skills/notes").status, 404);
}

TEST_P(SkillRoutesTest, RoutingKeysResolveToOneChainOrFailWhole) {
  std::vector<std::thread> threads;
  // Six requests race for one unbound key. If lookup, creation and binding were not under one
  // lock, several could find the key unbound and each create a chain.
  for (int i = 0; i < 6; ++i) {
    // Listing is enough for the race, since it resolves the routing key just as switching does.
    threads.emplace_back([&] { EXPECT_EQ(Call("GET", "/api/skills?routing_key=same").status, 200); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Children().size(), 1u);

  // A chain whose key could not be bound is archived, and the route fails.
  routing_->fail_set = true;
  auto r = Call("POST", "/api/skills/writer/activate?routing_key=lost");
  EXPECT_EQ(r.status, 500);
  // The reply shows the routing table's own message, not the marker text that makes the status
  // 500.
  EXPECT_EQ(r.body["error"], "routing table is read-only");
  std::vector<models::Chain> children = Children();
  // One child from the race and one from the failed binding: the archived chain is still listed.
  ASSERT_EQ(children.size(), 2u);
  for (const auto& c : children) {
    // Found by its purpose, so the test does not depend on the order of the listing.
    if (c.purpose == "Dedicated chain for lost") {
      EXPECT_EQ(c.status, "archived");
    }
  }
  // The request failed while resolving its chain, before writer was rendered, so nothing was
  // stored.
  EXPECT_EQ(StoredActiveSkills(*config_), Json::object());
}

// TEST_P bodies run just for the values given here, once for each engine, with the engine's name
// in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, SkillRoutesTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

TEST(SkillRoutesAbsentTest, MissingServices) {
  HttpRouter router;
  Register(router, AppDeps{});
  // The registry check comes before the key is resolved, so even a new routing key gives an empty
  // list and no error.
  EXPECT_EQ(Serve(router, "GET", "/api/skills?routing_key=x").raw, "[]\n");
  // The first element spells out the pair type and the others are converted to it. The upload is
  // sent without a form and still answers 500, as the registry is checked before the body.
  for (auto [method, path] : {std::pair{"GET", "/api/skills/a"}, {"POST", "/api/skills/a/activate"},
                              {"POST", "/api/skills/a/deactivate"}, {"POST", "/api/skills/upload"},
                              {"DELETE", "/api/skills/a"}}) {
    auto r = Serve(router, method, path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body["error"], "SkillRegistry not available") << path;
  }
  // With a registry but no brain, switching cannot reach a chain.
  TempDir dir;
  // The directory is empty and skill "a" does not exist, but the brain is checked first, so its
  // absence is what gets reported.
  skills::Registry registry({dir.path()});
  AppDeps d;
  d.skills = &registry;
  HttpRouter with_registry;
  Register(with_registry, d);
  EXPECT_EQ(Serve(with_registry, "POST", "/api/skills/a/activate").body["error"], "brain not available");
  auto r = Serve(with_registry, "GET", "/api/skills?routing_key=k");
  // With neither a routing table nor a brain the key can be neither looked up nor given a chain.
  // That is not a failed binding, so it is 404 and not 500.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"], "No chain found for routing_key=k");
}

TEST(SkillRulesTest, StoredListsReadBack) {
  struct Case {
    Json value;
    std::vector<std::string> want;
  };
  // Of the six items in the first case two survive: " a " is trimmed to "a" and "b" stays, while
  // the blank texts, the number and the null are dropped.
  const Case cases[] = {
      {Json::array({" a ", "", "b", 3, nullptr, "  "}), {"a", "b"}},
      {" one ", {"one"}},
      {"   ", {}},
      {7, {}},
      {nullptr, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigStringList(c.value), c.want) << c.value.dump();
  // c3 keeps its key with an empty list, because a value of the wrong kind reads as no names and
  // does not remove the chain.
  EXPECT_EQ(ActiveSkillConfigMap(Json{{"c1", {"x"}}, {"c2", "y"}, {"c3", 1}}),
            (std::map<std::string, std::vector<std::string>>{{"c1", {"x"}}, {"c2", {"y"}}, {"c3", {}}}));
  EXPECT_TRUE(ActiveSkillConfigMap(Json::array({"x"})).empty());
  EXPECT_TRUE(ActiveSkillConfigMap("x").empty());
}

TEST(SkillRulesTest, UploadNames) {
  struct Case {
    std::string dir, file, want;
  };
  // In the second group the folder gives way to the file name: "Report.v2.ZIP" loses its last
  // extension alone, and "extracted" begins with "extract", so "tool.zip" decides. "..zip" without
  // its extension is ".", which the stripping of dots leaves empty, as it does "...".
  const Case cases[] = {
      {"/t/extract/pdf", "a.zip", "pdf"},
      {"/t/extract/a/b", "a.zip", "b"},
      {"/t/extract", "Report.v2.ZIP", "Report.v2"},
      {"/t/extract/extracted", "tool.zip", "tool"},
      {"/t/extract/.hidden.", "a.zip", "hidden"},
      {"/t/extract/my skill", "a.zip", "my skill"},
      {"/t/extract", "..zip", ""},
      {"/t/extract", ".zip", ""},
      {"/t/extract/...", "a.zip", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SkillUploadName(c.dir, c.file), c.want) << c.dir << " " << c.file;
  // The trailing slash does not count as an empty last element; the name is "c".
  EXPECT_EQ(SanitizeSkillUploadName("  a/b/c/  "), "c");
  EXPECT_EQ(SanitizeSkillUploadName(""), "");
  EXPECT_EQ(SanitizeSkillUploadName("/"), "");
  // The length is given explicitly: built from the bare literal, the string would end at the NUL
  // and be the valid name "x".
  EXPECT_EQ(SanitizeSkillUploadName(std::string("x\0y", 3)), "");
}

TEST(SkillRulesTest, MultipartForms) {
  const std::string ct = "multipart/form-data; boundary=XyZ";
  // A part begins with its delimiter and ends with the line break that belongs to the next one, so
  // the caller has to append a further part or the closing delimiter.
  auto part = [](const std::string& disposition, const std::string& data) {
    return "--XyZ\r\nContent-Disposition: " + disposition + "\r\nContent-Type: application/zip\r\n\r\n" +
           data + "\r\n";
  };
  // The first part has another name and no file, so it must be passed over. The second one's data
  // contains "\r\n--X", the beginning of a delimiter but not a whole one, and has to come back
  // uncut. Its file name loses the "dir/".
  const std::string two = part("form-data; name=\"note\"", "hello") +
                          part("form-data; name=\"file\"; filename=\"dir/s.zip\"", "PK\r\n--X bytes") +
                          "--XyZ--\r\n";
  struct Case {
    std::string name, content_type, body;
    std::optional<std::string> filename, data;  // nullopt: refused
  };
  // The accepted forms also cover a media type in mixed case, a quoted boundary, text before the
  // first delimiter and escaped quotes in a file name. Among the refused ones, the last carries a
  // header of 20,000 characters to go beyond the bound on part headers.
  const Case cases[] = {
      {"second part", ct, two, "s.zip", "PK\r\n--X bytes"},
      {"preamble and quoted boundary", "Multipart/Form-Data; boundary=\"XyZ\"",
       "ignored\r\n" + two, "s.zip", "PK\r\n--X bytes"},
      {"escaped file name", ct, part(R"(form-data; name=file; filename="a \"b\".zip")", "z") + "--XyZ--",
       "a \"b\".zip", "z"},
      {"a value, no file", ct, part("form-data; name=\"file\"", "v") + "--XyZ--", std::nullopt, std::nullopt},
      {"other field", ct, part("form-data; name=\"upload\"; filename=\"a.zip\"", "v") + "--XyZ--",
       std::nullopt, std::nullopt},
      {"no closing delimiter", ct, "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\nabc",
       std::nullopt, std::nullopt},
      {"not a form", "application/json", two, std::nullopt, std::nullopt},
      {"no boundary", "multipart/form-data", two, std::nullopt, std::nullopt},
      {"headers too long", ct, "--XyZ\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\nx\r\n--XyZ--",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FormFile> f = MultipartFile(c.content_type, c.body, "file");
    // The case's file name doubles as the expectation: a value means the form is accepted, nullopt
    // that it is refused. The message prints whichever result came back.
    ASSERT_EQ(f.has_value(), c.filename.has_value()) << (f ? f->filename : f.error().message());
    if (f) {
      EXPECT_EQ(f->filename, *c.filename);
      EXPECT_EQ(f->data, *c.data);
    }
  }
}

// Uploads through the route, into a registry over a scratch tree; the process's temporary
// directory is the test's own, so that what an upload leaves there shows.
class SkillUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv below, which may invalidate the pointer. The optional
    // tells TearDown an unset variable from an empty one.
    if (const char* old = ::getenv("TMPDIR")) old_tmpdir_ = old;
    tmp_ = fs::path(root_.path()) / "tmp";
    // Must exist before an upload: temp_directory_path reports an error for a missing directory,
    // UploadDir would then fall back to /tmp, and the check in TearDown would look in the wrong
    // place.
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    skills_ = fs::path(root_.path()) / "skills";
    external_ = skills_ / "external";
    registry_ = skills::Registry::New({skills_.string()});
    AppDeps d;
    // Uploading needs the registry and nothing else; brain, settings and routing stay null.
    d.skills = registry_.get();
    Register(router_, d);
  }
  void TearDown() override {
    // Runs after each test of this fixture, so it covers refused uploads as well as successful
    // ones.
    EXPECT_TRUE(fs::is_empty(tmp_)) << "an upload left its temporary directory";
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Sends a form of one part. `field` is a parameter so that a case can send the file under a name
  // the route does not look for.
  testing::Reply Upload(const std::string& filename, const std::string& data,
                        const std::string& field = "file") {
    // The archive goes in as raw bytes; std::string carries the NUL bytes of a zip. The file name
    // is inserted without escaping, so it must not contain a quote.
    std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"" + filename + "\"\r\nContent-Type: application/zip\r\n\r\n" +
                       data + "\r\n--b0undary--\r\n";
    return Serve(router_, "POST", "/api/skills/upload", body,
                 HttpHeaders{{"Content-Type", "multipart/form-data; boundary=b0undary"}});
  }
  std::set<std::string> Installed() {
    std::set<std::string> out;
    std::error_code ec;
    // With the error-code constructor a missing install directory gives the end iterator, so the
    // result is the empty set when nothing was ever installed.
    for (fs::recursive_directory_iterator it(external_, ec), end; !ec && it != end; it.increment(ec)) {
      out.insert(fs::relative(it->path(), external_).string());
    }
    return out;
  }

  TempDir root_;
  fs::path tmp_, skills_, external_;
  std::optional<std::string> old_tmpdir_;
  std::unique_ptr<skills::Registry> registry_;
  HttpRouter router_;
};

TEST_F(SkillUploadTest, InstallsTheSkillDirectoryUnderItsName) {
  struct Case {
    std::string name, filename;
    std::vector<Entry> entries;
    std::string installed;
    std::set<std::string> files;  // below the external directory
  };
  // In each case the expected set lists directories as well as files. In "bundle.zip" README.md
  // lies outside the folder with SKILL.md and is dropped; in "two.zip" both folders hold one, and
  // "Beta" is chosen because a capital B sorts before a small a.
  const Case cases[] = {
      {"SKILL.md at the top, capital extension", "Report.ZIP",
       {{"SKILL.md", SkillMD("Report")}, {"notes/n.txt", "n"}},
       "Report", {"Report", "Report/SKILL.md", "Report/notes", "Report/notes/n.txt"}},
      {"one folder, the rest dropped", "bundle.zip",
       {{"README.md", "top"}, {"pdf/SKILL.md", SkillMD("pdf")}, {"pdf/ref/a.md", "a"}},
       "pdf", {"pdf", "pdf/SKILL.md", "pdf/ref", "pdf/ref/a.md"}},
      {"folder named extract-something", "tool.zip", {{"extract-me/SKILL.md", SkillMD("tool")}},
       "tool", {"tool", "tool/SKILL.md"}},
      {"capital letters sort first", "two.zip",
       {{"alpha/SKILL.md", SkillMD("alpha")}, {"Beta/SKILL.md", SkillMD("Beta")}},
       "Beta", {"Beta", "Beta/SKILL.md"}},
      {"nested deeper", "deep.zip", {Dir("a/"), {"a/b/SKILL.md", SkillMD("b")}}, "b", {"b", "b/SKILL.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's skill, so that Installed() shows what this upload alone has put
    // there.
    fs::remove_all(external_);
    auto r = Upload(c.filename, MakeZip(c.entries));
    ASSERT_EQ(r.status, 200) << r.raw;
    // The route answers with an absolute path, so the expected one is made absolute and normalised
    // before the texts are compared.
    const std::string target = fs::absolute(external_ / c.installed).lexically_normal().string();
    EXPECT_EQ(r.raw, "{\"status\":\"uploaded\",\"name\":\"" + c.installed + "\",\"path\":\"" + target + "\"}\n");
    EXPECT_EQ(Installed(), c.files);
    EXPECT_NE(registry_->Get(c.installed), nullptr);
  }

  // A second upload of a name replaces the installed skill whole.
  ASSERT_EQ(Upload("pdf.zip", MakeZip({{"pdf/SKILL.md", SkillMD("pdf")}, {"pdf/old.txt", "o"}})).status, 200);
  // The version is quoted in the front matter to keep it text. It shows below that the scan after
  // the upload read the new SKILL.md.
  ASSERT_EQ(Upload("pdf.zip", MakeZip({{"pdf/SKILL.md", SkillMD("pdf", "version: '2'\n")},
                                       {"pdf/new.txt", "n"}}))
                .status,
            200);
  // Had the copy been merged into the installed directory, old.txt would still be there.
  EXPECT_FALSE(fs::exists(external_ / "pdf" / "old.txt"));
  EXPECT_TRUE(fs::exists(external_ / "pdf" / "new.txt"));
  EXPECT_EQ(registry_->Get("pdf")->version, "2");
}

TEST_F(SkillUploadTest, RefusalsInstallNothing) {
  std::vector<Entry> many = {{"m/SKILL.md", SkillMD("m")}};
  // With SKILL.md already in the list this makes 10000 + 1 entries, one more than the limit.
  for (size_t i = 0; i < kMaxSkillArchiveEntries; ++i) many.push_back(Dir("m/d" + std::to_string(i) + "/"));
  std::string too_big = MakeZip({{"big/SKILL.md", SkillMD("big")}, {"big/x.bin", "x"}});
  // Changes just the size the archive declares, to 128 MiB plus one byte; the stored data stays a
  // single "x". The refusal therefore rests on the declared size.
  PatchSize(too_big, "big/x.bin", (128u << 20) + 1);
  struct Case {
    std::string name, filename, archive;
    std::string error;
    std::string field = "file";
  };
  // The first case puts a good entry before the one that climbs out, so a refusal must also
  // discard what came earlier. In the second, "ok/../../x" cleans to "../x" and leaves the
  // directory although it starts inside. The mode 0120777 marks an entry as a symbolic link, and
  // "skill.md" in small letters does not count as SKILL.md.
  const Case cases[] = {
      {"climbs out", "evil.zip", MakeZip({{"ok/SKILL.md", SkillMD("ok")}, {"../escape/SKILL.md", "x"}}),
       "Invalid zip file"},
      {"climbs out below a folder", "evil.zip", MakeZip({{"ok/../../x/SKILL.md", SkillMD("x")}}),
       "Invalid zip file"},
      {"not an archive", "a.zip", "not a zip at all", "Invalid zip file"},
      {"empty archive", "a.zip", "", "Invalid zip file"},
      {"no SKILL.md", "a.zip", MakeZip({{"a/skill.md", "lower case"}}),
       "No SKILL.md found in the uploaded archive"},
      {"symbolic link", "a.zip", MakeZip({{"s/SKILL.md", SkillMD("s")}, {"s/l", "/etc/passwd", 0120777}}),
       "invalid skill archive: symlink entry"},
      {"absolute entry name", "a.zip", MakeZip({{"/abs/SKILL.md", SkillMD("abs")}}),
       "invalid skill archive: unsafe path"},
      {"too many entries", "a.zip", MakeZip(many), "invalid skill archive: too many entries"},
      {"declared size over the limit", "a.zip", too_big,
       "invalid skill archive: extracted size exceeds limit"},
      {"no name left", "..zip", MakeZip({{"SKILL.md", SkillMD("x")}}), "invalid skill name"},
      {"another extension", "a.tar", MakeZip({{"SKILL.md", SkillMD("a")}}), "Only .zip files are accepted"},
      {"no file field", "a.zip", MakeZip({{"SKILL.md", SkillMD("a")}}), "missing file", "upload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Upload(c.filename, c.archive, c.field);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body["error"], c.error);
    EXPECT_TRUE(Installed().empty());
    // Nothing may have landed above the upload's own directory either, which the route has already
    // removed by now.
    EXPECT_FALSE(fs::exists(fs::path(root_.path()) / "escape"));
    EXPECT_FALSE(fs::exists(tmp_ / "escape"));
  }
  // No refused upload has left a skill in the registry.
  EXPECT_TRUE(registry_->ListAll().empty());
  // Without a Content-Type header the body is no form, and the route gives the same answer as for
  // a form without the file.
  auto bare = Serve(router_, "POST", "/api/skills/upload", "x");
  EXPECT_EQ(bare.body["error"], "missing file");
}

}  // namespace
}  // namespace mavrel::handlers
