// The two learning systems (the model's extraction, strict validation and storing) and the
// repair of tool arguments.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/memory/learning.h"
#include "src/models/record.h"
#include "src/models/schema.h"

namespace mavrel::memory {
namespace {

// The system prompts ask for JSON alone, which is what ParseJSONObject needs to find in the
// answer.
constexpr char kEpisodicSystem[] =
    "你是 Mavrel 的情景记忆提取器。积极提取有用细节，尽量拆成短而完整的事实条目；只排除纯过程噪声，不要因为保守而漏记。只返回 JSON。";
constexpr char kCognitionSystem[] =
    "你是 Mavrel 的认知经验提取器。积极提取可复用方法与约束，尽量拆成短而完整的知识点；只排除纯过程噪声，不要因为保守而漏记。只返回 JSON。";
constexpr char kValidatorSystem[] = "你是工具参数校验器。只返回 JSON 对象，不要解释。";
constexpr char kValidatorInstruction[] = "只在工具参数明显错误或缺失时返回修正后的 JSON 对象；不要改变用户意图。";

// The limit of 10 and the reply keys named here are mirrored in ExtractEpisodeMemories; change the
// prompt and the parser together.
const std::vector<std::string> kEpisodicInstruction = {
    "积极提取未来对对话或任务仍有帮助的第一人称情景记忆，最多 10 条。",
    "只根据 target_nodes 提取本批新增记忆；full_context 仅用于理解和消歧，不得重复输出仅存在于 full_context 的旧事实。",
    "应尽量拆细保留：用户明确要求记住的内容、稳定事实与偏好、重要标识或配置、承诺、决定、任务状态、已发生的关键结果、失败教训、约定与约束。",
    "每条记忆只写一个可独立检索的事实或事件，包含必要上下文；不要把多件无关事塞进同一条。",
    "必须排除：纯工具调用流水账、内部思考过程、日志/数据库查看过程、仓库文件扫描过程、系统提示、技能清单、工具说明和记忆召回结果本身。",
    "可复用技术方法和操作知识属于认知学习，不要重复写成情景记忆；但具体任务状态、用户约定和已发生的重要结果仍属于情景记忆。",
    "只有 target_nodes 确实没有任何可复用事实时才返回空 memories；有用细节宁可多拆几条，也不要因为保守而漏记。",
    "importance 为 0 到 1；用户明确要求记住的凭据、配置、偏好、承诺和关键决定通常应为 0.85 以上。",
    "返回 JSON: {\"memories\":[{\"memory\":\"...\",\"importance\":0.0,\"event_time\":\"RFC3339可选\"}]}。",
};

// The limit of 15, the node types, the relations and the reply keys must agree with kNodeTypes,
// kRelations and the parsing in ExtractCognitionNodes. A type offered here but absent from the set
// would make the whole answer fail.
const std::vector<std::string> kCognitionInstruction = {
    "积极提取能够改变未来决策或操作方式的可复用认知经验，最多 15 条。",
    "只根据 target_nodes 提取本批新经验；full_context 和 dialogue 仅用于理解和消歧，不得重复输出只存在于上下文中的旧知识。",
    "应尽量拆细保留：可泛化的方法、约束、因果关系、稳定的工具使用知识、配置/环境约定、经过验证的成功或失败经验、可复用的排查启发式。",
    "每条经验只写一个可独立检索的知识点；title 简洁可检索，content 写清适用条件、做法、结果或坑点。",
    "必须排除：一次性的命令执行、普通成功日志、当前仓库瞬时状态、纯过程噪声、系统提示、技能清单、记忆召回内容、用户个人凭据和仅复述任务的内容。",
    "具体任务状态、用户偏好、承诺和单次事件属于情景学习，不要重复写入认知图谱。",
    "只有 target_nodes 确实没有可复用经验时才返回空 nodes；有用方法宁可多拆几条，也不要因为保守而漏记。",
    "返回 JSON: {\"nodes\":[{\"node_type\":\"tool_usage|operation_detail|task_experience|fact|concept|preference|skill|insight\",\"title\":\"...\",\"content\":\"...\"}],\"edges\":[{\"source_title\":\"...\",\"target_title\":\"...\",\"relation\":\"depends_on|part_of|contradicts|reinforces|example_of|leads_to|alternative_to|prerequisite_for|similar_to|related_to\"}]}。edges 可选，用于表达本批节点之间的关系；source_title 和 target_title 必须引用本批 nodes 中的 title。",
};

// A type outside this set rejects the model's answer.
const std::set<std::string> kNodeTypes = {"tool_usage", "operation_detail", "task_experience",
                                          "fact",       "concept",          "preference",
                                          "skill",      "insight"};
// A relation outside this set is stored as "related_to" rather than rejected, because edges are
// optional extras.
const std::set<std::string> kRelations = {"depends_on",     "part_of",          "contradicts",
                                          "reinforces",     "example_of",       "leads_to",
                                          "alternative_to", "prerequisite_for", "similar_to",
                                          "related_to"};

// Arguments that carry the caller's intent, by tool.
const std::map<std::string, std::vector<std::string>> kProtectedArgs = {
    {"fetch", {"url"}}, {"search", {"query"}}, {"send_message", {"platform", "target", "text"}}};

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

// Temperature 0 keeps the extraction as steady as the model allows, and the response format asks
// for a JSON object. The answer is still parsed leniently afterwards. `max_tokens` limits the
// answer, not the prompt.
std::vector<llm::CallOption> ExtractorOptions(const std::string& chain, int max_tokens) {
  return {llm::WithTemperature(0), llm::WithMaxTokens(max_tokens),
          llm::WithExtra(nlohmann::json{{"response_format", {{"type", "json_object"}}}}),
          llm::WithChainContext(chain, "")};
}

std::vector<llm::ModelMessage> Messages(std::string system, std::string user) {
  return {llm::ModelMessage{.role = "system", .content = std::move(system)},
          llm::ModelMessage{.role = "user", .content = std::move(user)}};
}

// Returns a copy of the member, or null when `o` is not an object or lacks the key, so callers can
// test the type of the result without checking for the key first.
nlohmann::json Member(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nlohmann::json() : *it;
}

// Values that are not strings are formatted as text, so a numeric title is accepted; null gives
// "".
std::string Trimmed(const nlohmann::json& v) { return std::string(utf8::TrimSpace(StringAny(v))); }

}  // namespace

// Validates the whole answer before anything is stored. One malformed item among those read
// rejects the batch, which leaves the cursor in place. An empty "memories" array is a valid answer
// meaning that there is nothing to learn.
Result<std::vector<LearningEngine::ExtractedMemory>> LearningEngine::ExtractEpisodeMemories(
    const Context& ctx, const std::string& chain, const std::vector<LearningNode>& targets,
    const std::vector<LearningNode>& context_nodes, const LearningWindow& window) {
  if (llm_ == nullptr) return Fail("episodic learning model is unavailable");
  // Context is given as up to 80 nodes of 360 bytes, targets as up to 40 nodes of 800 bytes, so
  // the nodes to learn from keep more detail. The final 0 means no total budget.
  nlohmann::ordered_json payload = {{"chain_id", chain},
                                    {"full_context", CompactLearningViewBudget(context_nodes, 360, 80, 0)},
                                    {"instruction", Join(kEpisodicInstruction)},
                                    {"learning_window", ToJSON(window)},
                                    {"target_nodes", CompactLearningViewBudget(targets, 800, 40, 0)}};
  auto resp = llm_->Complete(ctx, kEpisodeExtractorPurpose,
                             Messages(kEpisodicSystem, mavrel::json::Marshal(payload)),
                             ExtractorOptions(chain, 2200));
  if (!resp) return Fail(Wrap(resp.error(), "extract episodic memories"));
  // A blank answer is an error, not "no memories", since success here would let the cursor pass
  // the batch.
  if (utf8::TrimSpace(resp->content).empty()) return Fail("extract episodic memories: empty response");
  auto obj = ParseJSONObject(resp->content);
  if (!obj) return Fail("extract episodic memories: invalid JSON response");
  nlohmann::json memories = Member(*obj, "memories");
  if (!memories.is_array()) return Fail("extract episodic memories: missing memories array");
  std::vector<ExtractedMemory> out;
  for (const auto& item : memories) {
    // Stops before looking at the eleventh item, so surplus items are ignored even when malformed.
    if (out.size() >= 10) break;
    if (!item.is_object()) return Fail("extract episodic memories: malformed memory item");
    std::string text = Trimmed(Member(item, "memory"));
    if (text.empty()) text = Trimmed(Member(item, "content"));
    if (text.empty()) return Fail("extract episodic memories: empty memory item");
    nlohmann::json imp = Member(item, "importance");
    // A missing, non-numeric, zero or negative importance becomes 0.7, and one above 1 becomes 1:
    // -2 gives 0.7, 1.5 gives 1 and 0.85 stays.
    double importance = imp.is_number() ? imp.get<double>() : 0.7;
    if (importance <= 0) importance = 0.7;
    if (importance > 1) importance = 1;
    out.push_back({std::move(text), ParseTimeAny(Member(item, "event_time"), Now()), importance});
  }
  return out;
}

// Looks for an exact match of text, chain and user. Without a database it reports false, so
// nothing is filtered.
Result<bool> LearningEngine::MemoryExists(const Context& ctx, const std::string& text,
                                          const std::string& user_id, const std::string& chain) {
  if (db_ == nullptr) return false;
  // The episodic store keeps the canonical form of a user id, so the check compares that.
  const std::string uid = NormalizeUUID(user_id);
  // An id that does not normalise to a UUID is searched as NULL, which needs IS NULL because "= ?"
  // does not match NULL in SQL.
  models::Query q{.where = models::QuoteIdent("content") + " = ? AND " +
                           models::QuoteIdent("source_chain_id") + " = ? AND " +
                           models::QuoteIdent("user_id") + (uid.empty() ? " IS NULL" : " = ?"),
                  .args = {text, chain}};
  // Keeps the arguments in step with the placeholders: three with a user id, two without.
  if (!uid.empty()) q.args.emplace_back(uid);
  int64_t n = 0;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(n, models::Count<models::EpisodicMemoryRecord>(s, q));
    return OK();
  }));
  return n > 0;
}

// Extracts first and stores afterwards, returning the number of memories stored. Without an
// episodic store it returns 0 before calling the model.
Result<int> LearningEngine::LearnEpisodic(const Context& ctx, const std::string& chain,
                                          const std::vector<LearningNode>& targets,
                                          const std::vector<LearningNode>& context_nodes,
                                          const LearningWindow& window) {
  if (episodic_ == nullptr) return 0;
  MAVREL_ASSIGN_OR_RETURN(auto memories, ExtractEpisodeMemories(ctx, chain, targets, context_nodes, window));
  if (memories.empty()) return 0;
  std::string user_id, user_name;
  // All memories of the batch are attributed to the sender of the newest perception. The search
  // ends there even when that node names no user; older perceptions are not consulted.
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    if (it->node_type != "perception") continue;
    user_id = FirstString(it->content, {"user_id", "sender", "platform_user_id"});
    user_name = FirstString(it->content, {"user_name", "username", "name"});
    // Some perceptions carry the name inside "raw_data", so that is tried when the top level has
    // none.
    if (user_name.empty()) {
      nlohmann::json raw = Member(it->content, "raw_data");
      if (raw.is_object()) user_name = FirstString(raw, {"user_name", "username", "name"});
    }
    break;
  }
  int count = 0;
  for (const auto& m : memories) {
    std::string text(utf8::TrimSpace(m.memory));
    if (text.empty()) continue;
    // A failed lookup ends the batch instead of risking a duplicate. Memories stored earlier in
    // the loop are not undone here.
    auto exists = MemoryExists(ctx, text, user_id, chain);
    if (!exists) return Fail(exists.error());
    if (*exists) continue;
    // Undated memories already received the current time during extraction; this covers an event
    // time equal to the type's default value.
    models::Time when = m.event_time == models::Time{} ? Now() : m.event_time;
    // An empty chain means there is none and is passed as nullopt.
    auto id = episodic_->Store(ctx, text, user_id, user_name, m.importance, when,
                               chain.empty() ? std::nullopt : std::optional<std::string>(chain));
    if (!id) return Fail(id.error());
    ++count;
  }
  return count;
}

// Nodes are checked strictly and edges loosely: a bad node rejects the whole answer, while a bad
// edge is skipped. Each edge is attached to the candidate it starts from and keeps its target as a
// title, because no ids exist yet.
Result<std::vector<LearningEngine::CognitionCandidate>> LearningEngine::ExtractCognitionNodes(
    const Context& ctx, const std::string& chain, const std::vector<LearningNode>& targets,
    const std::vector<LearningNode>& context_nodes, const LearningWindow& window) {
  if (llm_ == nullptr) return Fail("cognition learning model is unavailable");
  const int node_text = static_cast<int>(CfgInt(ctx, "memory.cognition.extractor.node_text_limit", 480));
  const int target_limit = static_cast<int>(CfgInt(ctx, "memory.cognition.extractor.target_node_limit", 40));
  int target_budget = static_cast<int>(CfgInt(ctx, "memory.cognition.extractor.target_char_budget", 24000));
  const int full_limit = static_cast<int>(CfgInt(ctx, "memory.cognition.extractor.full_context_limit", 80));
  int full_budget = static_cast<int>(CfgInt(ctx, "memory.cognition.extractor.full_context_char_budget", 36000));
  const int dialogue_limit = static_cast<int>(CfgInt(ctx, "memory.cognition.extractor.dialogue_limit", 40));
  int dialogue_budget = static_cast<int>(CfgInt(ctx, "memory.cognition.extractor.dialogue_char_budget", 24000));
  const int64_t max_tokens = CfgInt(ctx, "memory.cognition.extractor.max_input_tokens", 12000);
  // Treats a token as about 4 bytes. The default of 12000 gives a cap of 48000, which leaves the
  // default budgets alone; 5000 gives 20000 and lowers all three to that. The cap applies to each
  // view separately, not to their sum. A budget of 0 or less becomes the cap, whereas with this
  // setting at 0 or below it stays and means unlimited.
  if (max_tokens > 0) {
    // The product is computed in 64 bits and clamped before the cast: 600000000 tokens would give
    // 2400000000, which does not fit an int.
    const int cap = static_cast<int>(std::min<int64_t>(4 * max_tokens, INT32_MAX));
    for (int* b : {&target_budget, &full_budget, &dialogue_budget}) {
      if (*b <= 0 || *b >= cap) *b = cap;
    }
  }
  // Dialogue and full context show the same nodes at different depth. With the defaults, dialogue
  // has the last 40 at 480 bytes each, and full context the last 80 at 360, three quarters of 480
  // and not below 120.
  nlohmann::ordered_json payload = {
      {"chain_id", chain},
      {"dialogue", CompactLearningViewBudget(context_nodes, node_text, dialogue_limit, dialogue_budget)},
      {"full_context", CompactLearningViewBudget(context_nodes, std::max(node_text * 3 / 4, 120),
                                                 full_limit, full_budget)},
      {"instruction", Join(kCognitionInstruction)},
      {"learning_window", ToJSON(window)},
      {"target_nodes", CompactLearningViewBudget(targets, node_text, target_limit, target_budget)}};
  auto resp = llm_->Complete(ctx, kCognitionExtractorPurpose,
                             Messages(kCognitionSystem, mavrel::json::Marshal(payload)),
                             ExtractorOptions(chain, 3200));
  if (!resp) return Fail(Wrap(resp.error(), "extract cognition nodes"));
  if (utf8::TrimSpace(resp->content).empty()) return Fail("extract cognition nodes: empty response");
  auto obj = ParseJSONObject(resp->content);
  if (!obj) return Fail("extract cognition nodes: invalid JSON response");
  nlohmann::json nodes = Member(*obj, "nodes");
  if (!nodes.is_array()) return Fail("extract cognition nodes: missing nodes array");
  std::vector<CognitionCandidate> out;
  for (const auto& item : nodes) {
    if (out.size() >= 15) break;
    if (!item.is_object()) return Fail("extract cognition nodes: malformed node item");
    std::string type = Trimmed(Member(item, "node_type"));
    // A missing type gets a default, while a type that is present but unknown is an error.
    if (type.empty()) type = "task_experience";
    if (!kNodeTypes.contains(type)) {
      return Fail("extract cognition nodes: unsupported node_type " + gofmt::Quote(type));
    }
    std::string title = TruncateStr(Trimmed(Member(item, "title")), 500);
    std::string content = Trimmed(Member(item, "content"));
    if (title.empty() || content.empty()) return Fail("extract cognition nodes: empty title or content");
    out.push_back({std::move(type), std::move(title), std::move(content), {}});
  }
  // Edges are optional, so a missing or non-array value leaves the nodes without relations and is
  // no failure.
  nlohmann::json edges = Member(*obj, "edges");
  if (edges.is_array()) {
    for (const auto& e : edges) {
      if (!e.is_object()) continue;
      std::string source = Trimmed(Member(e, "source_title"));
      std::string target = Trimmed(Member(e, "target_title"));
      std::string relation = Trimmed(Member(e, "relation"));
      if (source.empty() || target.empty()) continue;
      if (!kRelations.contains(relation)) relation = "related_to";
      // The first candidate with exactly this title takes the edge. The break is needed for
      // correctness too, because the target and relation strings have been moved from. An edge
      // whose source matches no candidate is dropped.
      for (auto& c : out) {
        if (c.title == source) {
          c.edges.push_back({std::move(target), std::move(relation), 0});
          break;
        }
      }
    }
  }
  return out;
}

// Exact check on type, title and chain, run before the similarity search. A database error counts
// as "not found", so the candidate goes on to the similarity test instead of failing the batch.
bool LearningEngine::CognitionNodeExists(const Context& ctx, const std::string& type,
                                         const std::string& title, const std::string& chain) {
  if (db_ == nullptr) return false;
  // A node without a chain needs IS NULL, since an equality test would not match a NULL column.
  models::Query q{.where = models::QuoteIdent("node_type") + " = ? AND " + models::QuoteIdent("title") +
                           " = ? AND " + models::QuoteIdent("source_chain_id") +
                           (chain.empty() ? " IS NULL" : " = ?"),
                  .args = {type, title}};
  if (!chain.empty()) q.args.emplace_back(chain);
  int64_t n = 0;
  Status st = db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(n, models::Count<models::CognitiveNode>(s, q));
    return OK();
  });
  return st && n > 0;
}

// Asks for a single hit by title within the candidate's own type. A failed search looks the same
// as no hit, so the candidate is then stored without a similarity link.
std::optional<CognitionHit> LearningEngine::ClosestSameType(const Context& ctx,
                                                            const CognitionCandidate& c) {
  if (cognition_ == nullptr) return std::nullopt;
  auto hits = cognition_->SearchSimilarNodes(ctx, c.title, 1, c.node_type);
  if (!hits || hits->empty()) return std::nullopt;
  return hits->front();
}

// Runs in two passes: store the candidates that are new enough, then link the stored ones by the
// model's edges. The result counts stored nodes, not links. Without a cognition store it returns 0
// before calling the model.
Result<int> LearningEngine::LearnCognition(const Context& ctx, const std::string& chain,
                                           const std::vector<LearningNode>& targets,
                                           const std::vector<LearningNode>& context_nodes,
                                           const LearningWindow& window) {
  if (cognition_ == nullptr) return 0;
  MAVREL_ASSIGN_OR_RETURN(auto candidates, ExtractCognitionNodes(ctx, chain, targets, context_nodes, window));
  const double reject = CfgFloat(ctx, "memory.cognition.dedup.threshold_reject", 0.985);
  const double merge = CfgFloat(ctx, "memory.cognition.dedup.threshold_merge", 0.92);
  const double similar = CfgFloat(ctx, "memory.cognition.dedup.threshold_similar", 0.75);
  // Holds only nodes stored in this run. When two stored candidates of different types share a
  // title, the later id replaces the earlier one.
  std::map<std::string, std::string> ids;  // title -> stored id
  int count = 0;
  for (auto& c : candidates) {
    // Cutting a long title can leave a trailing blank, so it is trimmed again. The result is
    // written back because the linking pass looks up ids by this title.
    c.title = std::string(utf8::TrimSpace(c.title));
    c.content = std::string(utf8::TrimSpace(c.content));
    if (c.title.empty() || c.content.empty()) continue;
    if (CognitionNodeExists(ctx, c.node_type, c.title, chain)) continue;
    // One similarity search serves both the proposed link and the merge test.
    std::optional<CognitionHit> hit = ClosestSameType(ctx, c);
    std::vector<CognitiveEdgeInput> links;
    // With the default thresholds, a similarity of 0.80 or 0.95 proposes a link, while 0.50 is too
    // far away and 0.99 too close for one.
    if (hit && hit->similarity < reject && hit->similarity >= similar) {
      if (std::string target = NormalizeUUID(hit->id); !target.empty()) {
        // The new node has no id yet, so the nil UUID is given in its place.
        links.push_back({kNilUUID, target, kRelationSimilarTo, hit->similarity});
      }
    }
    // Skips a close match that got no link: with the defaults, 0.99 is dropped, while 0.95 already
    // has its link and is stored. A merge threshold of 0 or below turns this skip off.
    if (links.empty() && merge > 0 && hit && hit->similarity >= merge) continue;
    auto id = cognition_->AddWithEdges(ctx, c.node_type, c.title, c.content,
                                       chain.empty() ? std::nullopt : std::optional<std::string>(chain),
                                       links);
    // A failed store ends the batch before the linking pass. Nodes added earlier in the loop are
    // not removed here.
    if (!id) return Fail(id.error());
    if (std::string canon = NormalizeUUID(*id); !canon.empty()) ids[c.title] = canon;
    ++count;
  }
  // Linking waits until all candidates have been handled, because an edge may point to one that
  // comes later in the list. Candidates skipped above have no id here, so their edges are dropped.
  for (const auto& c : candidates) {
    auto src = ids.find(c.title);
    if (src == ids.end()) continue;
    for (const auto& e : c.edges) {
      auto dst = ids.find(e.target_title);
      // Drops edges to titles that were not stored in this run and edges from a node to itself.
      // The result of linking is ignored, so a failed link does not undo the batch.
      if (dst == ids.end() || dst->second == src->second) continue;
      (void)cognition_->LinkNodes(ctx, src->second, dst->second, e.relation, 0);
    }
  }
  return count;
}

// Each failure path returns `given`, so a tool call can go ahead without the repair. Arguments
// that are not an object are treated as an empty object.
nlohmann::json LearningEngine::CorrectActionParams(const Context& ctx, std::string_view tool_name,
                                                   const nlohmann::json& args,
                                                   const CognitionContext* cognition,
                                                   const nlohmann::json& schema) {
  const nlohmann::json given = args.is_object() ? args : nlohmann::json::object();
  // These checks run before the payload is built, so no model call is made unless a model, the
  // enabled setting and context lines are all present.
  if (llm_ == nullptr || cfg_ == nullptr) return given;
  if (!cfg_->GetBool(ctx, kToolParamValidatorKey, false)) return given;
  if (cognition == nullptr || cognition->context_lines.empty()) return given;
  nlohmann::ordered_json payload = {{"arguments", given},
                                    {"cognition_context", cognition->context_lines},
                                    {"instruction", kValidatorInstruction},
                                    {"schema", schema.is_null() ? nlohmann::json::object() : schema},
                                    {"tool_name", std::string(tool_name)}};
  auto resp = llm_->Complete(ctx, kToolParamValidatorPurpose,
                             Messages(kValidatorSystem, mavrel::json::Marshal(payload)),
                             {llm::WithTemperature(0)});
  if (!resp || utf8::TrimSpace(resp->content).empty()) return given;
  auto obj = ParseJSONObject(resp->content);
  if (!obj) return given;
  nlohmann::json repaired = *obj;
  // The model may answer with the arguments themselves or wrap them in an "arguments" object, as
  // the request does; both forms are accepted.
  if (auto it = obj->find("arguments"); it != obj->end() && it->is_object()) repaired = *it;
  // An empty object is taken as "no correction", not as a request to clear the arguments.
  if (repaired.empty()) return given;
  // The repaired object replaces the given one and is not merged with it: an argument the model
  // leaves out is gone unless it is protected below.
  nlohmann::json out = repaired;
  if (auto p = kProtectedArgs.find(std::string(tool_name)); p != kProtectedArgs.end()) {
    for (const auto& key : p->second) {
      // Restores what the caller supplied: for fetch, given url "a" and a reply with url "b" and
      // timeout 5, the result has url "a" and timeout 5. A protected argument the caller left out
      // may still be filled in by the model.
      if (given.contains(key)) out[key] = given[key];
    }
  }
  return out;
}

}  // namespace mavrel::memory
