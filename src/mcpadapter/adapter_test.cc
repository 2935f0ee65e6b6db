/*
 * Checks how MCP servers are found in JSON text and plug-in manifests, how their tools are named
 * and described, and how an adapter runs them as child processes behind a tool registry. The
 * parsing tests compare plain inputs with expected values. The adapter tests build server configs,
 * start an adapter against a registry, call tools by their registered names and stop the adapter.
 * Variables put in a scripted server's environment before the start shape the tool list it gives.
 * A failed status from the start still goes with running servers and registered tools, so tests
 * read both.
 */
#include "src/mcpadapter/adapter.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/base/process_testing.h"
#include "src/base/temp_dir.h"
#include "src/mcpadapter/test_support.h"

namespace mavrel::mcpadapter {
namespace {

namespace fs = std::filesystem;
using testing::PeerScript;
using testing::ScriptedServer;

// Keeps the order and any repeats, so a comparison with an expected list also checks sorting and
// the dropping of duplicates.
std::vector<std::string> Ids(const std::vector<ServerConfig>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.id);
  return out;
}

// Takes its argument by value, so the caller's list keeps its order. Used where the order of
// registration is not what the test is about.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Blank text, and an object with no "servers" key, count as an empty list, while a value of the
// wrong kind fails the whole parse. In the mixed case " fs " is trimmed to "fs", the second "fs"
// is a duplicate, and the entries with no id or a blank one are dropped, which leaves one id. Keys
// match in another letter case, but an exact "id" wins over "ID".
TEST(ServersFromJSONTest, ReadsBothFormsAndRefusesBadShapes) {
  struct Case {
    const char* text;
    std::vector<std::string> ids;  // when ok
    bool ok;
  } cases[] = {
      {"", {}, true},
      {"  \n ", {}, true},
      {R"([{"id":"fs","command":["srv","/tmp"]}])", {"fs"}, true},
      {R"({"servers":[{"id":"fs","command":["srv","/tmp"]}]})", {"fs"}, true},
      {R"({"other":1})", {}, true},
      {R"([{"id":" fs ","command":["a"]},{"id":"fs","command":["b"]},{"command":["c"]},{"id":"  "}])", {"fs"}, true},
      {R"([{"ID":"up","Command":["x"]}])", {"up"}, true},
      {R"([{"id":"exact","ID":"folded"}])", {"exact"}, true},
      {R"([{"id":"fs","command":"srv /tmp"}])", {}, false},
      {R"([{"id":"fs","command":["srv",1]}])", {}, false},
      {R"([{"id":"fs","env":{"A":1}}])", {}, false},
      {R"({"servers":{"id":"fs"}})", {}, false},
      {R"([{"id":5}])", {}, false},
      {"{not json", {}, false},
      {"42", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The input is a C string, so a failing case can be read directly in the trace set above.
    auto got = ServersFromJSON(c.text);
    // An assertion, not an expectation: the value is dereferenced below, which is allowed only
    // when the parse succeeded.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(Ids(*got), c.ids);
    }
  }
  // A wrong entry in the array form names the rule it broke.
  auto bad = ServersFromJSON(R"([{"id":"fs","command":"srv /tmp"}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "mcp servers: \"command\" is not an array of strings");
}

// Three entries go in and two come out, because the second "fs" equals the first id once that is
// trimmed. The first entry wins, so its command is the one kept.
TEST(ServersFromJSONTest, KeepsFieldsAndFillsTransport) {
  auto got = ServersFromJSON(
      R"([{"id":" fs ","name":"Files","command":["srv","/tmp"],"workdir":"/w","env":{"A":"1"}},
          {"id":"fs","command":["other"]},{"id":"sse","transport":"SSE"}])");
  ASSERT_TRUE(got);
  // Must hold before the list is indexed below.
  ASSERT_EQ(got->size(), 2u);
  // This local hides the fs namespace alias for the rest of the test.
  const ServerConfig& fs = (*got)[0];
  EXPECT_EQ(fs.id, "fs");
  EXPECT_EQ(fs.name, "Files");
  // The entry names no transport, so the default is filled in.
  EXPECT_EQ(fs.transport, "stdio");
  EXPECT_EQ(fs.command, (std::vector<std::string>{"srv", "/tmp"}));
  EXPECT_EQ(fs.workdir, "/w");
  EXPECT_EQ(fs.env.at("A"), "1");
  // A given transport is kept as written, without folding its case or refusing it here. An
  // unsupported one is refused only when the adapter starts.
  EXPECT_EQ((*got)[1].transport, "SSE");
}

// Gives each test its own temporary root, in which each subdirectory stands for one plug-in.
class PluginDirsTest : public ::testing::Test {
 protected:
  // Writes the manifest text as given, so a test can also plant broken JSON. The stream is a
  // temporary that closes at the end of the statement, so the file is complete before anything
  // reads it.
  void Plugin(const std::string& name, const std::string& manifest) {
    fs::create_directories(root_.File(name));
    std::ofstream(root_.File(name) + "/manifest.json") << manifest;
  }
  TempDir root_;
};

// Of the eight plug-ins in the root, three give a server. The broken and array manifests are
// skipped without an error, and so are the ones that declare no usable MCP command: a plain
// command without an MCP source, and an empty "mcp" object beside a command given as one string.
TEST_F(PluginDirsTest, ReadsDeclaredServersInNameOrder) {
  // The source matches after trimming and in any letter case. Command words are trimmed, and blank
  // or non-string ones are dropped, so five entries become "node" and "x.js".
  Plugin("b-source", R"({"id":"src","source":" MCP ","command":[" node ","x.js",""," ",5]})");
  // Written after b-source but expected before it, which shows that directory names set the order.
  // With no "id", the name serves as the id, and the empty variable E is left out of the
  // environment.
  Plugin("a-object", R"({"name":"obj","mcp":{"command":["python3","s.py"],"env":{"K":"v","E":""}}})");
  Plugin("c-string", R"({"id":"str","command":"node x.js","mcp":{}})");
  Plugin("d-plain", R"({"id":"plain","command":["x"]})");
  Plugin("e-own-dir", R"({"id":"own","mcp":{"command":["x"],"workdir":" /srv "}})");
  Plugin("f-broken", "{not json");
  Plugin("g-array", "[1]");
  // Repeats the id of b-source. That directory sorts first, so its command is kept and this one is
  // dropped.
  Plugin("h-dup", R"({"id":"src","source":"mcp","command":["dup"]})");
  TempDir other;
  fs::create_directories(other.File("outside"));
  std::ofstream(other.File("outside") + "/manifest.json") << R"({"id":"link","source":"mcp","command":["x"]})";
  fs::create_directories(root_.File("dir2"));
  // The linked plug-in lies outside dir2 and has a valid manifest, yet its id "link" is not among
  // the results: a plug-in directory reached through a symbolic link is not read.
  fs::create_directory_symlink(other.File("outside"), root_.File("dir2") + "/link");

  // The blank path and the missing directory are passed over and do not turn the result into an
  // error.
  auto got = ServersFromPluginDirs({root_.path(), "  ", root_.File("missing"), root_.File("dir2")});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(Ids(*got), (std::vector<std::string>{"obj", "src", "own"}));
  const ServerConfig& obj = (*got)[0];
  EXPECT_EQ(obj.command, (std::vector<std::string>{"python3", "s.py"}));
  // Without a workdir of its own a server runs in its plug-in's directory. The e-own-dir manifest
  // gives one, which is trimmed and used instead.
  EXPECT_EQ(obj.workdir, root_.File("a-object"));
  EXPECT_EQ(obj.name, "obj");
  EXPECT_EQ(obj.transport, "stdio");
  EXPECT_EQ(obj.env, (std::map<std::string, std::string>{{"K", "v"}}));
  EXPECT_EQ((*got)[1].command, (std::vector<std::string>{"node", "x.js"}));
  EXPECT_EQ((*got)[2].workdir, "/srv");
}

// A manifest that is a FIFO, a link to a device or larger than the cap is passed over at once,
// and the plug-ins after it are still read.
TEST_F(PluginDirsTest, ManifestThatIsNoSaneFileIsPassedOver) {
  fs::create_directories(root_.File("a-fifo"));
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so a
  // reader that just opened the manifest would hang the test.
  ASSERT_EQ(::mkfifo((root_.File("a-fifo") + "/manifest.json").c_str(), 0600), 0);
  fs::create_directories(root_.File("b-device"));
  // Reading this device never reaches an end, so a read up to end of file would not finish.
  fs::create_symlink("/dev/zero", root_.File("b-device") + "/manifest.json");
  // The padding alone is as long as the cap, so the rest of the JSON pushes the file over it. The
  // manifest is valid otherwise, so only its size can keep "large" out.
  Plugin("c-large", R"({"id":"large","source":"mcp","command":["x"],"pad":")" +
                        std::string(kMaxManifestBytes, 'x') + "\"}");
  // Sorts after the three bad ones, so finding it proves that none of them ended the scan.
  Plugin("d-fine", R"({"id":"fine","source":"mcp","command":["x"]})");
  auto got = ServersFromPluginDirs({root_.path()});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"fine"}));
}

// The path exists but is a regular file. Unlike a missing path, which is skipped, this makes the
// whole call fail.
TEST_F(PluginDirsTest, UnreadableDirectoryIsAnError) {
  std::ofstream(root_.File("file")) << "x";
  auto got = ServersFromPluginDirs({root_.File("file")});
  EXPECT_FALSE(got);
}

// Each character that is not allowed becomes one underscore, counted by character and not by byte:
// "xé1" gives "x_1", while two invalid bytes give two underscores. Underscores at the ends are
// then stripped and inner runs are kept, so "a__b" stays as it is. A name with nothing left
// becomes "tool". The literal with the raw bytes is split so that its "b" is not taken as part of
// the hex escape.
TEST(SanitizeNameTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"my-server", "my_server"}, {"read.file", "read_file"}, {"__x__", "x"},
      {"漢字", "tool"},           {"", "tool"},               {"  a b  ", "a_b"},
      {"a__b", "a__b"},           {"xé1", "x_1"},               {"a\xff\xfe" "b", "a__b"},
      {"a-日-b", "a___b"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeName(c.in), c.want) << c.in;
  // Server and tool names are sanitized separately and then joined, so a tool name with no usable
  // character still gives a full name, "mcp_fs_tool".
  EXPECT_EQ(RegistryToolName("my-server", "read.file"), "mcp_my_server_read_file");
  EXPECT_EQ(RegistryToolName("fs", "日本"), "mcp_fs_tool");
  EXPECT_EQ(RegistryToolName("fs", "__x__"), "mcp_fs_x");
}

TEST(ParametersFromJSONSchemaTest, Table) {
  // Mixes valid entries with misfits: a number among the required names, a number in a list of
  // strings, a null default, a numeric description and a property that is not an object. Each
  // misfit is dropped or replaced without failing the conversion.
  auto schema = mavrel::json::Parse(R"({
    "type": "object",
    "required": ["path", 3, "mode"],
    "properties": {
      "path": {"type": "string", "description": "where"},
      "mode": {"type": ["string", "null"], "enum": ["r", "w", 1], "default": "r"},
      "count": {"type": "integer", "enum": [1, 2], "default": null, "minimum": 0},
      "opts": {"type": "object", "properties": {"x": {"type": "string"}}, "required": ["x"]},
      "list": {"type": "array", "items": {"type": "string"}, "description": 5},
      "odd": 7
    }})");
  ASSERT_TRUE(schema);
  auto params = ParametersFromJSONSchema(*schema);
  // Keyed by name so that the checks do not rely on the order of the parameters. Indexing a map
  // creates missing entries, so the size check below has to come first to catch an absent
  // parameter.
  std::map<std::string, tools::ToolParameter> by;
  for (auto& p : params) by[p.name] = p;
  ASSERT_EQ(by.size(), 6u);
  EXPECT_EQ(by["path"].type, "string");
  EXPECT_EQ(by["path"].description, "where");
  EXPECT_TRUE(by["path"].required);
  // A list of types is reduced to one word here.
  EXPECT_EQ(by["mode"].type, "string");
  EXPECT_TRUE(by["mode"].required);
  // Only strings are kept as enum values, so the 1 is dropped. For "count", which lists only
  // numbers, nothing remains.
  EXPECT_EQ(by["mode"].enum_values, (std::vector<std::string>{"r", "w"}));
  EXPECT_EQ(by["mode"].default_value, nlohmann::json("r"));
  EXPECT_EQ(by["count"].type, "integer");
  EXPECT_TRUE(by["count"].enum_values.empty());
  // A null default reads as no default at all.
  EXPECT_FALSE(by["count"].default_value.has_value());
  EXPECT_FALSE(by["count"].required);
  EXPECT_EQ(by["opts"].properties["x"]["type"], "string");
  EXPECT_EQ(by["list"].items["type"], "string");
  EXPECT_EQ(by["list"].description, "");
  // A property whose schema is not an object is still listed, with "string" as its type.
  EXPECT_EQ(by["odd"].type, "string");
  EXPECT_TRUE(ParametersFromJSONSchema(nullptr).empty());
  EXPECT_TRUE(ParametersFromJSONSchema(nlohmann::json::object()).empty());
  // A required name with no matching property does not create a parameter.
  EXPECT_TRUE(ParametersFromJSONSchema({{"required", {"a"}}}).empty());
}

// What a server declares beyond one type word (a list of types, "anyOf", "oneOf", references
// into its definitions, a reference at the top, OpenAPI's "nullable") is what the model is
// shown, and a call is checked against exactly that: each kind of call is refused or reaches
// the server as the shown schema says, and a blank optional number reaches it left out.
TEST(AdapterTest, CallsAreCheckedAgainstTheSchemaTheModelIsShown) {
  // The "missing" property refers to a definition that does not exist, and the whole schema of
  // "top" is a reference, so both a dangling and a top-level reference are covered.
  const std::string tools_json = R"([
    {"name": "kinds", "inputSchema": {
      "type": "object",
      "required": ["title", "note", "when"],
      "properties": {
        "title": {"type": "string"},
        "note": {"anyOf": [{"type": "string"}, {"type": "null"}], "description": "a note"},
        "when": {"type": "string", "nullable": true},
        "count": {"type": ["integer", "null"]},
        "mode": {"oneOf": [{"const": "a"}, {"const": "b"}]},
        "item": {"$ref": "#/$defs/Item", "description": "the item"},
        "missing": {"$ref": "#/$defs/Nowhere"}
      },
      "$defs": {"Item": {"type": "object", "required": ["id"],
                         "properties": {"id": {"type": "string"}}}}}},
    {"name": "top", "inputSchema": {"$ref": "#/definitions/Args",
      "definitions": {"Args": {"type": "object", "required": ["x"],
                               "properties": {"x": {"type": "integer"}}}}}}
  ])";
  ServerConfig server = ScriptedServer("normal", "k");
  // The scripted server reads its tool list from this variable, so it has to be set before the
  // start.
  server.env["MCP_SCRIPT_TOOLS"] = tools_json;
  tools::Registry registry;
  auto adapter = Adapter::New();
  ASSERT_TRUE(adapter->Start(Context::Background(), {server}, &registry));

  // Shown: the server's own words, its references followed.
  const nlohmann::json shown =
      tools::ParametersSchema(registry.Get("mcp_k_kinds")->Definition().parameters);
  const nlohmann::json& props = shown["properties"];
  EXPECT_EQ(props["count"]["type"], nlohmann::json::array({"integer", "null"}));
  EXPECT_EQ(props["note"]["anyOf"][1]["type"], "null");
  EXPECT_EQ(props["note"]["description"], "a note");
  EXPECT_EQ(props["when"]["nullable"], true);
  EXPECT_EQ(props["item"]["type"], "object");
  EXPECT_EQ(props["item"]["properties"]["id"]["type"], "string");
  // The description written next to the reference is kept on the object that replaces it.
  EXPECT_EQ(props["item"]["description"], "the item");
  EXPECT_FALSE(props["item"].contains("$ref"));
  // A reference that leads nowhere is shown unchanged.
  EXPECT_EQ(props["missing"]["$ref"], "#/$defs/Nowhere");
  // The names come back in alphabetical order, not in the declared one (title, note, when).
  EXPECT_EQ(shown["required"], nlohmann::json::array({"note", "title", "when"}));
  const nlohmann::json top =
      tools::ParametersSchema(registry.Get("mcp_k_top")->Definition().parameters);
  EXPECT_EQ(top["properties"]["x"]["type"], "integer");
  EXPECT_EQ(top["required"], nlohmann::json::array({"x"}));
  std::map<std::string, std::string> words;
  // The parameter list holds one type word for each parameter, even where the shown schema has a
  // list of types or branches.
  for (const auto& p : registry.Get("mcp_k_kinds")->Definition().parameters) words[p.name] = p.type;
  EXPECT_EQ(words["count"], "integer");
  EXPECT_EQ(words["note"], "string");
  EXPECT_EQ(words["item"], "object");

  // The smallest valid call: all three required arguments are present, two of them null as their
  // schemas allow.
  const nlohmann::json base = {{"title", "t"}, {"note", nullptr}, {"when", nullptr}};
  // Copies the base and lets the extra keys add to it or replace its own, so with title 7 the
  // result still carries the null note and when.
  auto with = [&](nlohmann::json extra) {
    nlohmann::json a = base;
    a.update(extra);
    return a;
  };
  struct Case {
    const char* name;
    const char* tool;
    nlohmann::json args;
    std::string error;     // empty: the call reaches the server
    nlohmann::json sent;   // what the server received
  };
  // Expected errors are compared whole, and the cases that expect one leave out the sent value.
  // Text that reads as an integer, "5", passes for a count and is sent as text, while "many" is
  // refused. The mode "c" matches neither const but is still passed on, since it is a string like
  // both of them.
  const std::vector<Case> cases = {
      {"nulls the schema allows", "mcp_k_kinds", with({{"count", nullptr}}), "",
       with({{"count", nullptr}})},
      {"a blank optional count is left out", "mcp_k_kinds", with({{"count", ""}}), "", base},
      {"a count as text", "mcp_k_kinds", with({{"count", "5"}}), "", with({{"count", "5"}})},
      {"a referenced object", "mcp_k_kinds", with({{"item", {{"id", "x"}}}, {"mode", "c"}}), "",
       with({{"item", {{"id", "x"}}}, {"mode", "c"}})},
      {"a top-level reference", "mcp_k_top", {{"x", "5"}}, "", {{"x", "5"}}},
      {"a number for a text", "mcp_k_kinds", with({{"title", 7}}),
       "invalid arguments for mcp_k_kinds: argument \"title\" must be a string, got an integer"},
      {"a present null where none is allowed", "mcp_k_kinds", with({{"title", nullptr}}),
       "invalid arguments for mcp_k_kinds: argument \"title\" must not be null"},
      {"missing", "mcp_k_kinds", {{"title", "t"}, {"when", "w"}},
       "invalid arguments for mcp_k_kinds: missing required argument \"note\""},
      {"a word for a count", "mcp_k_kinds", with({{"count", "many"}}),
       "invalid arguments for mcp_k_kinds: argument \"count\" must be an integer or null, got a "
       "string"},
      {"inside the referenced object", "mcp_k_kinds", with({{"item", {{"id", 5}}}}),
       "invalid arguments for mcp_k_kinds: argument \"item.id\" must be a string, got an integer"},
      {"a branch kind", "mcp_k_kinds", with({{"note", 3}}),
       "invalid arguments for mcp_k_kinds: argument \"note\" must be a string or null, got an "
       "integer"},
      {"the top-level reference's own kind", "mcp_k_top", {{"x", "five"}},
       "invalid arguments for mcp_k_top: argument \"x\" must be an integer, got a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools::Args args = c.args;
    auto out = registry.Execute(Context::Background(), c.tool, args, {});
    ASSERT_TRUE(out.result);
    if (!c.error.empty()) {
      EXPECT_EQ(out.result->error, c.error);
      continue;
    }
    ASSERT_TRUE(out.result->success) << out.result->error;
    // The scripted server answers with the arguments it received as JSON text, so parsing the
    // output shows what was actually sent.
    auto sent = mavrel::json::Parse(out.result->output);
    ASSERT_TRUE(sent) << out.result->output;
    EXPECT_EQ(*sent, c.sent);
  }
  EXPECT_TRUE(adapter->Stop());
}

// A definition that refers to itself (a filter of and/or/not, a tree) is shown once: each
// reference is followed at most once on a path, a reference back into it is shown as an
// object with its description, and the tool's whole definition stays under the cap. A call
// the shown schema admits reaches the server.
TEST(AdapterTest, SelfReferringSchemaIsShownOnceAndItsCallsPass) {
  // Makes repeated expansion costly. One level of the filter holds four of these texts, 1160
  // characters; expanding its three inner references once more would add twelve, another 3480.
  const std::string long_words(290, 'w');
  // The definition comes back to itself in three ways: through the items of an array, through a
  // reference with its own description, and through "#", which means the whole schema.
  const nlohmann::json filter_tool = {
      {"name", "filter"},
      {"description", "Finds rows"},
      {"inputSchema",
       {{"type", "object"},
        {"required", {"where"}},
        {"properties", {{"where", {{"$ref", "#/$defs/Filter"}}}, {"self", {{"$ref", "#"}}}}},
        {"$defs",
         {{"Filter",
           {{"type", "object"},
            {"description", "a condition"},
            {"properties",
             {{"field", {{"type", "string"}, {"description", long_words}}},
              {"and", {{"type", "array"}, {"items", {{"$ref", "#/$defs/Filter"}}},
                       {"description", long_words}}},
              {"or", {{"type", "array"}, {"items", {{"$ref", "#/$defs/Filter"}}},
                      {"description", long_words}}},
              {"not", {{"$ref", "#/$defs/Filter"}, {"description", long_words}}}}}}}}}}}};
  ServerConfig server = ScriptedServer("normal", "db");
  server.env["MCP_SCRIPT_TOOLS"] = nlohmann::json::array({filter_tool}).dump();
  tools::Registry registry;
  auto adapter = Adapter::New();
  ASSERT_TRUE(adapter->Start(Context::Background(), {server}, &registry));
  const tools::ToolDefinition def = registry.Get("mcp_db_filter")->Definition();
  const nlohmann::json shown = tools::ParametersSchema(def.parameters);
  EXPECT_LE(mavrel::json::Marshal(shown).size(), size_t{kDefaultMaxShownSchemaBytes});
  const nlohmann::json& where = shown["properties"]["where"];
  EXPECT_EQ(where["properties"]["field"]["type"], "string");
  // The reference back into the filter has no description here, so it takes the one of the
  // definition. The "not" property below has its own, and that one is used.
  EXPECT_EQ(where["properties"]["and"]["items"],
            nlohmann::json({{"type", "object"}, {"description", "a condition"}}));
  EXPECT_EQ(where["properties"]["not"],
            nlohmann::json({{"type", "object"}, {"description", long_words}}));
  // The schema's root is already being shown when this reference is met, and it has no
  // description, so only the type remains.
  EXPECT_EQ(shown["properties"]["self"], nlohmann::json({{"type", "object"}}));
  // Searching the serialized text covers references at any depth.
  EXPECT_EQ(mavrel::json::Marshal(shown).find("$ref"), std::string::npos);
  // What the model is shown is what the call is checked against.
  EXPECT_EQ(def.input_schema, shown);

  // Goes deeper than the shown schema: where, and, or, not, field. Below the first level the
  // schema asks only for objects, so the inner fields are not checked, and the whole value must
  // arrive unchanged.
  const nlohmann::json nested = {
      {"field", "a"},
      {"and", {{{"field", "b"}}, {{"or", {{{"not", {{"field", "c"}}}}}}}}},
      {"not", {{"field", "d"}}}};
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string error;  // empty: reaches the server
  } cases[] = {
      {"a nested filter", {{"where", nested}}, ""},
      {"a field of the wrong kind", {{"where", {{"field", 5}}}},
       "invalid arguments for mcp_db_filter: argument \"where.field\" must be a string, got an "
       "integer"},
      {"missing", nlohmann::json::object(),
       "invalid arguments for mcp_db_filter: missing required argument \"where\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate copy, so the case's own arguments stay as written for the comparison with what
    // the server received.
    tools::Args args = c.args;
    auto out = registry.Execute(Context::Background(), "mcp_db_filter", args, {});
    ASSERT_TRUE(out.result);
    if (!c.error.empty()) {
      EXPECT_EQ(out.result->error, c.error);
      continue;
    }
    ASSERT_TRUE(out.result->success) << out.result->error;
    auto sent = mavrel::json::Parse(out.result->output);
    ASSERT_TRUE(sent) << out.result->output;
    EXPECT_EQ(*sent, c.args);
  }
  EXPECT_TRUE(adapter->Stop());
}

// A schema past the cap is shown as its parameter list (names, type words, descriptions,
// required), and calls are checked against that list only; under the cap it is shown whole.
TEST(ShownParametersTest, FallsBackToTheParameterListPastTheCap) {
  // The 500-character description of "depth" alone is longer than the smaller limit used below,
  // while the whole schema fits the larger one.
  const nlohmann::json schema = {
      {"type", "object"},
      {"required", {"opts"}},
      {"properties",
       {{"opts",
         {{"type", "object"},
          {"description", "options"},
          {"properties", {{"depth", {{"type", "integer"}, {"description", std::string(500, 'd')}}}}}}},
        {"tags", {{"type", "array"}, {"items", {{"type", "string"}, {"enum", {"a", "b"}}}}}}}}};
  const std::vector<tools::ToolParameter> whole = ShownParameters(schema, 4096);
  const nlohmann::json whole_shown = tools::ParametersSchema(whole);
  EXPECT_EQ(whole_shown["properties"]["opts"]["properties"]["depth"]["type"], "integer");

  // With a limit of 256 the nested properties of "opts" and the items of "tags" are gone, and
  // "tags", which declares no description, is shown with an empty one.
  const std::vector<tools::ToolParameter> plain = ShownParameters(schema, 256);
  const nlohmann::json plain_shown = tools::ParametersSchema(plain);
  EXPECT_EQ(plain_shown["properties"]["opts"],
            nlohmann::json({{"type", "object"}, {"description", "options"}}));
  EXPECT_EQ(plain_shown["properties"]["tags"],
            nlohmann::json({{"type", "array"}, {"description", ""}}));
  EXPECT_EQ(plain_shown["required"], nlohmann::json::array({"opts"}));
  // The fallback fits the limit here because the long text went away with the nested properties.
  EXPECT_LT(mavrel::json::Marshal(plain_shown).size(), 256u);
}

// A server listing more tools than a server may register has only the first ones registered,
// and the start names the server and the cap.
TEST(AdapterTest, ToolsPastTheCapAreNotRegisteredAndTheServerIsNamed) {
  ServerConfig server = ScriptedServer("normal", "big");
  // The fixed list is empty, so the tools come from the count below: t0 to t29.
  server.env["MCP_SCRIPT_TOOLS"] = "[]";
  server.env["MCP_SCRIPT_TOOL_COUNT"] = "30";
  tools::Registry registry;
  // Only the cap is set; the other options keep their defaults.
  auto adapter = Adapter::New({.max_tools_per_server = 20});
  Status st = adapter->Start(Context::Background(), {server, ScriptedServer("normal", "small")},
                             &registry);
  // The start reports a failure, although both servers run and the tools within the cap can be
  // called.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "big tools/list: 30 tools, more than the 20 a server may register "
            "(mcp.max_tools_per_server); the first 20 are registered");
  // 20 from "big" and the two of the normal scripted server. The cap is counted for each server,
  // not over all of them.
  EXPECT_EQ(adapter->RegisteredToolNames().size(), 22u);
  // Numbering begins at zero, so t19 is the twentieth tool and t20 the first one left out.
  EXPECT_NE(registry.Get("mcp_big_t19"), nullptr);
  EXPECT_EQ(registry.Get("mcp_big_t20"), nullptr);
  EXPECT_NE(registry.Get("mcp_small_echo"), nullptr);
  tools::Args args = {{"text", "t"}};
  auto out = registry.Execute(Context::Background(), "mcp_big_t3", args, {});
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->success) << out.result->error;
  EXPECT_EQ(registry.Get("mcp_big_t3")->Definition().origin, "big");
  adapter->Stop();
}

// Signal 0 delivers nothing and only checks that the process exists and may be signalled. It
// cannot tell a process from a later one that got the same pid, so the checks after a stop compare
// start times too.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(AdapterTest, StartsServersRegistersToolsAndRecordsEachFailure) {
  tools::Registry registry;
  auto adapter = Adapter::New();
  ServerConfig collide = ScriptedServer("normal", "col");
  // Both names are sanitized to "a_b" and so share one registry name. The later tool replaces the
  // earlier, and the server counts one tool.
  collide.env["MCP_SCRIPT_TOOLS"] = R"([{"name":"a.b"},{"name":"a-b","description":"second"}])";
  // An empty tool list is no failure: this server counts as started and keeps running.
  ServerConfig empty = ScriptedServer("normal", "none");
  empty.env["MCP_SCRIPT_TOOLS"] = "[]";
  std::vector<ServerConfig> servers = {
      ScriptedServer("normal", "my-server"),
      ServerConfig{.id = "fs", .transport = "SSE", .command = {"/bin/false"}},
      ServerConfig{.id = "  ", .command = {"/bin/true"}},
      ServerConfig{.id = "gone", .command = {"/nonexistent/server"}},
      collide,
      empty,
  };
  Status st = adapter->Start(Context::Background(), servers, &registry);
  ASSERT_FALSE(st);
  const std::string& text = st.error().message();
  EXPECT_NE(text.find("fs: unsupported transport SSE"), std::string::npos) << text;
  EXPECT_NE(text.find("; mcp server missing id; "), std::string::npos) << text;
  EXPECT_NE(text.find("gone: "), std::string::npos) << text;
  // The three failures are joined by "; ", which makes two semicolons. The count holds only as
  // long as no single reason contains one.
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 2) << text;

  // Each server as it went, in the order given: the tools it gave, or why it did not start.
  struct Want {
    const char* id;
    const char* state;
    int64_t tools;
    const char* error;  // a part of the reason; "" for none, "*" for any
  };
  // One row for each configured server, in the same order as the list above. The blank id is
  // reported trimmed, as an empty string. The reason for "gone" is left open because its wording
  // is not fixed here.
  const Want want[] = {
      {"my-server", "started", 2, ""}, {"fs", "failed", 0, "unsupported transport SSE"},
      {"", "failed", 0, "mcp server missing id"}, {"gone", "failed", 0, "*"},
      {"col", "started", 1, ""}, {"none", "started", 0, ""},
  };
  std::vector<ServerStatus> statuses = adapter->ServerStatuses();
  // Stops the test on a mismatch, since the loop indexes both lists together.
  ASSERT_EQ(statuses.size(), std::size(want));
  for (size_t i = 0; i < statuses.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(statuses[i].id, want[i].id);
    EXPECT_EQ(statuses[i].state, want[i].state);
    EXPECT_EQ(statuses[i].tool_count, want[i].tools);
    if (*want[i].error == '\0') {
      EXPECT_EQ(statuses[i].error, "");
    } else if (std::string_view(want[i].error) == "*") {
      EXPECT_FALSE(statuses[i].error.empty());
    } else {
      EXPECT_NE(statuses[i].error.find(want[i].error), std::string::npos) << statuses[i].error;
    }
  }

  EXPECT_EQ(Sorted(adapter->RegisteredToolNames()),
            (std::vector<std::string>{"mcp_col_a_b", "mcp_my_server_decide", "mcp_my_server_echo"}));
  EXPECT_EQ(registry.Get("mcp_col_a_b")->Definition().description, "second");
  tools::ToolDefinition echo = registry.Get("mcp_my_server_echo")->Definition();
  EXPECT_EQ(echo.source, "mcp");
  EXPECT_EQ(echo.description, "Echoes its text");
  ASSERT_EQ(echo.parameters.size(), 1u);
  EXPECT_EQ(echo.parameters[0].name, "text");
  EXPECT_TRUE(echo.parameters[0].required);
  // The description is made up from the tool name and the server's id as configured, not in its
  // sanitized form.
  EXPECT_EQ(registry.Get("mcp_my_server_decide")->Definition().description,
            "MCP tool decide from server my-server");

  tools::Args args = {{"text", "through the registry"}};
  auto out = registry.Execute(Context::Background(), "mcp_my_server_echo", args, {});
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->success) << out.result->error;
  // Compared byte for byte, with the space after the colon as the server wrote it.
  EXPECT_EQ(out.result->output, "{\"text\": \"through the registry\"}");
  // The server's own schema is checked before anything is sent.
  tools::Args none = tools::Args::object();
  out = registry.Execute(Context::Background(), "mcp_my_server_echo", none, {});
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->error,
            "invalid arguments for mcp_my_server_echo: missing required argument \"text\"");

  // A server that was configured but failed to start gets the same answer as one that has been
  // stopped.
  EXPECT_EQ(adapter->CallTool(Context::Background(), "gone", "echo", nullptr).error,
            "mcp server not connected: gone");
  // Without an adapter the helper returns an error result.
  EXPECT_EQ(CallAdapterTool(nullptr, Context::Background(), "x", "y", nullptr).error,
            "mcp adapter unavailable");

  std::vector<pid_t> pids = adapter->ServerPIDs();
  EXPECT_EQ(pids.size(), 3u);  // my-server, col and none (no tools, still running)
  for (pid_t p : pids) EXPECT_TRUE(Alive(p));
  // The start times have to be read while the processes still run. After the stop, pid and start
  // time together tell a survivor from a new process that reuses the pid.
  const auto starts = process_testing::StartsOf(pids);
  EXPECT_TRUE(adapter->Stop());
  for (const auto& [p, start] : starts) EXPECT_FALSE(process_testing::StillRuns(p, start)) << p;
  // Stopping also empties the lists of names and statuses, so anything wanted from them must be
  // read before.
  EXPECT_TRUE(adapter->RegisteredToolNames().empty());
  EXPECT_TRUE(adapter->ServerStatuses().empty());
  EXPECT_EQ(adapter->CallTool(Context::Background(), "my-server", "echo", nullptr).error,
            "mcp server not connected: my-server");
}

TEST(AdapterTest, ServerSilentOnInitializeDoesNotStallStart) {
  tools::Registry registry;
  // The limit is also the one the next server starts under: on a loaded machine a Python
  // server takes a while to answer its handshake.
  auto adapter = Adapter::New({.handshake_timeout = std::chrono::seconds(8)});
  Status st = adapter->Start(Context::Background(),
                             {ScriptedServer("silent_init", "slow"), ScriptedServer("normal", "next")},
                             &registry);
  ASSERT_FALSE(st);
  // A search anchored at position 0 tests for a prefix: the message opens with the server's id and
  // the step that failed.
  EXPECT_EQ(st.error().message().rfind("slow initialize: ", 0), 0u) << st.error().message();
  // Only "next" is left; the process of the server that timed out is no longer listed.
  EXPECT_EQ(adapter->ServerPIDs().size(), 1u);
  EXPECT_NE(registry.Get("mcp_next_echo"), nullptr);
  EXPECT_EQ(adapter->CallTool(Context::Background(), "slow", "echo", nullptr).error,
            "mcp server not connected: slow");
  adapter->Stop();
}

// A server whose process ends before its handshake (a program that cannot find its script, say)
// is refused with what it wrote last on its standard error, its last kStderrTailLines lines,
// each cut to kStderrLineBytes; one that said nothing is refused with no such part. The error
// carries how each refused server went; a server that runs is not among them.
TEST(AdapterTest, AServerThatEndsBeforeItsHandshakeIsRefusedWithItsLastWords) {
  tools::Registry registry;
  auto adapter = Adapter::New();
  const std::string script =
      "for i in $(seq 1 30); do echo \"line $i\" >&2; done; "
      "printf '%0600d\\n' 0 >&2; "
      "echo \"Error: Cannot find module '/srv/index-MISSING.js'\" >&2; exit 1";
  Status st = adapter->Start(Context::Background(),
                             {ServerConfig{.id = "crash", .command = {"/bin/sh", "-c", script}},
                              ServerConfig{.id = "quiet", .command = {"/bin/sh", "-c", "exit 3"}},
                              ScriptedServer("normal", "fine")},
                             &registry);
  ASSERT_FALSE(st);
  const std::string& text = st.error().message();
  // The server may be gone before its handshake is written (a broken pipe) or while it is read
  // (the end of its output): either way its own last words follow.
  const bool ended = text.find("crash initialize: mcp: unexpected end of server output; its "
                               "standard error ended with:\nline 13\n") != std::string::npos;
  const bool broke = text.find("crash initialize: broken pipe; its standard error ended "
                               "with:\nline 13\n") != std::string::npos;
  EXPECT_TRUE(ended || broke) << text;
  // The semicolon right after the last line ends the first refusal and the next one begins there,
  // so the tail adds no newline at its end.
  EXPECT_NE(text.find("Error: Cannot find module '/srv/index-MISSING.js'; quiet initialize: "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("line 12\n"), std::string::npos) << text;
  // The search starts at "quiet", so the words in the first server's refusal are not counted.
  EXPECT_EQ(text.find("standard error", text.find("quiet")), std::string::npos) << text;

  // The error carries a typed payload besides its text. The pointer has to be checked before use,
  // as it is null for an error of another kind.
  const auto* refused = st.error().As<ServerRefusals>();
  ASSERT_NE(refused, nullptr);
  ASSERT_EQ(refused->servers.size(), 2u);
  const ServerStatus& crash = refused->servers[0];
  EXPECT_EQ(crash.id, "crash");
  EXPECT_EQ(crash.state, "failed");
  std::vector<std::string> lines;
  // The bound includes the size so that the piece after the last newline is kept: for "a\nb" the
  // loop takes "a", moves to 2, takes "b", moves to 4 and ends. A trailing newline would add an
  // empty line and upset the count below.
  for (size_t at = 0; at <= crash.stderr_tail.size();) {
    size_t nl = crash.stderr_tail.find('\n', at);
    if (nl == std::string::npos) nl = crash.stderr_tail.size();
    lines.push_back(crash.stderr_tail.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), kStderrTailLines) << crash.stderr_tail;
  EXPECT_EQ(lines.front(), "line 13");
  // The line of 600 zeros stands just before the final message and is cut to the limit.
  EXPECT_EQ(lines[lines.size() - 2], std::string(kStderrLineBytes, '0'));
  EXPECT_EQ(lines.back(), "Error: Cannot find module '/srv/index-MISSING.js'");
  EXPECT_EQ(refused->servers[1].id, "quiet");
  EXPECT_EQ(refused->servers[1].stderr_tail, "");

  std::vector<ServerStatus> statuses = adapter->ServerStatuses();
  // The statuses cover the running server too, unlike the refusals, which hold only the two that
  // failed.
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].stderr_tail, crash.stderr_tail);
  EXPECT_EQ(statuses[2].state, "started");
  EXPECT_NE(registry.Get("mcp_fine_echo"), nullptr);
  adapter->Stop();
}

TEST(AdapterTest, RefusedRegistrationLeavesTheOtherToolAlone) {
  // A tool of another source already holds the name the server's tool maps to.
  class Other : public tools::Tool {
   public:
    tools::ToolDefinition Definition() const override {
      // The source differs from the "mcp" of the adapter's own tools. Two tools of one server may
      // replace each other, but a tool of another source is not replaced.
      return {.name = "mcp_s_echo", .description = "other", .source = "rpc"};
    }
    Outcome Execute(const Context&, const tools::Args&, const tools::ToolContext&) override {
      return {.result = tools::Succeeded("other"), .error = {}};
    }
  };
  tools::Registry registry;
  // Registered before the start, so the name is already taken when the server's tool arrives.
  ASSERT_TRUE(registry.Register(std::make_shared<Other>()));
  auto adapter = Adapter::New();
  Status st = adapter->Start(Context::Background(), {ScriptedServer("normal")}, &registry);
  ASSERT_FALSE(st);
  // The message has the server's id and the tool's own name, not the registry name.
  EXPECT_NE(st.error().message().find("s register echo: "), std::string::npos);
  EXPECT_EQ(adapter->RegisteredToolNames(), (std::vector<std::string>{"mcp_s_decide"}));
  EXPECT_EQ(registry.Get("mcp_s_echo")->Definition().description, "other");
  // The server runs with the tool it could add; the one refused is its last error.
  ASSERT_EQ(adapter->ServerStatuses().size(), 1u);
  ServerStatus s = adapter->ServerStatuses()[0];
  EXPECT_EQ(s.state, "started");
  EXPECT_EQ(s.tool_count, 1);
  // The status has the id in a field of its own, so its error text starts without it.
  EXPECT_EQ(s.error.rfind("register echo: ", 0), 0u) << s.error;
  adapter->Stop();
}

TEST(AdapterTest, SilentCallEndsAtTheToolDeadlineAndStopStillReturns) {
  tools::Registry registry;
  auto adapter = Adapter::New();
  // This server completes its handshake and lists its tools, so the start succeeds; it is the call
  // that gets no answer.
  ASSERT_TRUE(adapter->Start(Context::Background(), {ScriptedServer("silent")}, &registry));
  tools::Args args = {{"text", "never answered"}};
  auto out = registry.Execute(Context::Background(), "mcp_s_echo", args, {.timeout = 1});
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.result->success);
  EXPECT_NE(out.result->error.find("deadline"), std::string::npos) << out.result->error;
  // The unanswered call must not keep the stop from finishing or make it report an error.
  EXPECT_TRUE(adapter->Stop());
}

TEST(AdapterTest, ACallInFlightKeepsItsAdapterAcrossStop) {
  tools::Registry registry;
  auto adapter = Adapter::New();
  ASSERT_TRUE(adapter->Start(Context::Background(), {ScriptedServer("silent")}, &registry));
  // This handle keeps the tool alive after it is unregistered, as a call already under way would.
  std::shared_ptr<tools::Tool> tool = registry.Get("mcp_s_echo");
  registry.Unregister("mcp_s_echo");
  tools::Tool::Outcome out;
  // Calls the tool directly, so the registry's argument check plays no part. The result is written
  // by this thread and must not be read before the join.
  std::thread caller([&] { out = tool->Execute(Context::Background(), nullptr, {}); });
  // Gives the caller time to get into the call. Should it be slower than that, it finds the
  // adapter stopped, and the call fails as the last check expects.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Has to end the waiting call, or the join below would wait on a server that never answers.
  adapter->Stop();
  adapter.reset();  // the tool still holds it
  caller.join();
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.result->success);
}

// Runs two real servers under node and reads their tools, results and errors through the registry,
// where the other tests use scripted ones.
TEST(AdapterTest, NpmPeersAnswerThroughTheRegistry) {
  const std::string everything = PeerScript("server-everything");
  const std::string files = PeerScript("server-filesystem");
  // An empty path means the peer is not installed, so the test is skipped, not failed.
  if (everything.empty() || files.empty()) {
    GTEST_SKIP() << "npm test peers not installed (run scripts/install-deps.sh)";
  }
  TempDir dir;
  std::ofstream(dir.File("note.txt")) << "hello from the allowed directory";
  // Symbolic links in the temporary path are resolved, so the directory the server is given and
  // the paths asked for later have the same form.
  const std::string allowed = fs::canonical(dir.path()).string();
  // Dumped to text and parsed again, so the configs come in the way a user's JSON would.
  auto servers = ServersFromJSON(nlohmann::json::array({
      {{"id", "everything"}, {"command", {"node", everything, "stdio"}}},
      {{"id", "files"}, {"command", {"node", files, allowed}}},
  }).dump());
  ASSERT_TRUE(servers);
  tools::Registry registry;
  auto adapter = Adapter::New();
  Status st = adapter->Start(Context::Background(), *servers, &registry);
  ASSERT_TRUE(st) << st.error().message();

  auto echo = registry.Get("mcp_everything_echo");
  ASSERT_NE(echo, nullptr);
  auto def = echo->Definition();
  ASSERT_FALSE(def.parameters.empty());
  EXPECT_EQ(def.parameters[0].name, "message");
  EXPECT_TRUE(def.parameters[0].required);
  tools::Args args = {{"message", "hi"}};
  auto out = registry.Execute(Context::Background(), "mcp_everything_echo", args, {});
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->success) << out.result->error;
  EXPECT_EQ(out.result->output, "Echo: hi");

  tools::Args read = {{"path", allowed + "/note.txt"}};
  out = registry.Execute(Context::Background(), "mcp_files_read_text_file", read, {});
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->success) << out.result->error;
  EXPECT_EQ(out.result->output, "hello from the allowed directory");

  tools::Args list = {{"path", allowed}};
  out = registry.Execute(Context::Background(), "mcp_files_list_directory", list, {});
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->success) << out.result->error;
  EXPECT_NE(out.result->output.find("note.txt"), std::string::npos) << out.result->output;

  // Lies outside the one directory the file server was given. The refusal comes back as a result
  // without success, not as a missing result.
  tools::Args outside = {{"path", "/etc/hostname"}};
  out = registry.Execute(Context::Background(), "mcp_files_read_text_file", outside, {});
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.result->success);

  // Taken before the stop, while the processes can still be looked up.
  const auto starts = process_testing::StartsOf(adapter->ServerPIDs());
  adapter->Stop();
  for (const auto& [p, start] : starts) EXPECT_FALSE(process_testing::StillRuns(p, start)) << p;
}

}  // namespace
}  // namespace mavrel::mcpadapter
