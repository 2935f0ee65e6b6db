/*
 * Gathers hits for a query from the episodic, social and cognition back ends as mode and scope
 * direct, then turns them into one text and a JSON record of how it was made. In the llm_summary
 * result mode the hits go to the summariser together with nearby chain nodes; RenderHits lists
 * them whenever that yields no text or was not asked for. Back end trouble in the summary step is
 * noted in the record and does not fail the call.
 */
#include "src/tools/recall_memory.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/context/chain_store.h"
#include "src/llm/types.h"
#include "src/memory/episodic.h"
#include "src/memory/memory_system.h"
#include "src/memory/recall_result.h"
#include "src/memory/recall_summary.h"
#include "src/tools/args.h"

namespace mavrel::tools {

namespace {

using memory::MemoryRecallResult;
using nlohmann::json;

constexpr char kEmptyOutput[] = "(未检索到相关记忆)";
// Not applied when the hits are rendered in llm_summary mode, which lists them all.
constexpr size_t kMaxHitsPerSection = 12;
// Counted in bytes, unlike kNearbyTextChars, which counts characters: Chinese text at three bytes
// each is cut after 80 characters.
constexpr size_t kPrunedHitBytes = 240;
constexpr size_t kMaxContextLines = 16;
// Caps the memory ids and the node ids separately; the reference counts still give the full
// numbers.
constexpr size_t kMaxListedIDs = 32;
constexpr size_t kNearbyTextChars = 360;

// Narrows the chain manager to the three reads the tool needs, so the tool can also be given
// another source of nodes.
class ChainManagerReader : public ChainNodeReader {
 public:
  explicit ChainManagerReader(context::ChainManager* chains) : chains_(chains) {}
  Result<context::Node> GetNode(const Context& ctx, const std::string& node_id) override {
    return chains_->GetNode(ctx, node_id);
  }
  Result<std::vector<context::Node>> GetRawNodesBefore(const Context& ctx, const std::string& chain_id,
                                                       int64_t sequence, int limit) override {
    return chains_->GetRawNodesBefore(ctx, chain_id, sequence, limit);
  }
  Result<std::vector<context::Node>> GetLatestVisibleNodes(const Context& ctx, const std::string& chain_id,
                                                           int limit) override {
    return chains_->GetLatestVisibleNodes(ctx, chain_id, limit);
  }

 private:
  context::ChainManager* const chains_;
};

// Trims the value and then matches it exactly. " social " is accepted, but "Social" and unknown
// words give the fallback and no error, so a badly chosen argument does not stop a recall.
std::string Choice(std::string_view value, std::initializer_list<std::string_view> allowed,
                   std::string_view fallback) {
  const std::string_view v = utf8::TrimSpace(value);
  for (std::string_view a : allowed) {
    if (v == a) return std::string(v);
  }
  return std::string(fallback);
}

// A number setting as an integer (a fraction cut off); any other kind counts as 0.
int64_t SettingInt(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN and infinity have no integer value, so they count as 0; 7.9 becomes 7.
    return std::isfinite(d) ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}

// Strings must match exactly, so "True" counts as off, and so does the number 1, which is neither
// a boolean nor a string.
bool SettingOn(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    return s == "true" || s == "1" || s == "yes";
  }
  return false;
}

// The first listed member of the node's content whose value is usable text.
std::string FirstUsable(const json& content, std::initializer_list<const char*> keys) {
  if (!content.is_object()) return "";
  for (const char* key : keys) {
    auto it = content.find(key);
    if (it == content.end()) continue;
    // Values that are not strings, such as an object of tool arguments, are turned into text
    // first. Blank text and "<nil>" count as missing and the next key is tried: {"summary": " ",
    // "content": "hi"} gives "hi".
    std::string text = it->is_string() ? std::string(utf8::TrimSpace(it->get_ref<const std::string&>()))
                                       : std::string(utf8::TrimSpace(DefaultText(*it)));
    if (text.empty() || text == "<nil>") continue;
    return text;
  }
  return "";
}

std::string Cut240(const std::string& content) {
  if (content.size() <= kPrunedHitBytes) return content;
  // The cut never ends inside a character.
  return utf8::CutBytes(content, kPrunedHitBytes) + "...";
}

// Builds the listing section by section, leaving out the title of an empty one. The render mode
// decides only how hits are cut; the cognition lines have the same cap in every mode.
std::string RenderHits(const std::vector<MemoryRecallResult>& episodic,
                       const std::vector<MemoryRecallResult>& social,
                       const memory::CognitionContext* cognition, std::string_view render_mode) {
  std::string out;
  auto section = [&](const char* title, const std::vector<MemoryRecallResult>& hits) {
    if (hits.empty()) return;
    out += title;
    out += '\n';
    // With 20 hits, llm_summary lists all 20 in full, pruned lists 12 with each one shortened, and
    // other modes list 12 in full.
    const size_t n = render_mode == "llm_summary" ? hits.size() : std::min(hits.size(), kMaxHitsPerSection);
    for (size_t i = 0; i < n; ++i) {
      out += "- ";
      out += render_mode == "pruned" ? Cut240(hits[i].content) : hits[i].content;
      out += '\n';
    }
  };
  section("[情景记忆]", episodic);
  section("[社交记忆]", social);
  if (cognition != nullptr && !cognition->context_lines.empty()) {
    out += "[认知]\n";
    const size_t n = std::min(cognition->context_lines.size(), kMaxContextLines);
    for (size_t i = 0; i < n; ++i) {
      out += cognition->context_lines[i];
      out += '\n';
    }
  }
  // Trimming drops the last line break. An empty string means that there was nothing to list,
  // which Execute turns into the placeholder text.
  return std::string(utf8::TrimSpace(out));
}

// Missing text and text that is not RFC 3339 both give null, so a badly written time does not fail
// the call.
json TimeArg(const std::string& text) {
  if (text.empty()) return nullptr;
  Result<std::chrono::system_clock::time_point> t = gofmt::ParseRFC3339(text);
  if (!t) return nullptr;
  return gofmt::FormatRFC3339Nano(*t);
}

json IDs(const std::vector<MemoryRecallResult>& hits) {
  json out = json::array();
  for (const auto& h : hits) {
    // The cap counts ids already listed, so hits without an id are skipped without using up a
    // place.
    if (out.size() >= kMaxListedIDs) break;
    if (!h.id.empty()) out.push_back(h.id);
  }
  return out;
}

// A valid, non-zero UUID in canonical form, or "".
std::string ValidID(std::string_view text) {
  Result<std::string> id = ParseUUID(utf8::TrimSpace(text));
  if (!id || *id == "00000000-0000-0000-0000-000000000000") return "";
  // A single canonical form lets NearbyNodes compare the node's chain id with the call's as plain
  // strings.
  return *id;
}

}  // namespace

std::unique_ptr<ChainNodeReader> ChainNodeReaderOf(context::ChainManager* chains) {
  // NearbyNodes takes a null reader to mean that there are no chain nodes to add.
  if (chains == nullptr) return nullptr;
  return std::make_unique<ChainManagerReader>(chains);
}

// Each key list is in order of preference and only the first usable value is shown. A node type
// not listed here keeps its own name as the label, and a node with no usable text gives just the
// label.
std::string ChainNodeLine(const context::Node& node) {
  const json& c = node.content;
  const std::string& t = node.node_type;
  std::string line;
  if (t == "summary") {
    line = "[summary] " + FirstUsable(c, {"summary", "content", "text"});
  } else if (t == "thinking") {
    line = "[thinking] " + FirstUsable(c, {"text", "content"});
  } else if (t == "tool_call") {
    line = "[tool_call] " + FirstUsable(c, {"tool_name", "name"}) + " " +
           FirstUsable(c, {"args", "arguments", "input"});
  } else if (t == "perception") {
    line = "[perception] " + FirstUsable(c, {"content", "text", "message"});
  } else if (t == "tool_result") {
    // The output is preferred, so the error text appears only when the output is missing or blank.
    line = "[tool_result] " + FirstUsable(c, {"tool_name", "name"}) + " " +
           FirstUsable(c, {"output", "error", "content"});
  } else if (t == "transmission") {
    line = "[transmission] " + FirstUsable(c, {"content", "text", "message"});
  } else {
    line = "[" + t + "] " + FirstUsable(c, {"summary", "content", "text", "message"});
  }
  return line;
}

memory::CognitionContext FilterCognitionByCategory(const memory::CognitionContext& c,
                                                   std::string_view category) {
  // Execute calls this only for a category that is not blank; a blank one would match just the
  // nodes with an empty type.
  const std::string want(utf8::TrimSpace(category));
  memory::CognitionContext out;
  out.context_lines = c.context_lines;
  // The transparent comparator allows lookups by string view without building a string for each
  // id.
  std::set<std::string, std::less<>> kept;
  for (const auto& n : c.nodes) {
    if (n.node_type == want) {
      kept.emplace(n.id);
      out.nodes.push_back(n);
    }
  }
  for (const auto& e : c.edges) {
    // An edge needs both ends. If A and B are kept and C is not, A to B stays and B to C goes, so
    // no edge points to a dropped node.
    if (kept.contains(e.source_node_id.view()) && kept.contains(e.target_node_id.view())) {
      out.edges.push_back(e);
    }
  }
  for (const auto& id : c.seed_node_ids) {
    if (kept.contains(id)) out.seed_node_ids.push_back(id);
  }
  for (const auto& [id, score] : c.seed_scores) {
    if (kept.contains(id)) out.seed_scores.emplace(id, score);
  }
  // After a category that matches nothing, nodes is empty but node_ids still holds everything the
  // search found. Execute then reports 0 cognition nodes next to a filled id list.
  if (kept.empty()) {
    out.node_ids = c.node_ids;
  } else {
    for (const auto& id : c.node_ids) {
      if (kept.contains(id.view())) out.node_ids.push_back(id);
    }
  }
  return out;
}

RecallMemoryTool::RecallMemoryTool(memory::MemorySystem* memory, ChainNodeReader* nodes,
                                   RecallSettingGetter settings)
    : memory_(memory), nodes_(nodes), settings_(std::move(settings)) {}

// The allowed values and defaults are repeated in the Choice calls in Execute and must change
// together: a value offered here but missing there would silently become the fallback.
ToolDefinition RecallMemoryTool::Definition() const {
  auto choice = [](std::string name, std::vector<std::string> values, std::string def,
                   std::string description) {
    ToolParameter p = Param(std::move(name), "string", std::move(description));
    p.enum_values = std::move(values);
    p.default_value = std::move(def);
    return p;
  };
  return ToolDefinition{
      .name = "recall_memory",
      .description = "搜索你的记忆（情景/社交/认知）。这是内部工具，遇到事实回忆、用户历史、工具经验时优先且可高频调用。",
      .parameters =
          {
              Param("query", "string", "要回忆的主题、事实或问题", true),
              choice("mode", {"hybrid", "episodic", "social", "cognition"}, "hybrid", "召回模式"),
              choice("scope", {"self", "social", "all"}, "self", "召回范围"),
              Param("target_user", "string", "目标用户名（social 模式可选）"),
              Param("start_time", "string", "可选起始时间，ISO-8601 或 Unix 时间戳"),
              Param("end_time", "string", "可选结束时间，ISO-8601 或 Unix 时间戳"),
              Param("category", "string", "可选认知类别过滤（等于 node_type）"),
              choice("result_mode", {"config", "pruned", "llm_summary"}, "config",
                     "召回结果处理模式：config(按全局配置)/pruned(剪枝)/llm_summary(不剪枝+LLM总结)"),
          },
      .internal = true,
      .source = kSourceInProcess,
  };
}

// Collects the chain nodes up to the one that made the call, or the chain's latest nodes when that
// one cannot be used. Failed reads give fewer nodes or none, never an error, because the summary
// can do without them.
std::vector<json> RecallMemoryTool::NearbyNodes(const Context& ctx, const ToolContext& tc,
                                                int64_t n) const {
  // Zero and negative numbers mean the default and do not switch the nodes off: 0 gives 8 and 50
  // gives 20.
  if (n <= 0) n = 8;
  if (n > 20) n = 20;
  std::vector<json> out;
  if (nodes_ == nullptr) return out;
  const std::string chain = ValidID(tc.chain_id);
  if (chain.empty()) return out;
  const std::string node_id = ValidID(tc.node_id);
  std::vector<context::Node> nodes;
  if (!node_id.empty()) {
    Result<context::Node> node = nodes_->GetNode(ctx, node_id);
    // A sequence number has meaning only within its own chain, so a node from another chain is
    // ignored and the latest nodes are used.
    if (node && ValidID(node->chain_id) == chain) {
      auto before = nodes_->GetRawNodesBefore(ctx, chain, node->sequence, static_cast<int>(n));
      if (before && !before->empty()) {
        nodes = std::move(*before);
      } else {
        // If the range read fails or is empty, the calling node itself still serves as context.
        nodes.push_back(*node);
      }
    }
  }
  if (nodes.empty()) {
    auto latest = nodes_->GetLatestVisibleNodes(ctx, chain, static_cast<int>(n));
    if (!latest || latest->empty()) return out;
    nodes = std::move(*latest);
  }
  // Keeps the last n should a reader return more than it was asked for: 10 nodes with n = 8 start
  // at index 2. This counts on the newest nodes being at the end.
  const size_t start = nodes.size() > static_cast<size_t>(n) ? nodes.size() - static_cast<size_t>(n) : 0;
  for (size_t i = start; i < nodes.size(); ++i) {
    const context::Node& node = nodes[i];
    std::string text = ChainNodeLine(node);
    // The label at the start of the line counts towards the limit; the ellipsis is added on top.
    if (utf8::RuneCount(text) > kNearbyTextChars) text = utf8::TruncateRunes(text, kNearbyTextChars) + "…";
    out.push_back({{"sequence", node.sequence},
                   {"node_type", node.node_type},
                   {"role", node.role},
                   {"created_at", node.created_at},
                   {"text", std::move(text)}});
  }
  return out;
}

Tool::Outcome RecallMemoryTool::Execute(const Context& ctx, const Args& args, const ToolContext& tc) {
  const std::string query(utf8::TrimSpace(StrArg(args, "query")));
  // Refusals are returned as failed results with the outcome's error left empty, so they reach the
  // caller as the tool's answer.
  if (query.empty()) return {.result = Failed("query 参数不能为空"), .error = {}};
  if (memory_ == nullptr) return {.result = Failed("memory system unavailable"), .error = {}};

  // Without a getter, each setting takes the default given at its call below.
  auto setting = [&](std::string_view key, const json& def) {
    return settings_ ? settings_(ctx, key, def) : def;
  };
  const std::string mode = Choice(StrArg(args, "mode"), {"hybrid", "episodic", "social", "cognition"}, "hybrid");
  const std::string scope = Choice(StrArg(args, "scope"), {"self", "social", "all"}, "self");
  std::string result_mode = Choice(StrArg(args, "result_mode"), {"config", "pruned", "llm_summary"}, "config");
  // "config" hands the choice to the stored setting. Any stored value other than llm_summary leads
  // to a plain listing, and among those only pruned shortens the hits.
  if (result_mode == "config") result_mode = StrVal(setting("memory.recall.result_mode", "llm_summary"));
  const std::string target = StrArg(args, "target_user");

  const int episodic_k = static_cast<int>(SettingInt(setting("brain.recall.episodic_top_k", 5)));
  const int cognition_k = static_cast<int>(SettingInt(setting("brain.recall.cognition_top_k", 5)));
  const int depth = static_cast<int>(SettingInt(setting("brain.recall.cognition_max_depth", 2)));
  const bool semantic = SettingOn(setting("memory.semantic.enabled", true));
  const int max_input = static_cast<int>(SettingInt(setting("memory.recall.summary.max_input_chars", 24000)));
  const int max_output = static_cast<int>(SettingInt(setting("memory.recall.summary.max_output_tokens", 700)));
  const int64_t nearby_n = SettingInt(setting("memory.recall.summary.nearby_chain_nodes", 8));

  // One record of back ends for the whole call.
  std::shared_ptr<const memory::MemoryBackends> b = memory_->Backends();
  // This raw pointer stays valid because b holds the record until the call returns.
  memory::EpisodicMemoryPG* episodic_store = b->Episodic.get();
  // Without a target user this is the plain recall. A failed social search also falls back to it,
  // but a search that succeeds with no hits is returned as it is.
  auto social_recall = [&]() -> std::vector<MemoryRecallResult> {
    if (episodic_store == nullptr) return {};
    if (target.empty()) return episodic_store->Recall(ctx, query, episodic_k);
    auto found = episodic_store->SearchSocialMemories(ctx, query, target, episodic_k, 0.6, 0.4);
    if (!found) return episodic_store->Recall(ctx, query, episodic_k);
    return std::move(*found);
  };
  // The only place where scope steers the search: the social and cognition modes do not come here,
  // so for them it is merely echoed in the data. A target user matters for the self and social
  // scopes, not for all.
  auto episodic_recall = [&]() -> std::vector<MemoryRecallResult> {
    if (episodic_store == nullptr) return {};
    if (scope == "self" && !target.empty()) return episodic_store->SearchEpisodic(ctx, target, query, episodic_k);
    if (scope == "social") return social_recall();
    return episodic_store->Recall(ctx, query, episodic_k);
  };
  // No value means that no search was made, because semantic memory is off or there is no
  // cognition back end.
  auto cognition_search = [&]() -> std::optional<memory::CognitionContext> {
    if (!semantic || b->Cognition == nullptr) return std::nullopt;
    return b->Cognition->SearchCognition(ctx, query, cognition_k, depth);
  };

  std::vector<MemoryRecallResult> episodic, social;
  std::optional<memory::CognitionContext> cognition;
  if (mode == "social") {
    social = social_recall();
  } else if (mode == "episodic") {
    episodic = episodic_recall();
  } else if (mode == "cognition") {
    cognition = cognition_search();
  } else {
    episodic = episodic_recall();
    // Without a target, social_recall and episodic_recall both run the same plain recall, and the
    // hits would be listed twice.
    if (!target.empty()) social = social_recall();
    cognition = cognition_search();
  }
  const std::string category(utf8::TrimSpace(StrArg(args, "category")));
  if (cognition && !category.empty()) cognition = FilterCognitionByCategory(*cognition, category);
  // Points into cognition, so that must stay unchanged from here on. Null means no search was made
  // and counts as no references.
  const memory::CognitionContext* cog = cognition ? &*cognition : nullptr;

  json summary = {{"requested", result_mode == "llm_summary"},
                  {"generated", false},
                  {"fallback", false},
                  {"purpose", "recall_memory_summary"}};
  std::string effective = result_mode;
  std::string output;
  if (result_mode == "llm_summary") {
    // Context lines alone are enough to summarise; node ids without nodes or lines are not.
    const bool no_cognition = cog == nullptr || (cog->nodes.empty() && cog->context_lines.empty());
    if (episodic.empty() && social.empty() && no_cognition) {
      summary["skipped"] = "no_references";
      // With nothing to summarise, the summariser is not called at all and the result is marked
      // empty, not as a fallback.
      effective = "empty";
    } else if (b->RecallSummary == nullptr) {
      summary["fallback"] = true;
      summary["error"] = "recall summary service unavailable";
      effective = "pruned_fallback";
    } else {
      // Read only now, when there are hits and a summariser, so other calls cost no chain reads.
      std::vector<json> nearby = NearbyNodes(ctx, tc, nearby_n);
      // The count is taken before the nodes are moved into the options.
      summary["nearby_chain_nodes"] = nearby.size();
      memory::RecallSummaryOptions options{.max_input_chars = max_input,
                                           .max_output_tokens = max_output,
                                           .chain_id = tc.chain_id,
                                           .node_id = tc.node_id,
                                           .nearby_chain_nodes = std::move(nearby)};
      auto r = b->RecallSummary->Summarize(ctx, query, episodic, social, cog, options);
      if (!r) {
        // The recall itself still succeeds: the error is kept in the record and the hits are
        // listed pruned below.
        summary["fallback"] = true;
        summary["error"] = r.error().message();
        effective = "pruned_fallback";
      } else {
        output = r->output;
        summary["generated"] = true;
        summary["model_id"] = r->model_id;
        summary["usage"] = r->usage ? json(llm::ToJSON(*r->usage)) : json(nullptr);
        summary["input_characters"] = r->input_characters;
        summary["input_truncated"] = r->input_truncated;
      }
    }
  }
  // Output is empty unless the summariser wrote text. If it succeeded with empty text, effective
  // is still llm_summary and the hits are listed in full without a cap.
  if (output.empty()) {
    output = RenderHits(episodic, social, cog, effective == "pruned_fallback" ? "pruned" : result_mode);
  }

  json data = {{"mode", mode},
               {"scope", scope},
               {"query", query},
               {"target_user", target},
               {"result_mode", result_mode},
               {"result_mode_effective", effective},
               {"summary", std::move(summary)}};
  // Time range, counts and ids accompany pruned, fallback and empty results; when the summariser
  // succeeded they are left out.
  if (effective != "llm_summary") {
    data["time_range"] = {{"start", TimeArg(StrArg(args, "start_time"))},
                          {"end", TimeArg(StrArg(args, "end_time"))}};
    data["reference_counts"] = {{"episodic", episodic.size()},
                                {"social", social.size()},
                                {"cognition_nodes", cog != nullptr ? cog->nodes.size() : 0},
                                {"cognition_edges", cog != nullptr ? cog->edges.size() : 0}};
    // Hybrid mode lists only the episodic ids here, and cognition mode gives an empty list because
    // it fills neither vector.
    data["memory_ids"] = IDs(mode == "social" ? social : episodic);
    json node_ids = json::array();
    if (cog != nullptr) {
      for (size_t i = 0; i < cog->node_ids.size() && i < kMaxListedIDs; ++i) node_ids.push_back(cog->node_ids[i]);
    }
    data["node_ids"] = std::move(node_ids);
  }
  // Set last, because an empty output is what makes the code above render the hits.
  if (output.empty()) output = kEmptyOutput;
  return {.result = Succeeded(std::move(output), std::move(data)), .error = {}};
}

}  // namespace mavrel::tools
