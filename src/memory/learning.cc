/*
 * Keeps the per-chain learning cursors and drives one batch of learning from its checks to the
 * cursor move. LearnEpisode validates the selection and the chain id, hands the nodes to one of
 * the two learning systems, and calls MarkLastLearnedSequence after that system succeeds, so a
 * failed batch can be offered again. The rendering helpers turn chain nodes into bounded text for
 * the prompts, and the lenient JSON readers take apart model answers and node contents. Without a
 * database the cursors read as 0 and a mark succeeds without doing anything.
 */
#include "src/memory/learning.h"

#include <algorithm>
#include <utility>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/llm/manager.h"
#include "src/models/record.h"
#include "src/models/schema.h"

namespace mavrel::memory {
namespace {

// Forwards each call unchanged to the gateway. The pointer is borrowed, so the manager must
// outlive this adapter.
class ManagerModel : public LearningModel {
 public:
  explicit ManagerModel(llm::LLMManager* m) : m_(m) {}
  Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& options) override {
    return m_->Complete(ctx, purpose, messages, options);
  }

 private:
  llm::LLMManager* m_;
};

// The cursor column of a normalised type: always one of these three names, never outside text.
std::string CursorColumn(const std::string& normalised) {
  if (normalised == "episodic") return "episodic_last_learned_sequence";
  if (normalised == "cognition") return "cognition_last_learned_sequence";
  return "last_learned_sequence";
}

// The canonical chain id; "" for an empty text or the nil UUID; an error for other texts.
Result<std::string> ChainID(std::string_view chain_id) {
  // Blank text and the nil UUID both become "", which the cursor methods take as "no chain": a
  // read gives 0 and a mark does nothing. A malformed id is an error instead, so that it is not
  // mistaken for a missing chain.
  if (utf8::TrimSpace(chain_id).empty()) return std::string();
  std::string id = NormalizeUUID(chain_id);
  if (id.empty()) return Fail(Errorf("invalid chain id {}", gofmt::Quote(chain_id)));
  if (id == kNilUUID) return std::string();
  return id;
}

const std::string kTable = models::QuoteIdent("memory_learning_state");

}  // namespace

std::unique_ptr<LearningModel> ModelFromManager(llm::LLMManager* manager) {
  if (manager == nullptr) return nullptr;
  return std::make_unique<ManagerModel>(manager);
}

nlohmann::ordered_json ToJSON(const LearningWindow& w) {
  nlohmann::ordered_json j = {{"last_learned_sequence", w.last_learned_sequence},
                              {"from_sequence", w.from_sequence},
                              {"to_sequence", w.to_sequence},
                              {"reason", w.reason},
                              {"learning_kind", w.learning_kind}};
  if (!w.target_node_ids.empty()) j["target_node_ids"] = w.target_node_ids;
  return j;
}

std::string NormalizeLearningType(std::string_view type) {
  // " Episodic " becomes "episodic", while "" or "graph" becomes "legacy".
  std::string t = utf8::ToLower(utf8::TrimSpace(type));
  if (t == "episodic" || t == "cognition") return t;
  return "legacy";
}

LearningEngine::LearningEngine(db::Database* database, LearningModel* model,
                               config::Manager* settings, EpisodicMemoryPG* episodic,
                               CognitionMemoryPG* cognition, LearningOptions options)
    : db_(database),
      llm_(model),
      cfg_(settings),
      episodic_(episodic),
      cognition_(cognition),
      clock_(options.clock != nullptr ? options.clock : Clock::Real()),
      log_(logging::Component("memory.learning")) {}

models::Time LearningEngine::Now() const { return clock_->Now(); }

// Without a settings manager the caller's fallback is the value in force; CfgFloat works the same
// way.
int64_t LearningEngine::CfgInt(const Context& ctx, std::string_view key, int64_t fallback) {
  return cfg_ == nullptr ? fallback : cfg_->GetInt(ctx, key, fallback);
}

double LearningEngine::CfgFloat(const Context& ctx, std::string_view key, double fallback) {
  return cfg_ == nullptr ? fallback : cfg_->GetFloat(ctx, key, fallback);
}

Result<int64_t> LearningEngine::GetLastLearnedSequence(const Context& ctx, std::string_view chain_id,
                                                       std::string_view learning_type) {
  if (db_ == nullptr) return 0;
  MAVREL_ASSIGN_OR_RETURN(std::string chain, ChainID(chain_id));
  if (chain.empty()) return 0;
  models::MemoryLearningState row;
  bool found = true;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    auto r = models::First<models::MemoryLearningState>(
        s, {.where = models::QuoteIdent("chain_id") + " = ?", .args = {chain}});
    if (!r) {
      // A chain that has not been marked yet has no row. That case leaves the callback as success
      // with `found` cleared, so the method can answer 0, while other database errors still reach
      // the caller.
      if (Is(r.error(), models::kRecordNotFound)) {
        found = false;
        return OK();
      }
      return Fail(r.error());
    }
    row = std::move(*r);
    return OK();
  }));
  if (!found) return 0;
  const std::string t = NormalizeLearningType(learning_type);
  if (t == "episodic") return row.episodic_last_learned_sequence;
  if (t == "cognition") return row.cognition_last_learned_sequence;
  return row.last_learned_sequence;
}

// Works in three statements inside one transaction: make sure the row exists, move the chosen
// cursor, then recompute the legacy cursor from all three. The order matters, because the last
// statement reads what the second one wrote.
Status LearningEngine::MarkLastLearnedSequence(const Context& ctx, std::string_view chain_id,
                                               int64_t sequence, std::string_view learning_type,
                                               bool force) {
  if (db_ == nullptr) return OK();
  MAVREL_ASSIGN_OR_RETURN(std::string chain, ChainID(chain_id));
  if (chain.empty()) return OK();
  const std::string col = models::QuoteIdent(CursorColumn(NormalizeLearningType(learning_type)));
  if (sequence < 0) sequence = 0;
  const std::string e = models::QuoteIdent("episodic_last_learned_sequence");
  const std::string c = models::QuoteIdent("cognition_last_learned_sequence");
  const std::string l = models::QuoteIdent("last_learned_sequence");
  const std::string chain_col = models::QuoteIdent("chain_id");
  const std::string updated = models::QuoteIdent("updated_at");
  const models::Time now = Now();
  return db_->Transaction(ctx, [&](soci::session& s) -> Status {
    // Creates the row with zero cursors so that the UPDATE below has something to match. An
    // existing row is left untouched by the conflict clause.
    MAVREL_ASSIGN_OR_RETURN(
        int64_t inserted,
        models::Exec(s,
                     "INSERT INTO " + kTable + " (" + chain_col + ", " + e + ", " + c + ", " + l + ", " +
                         updated + ") VALUES (?, 0, 0, 0, ?) ON CONFLICT (" + chain_col + ") DO NOTHING",
                     {chain, now}));
    (void)inserted;
    // The arguments follow the placeholders: force flag, forced value, value to compare, value to
    // raise to, time, chain. With the cursor at 50 and a sequence of 40, an unforced mark keeps 50
    // and a forced one writes 40. The time is updated in both cases.
    MAVREL_ASSIGN_OR_RETURN(
        int64_t moved,
        models::Exec(s,
                     "UPDATE " + kTable + " SET " + col + " = CASE WHEN ? = 1 THEN ? WHEN " + col +
                         " < ? THEN ? ELSE " + col + " END, " + updated + " = ? WHERE " + chain_col + " = ?",
                     {int64_t{force ? 1 : 0}, sequence, sequence, sequence, now, chain}));
    (void)moved;
    // Picks the largest of the three cursors: episodic 40, cognition 55 and legacy 40 give legacy
    // 55. The legacy value takes part itself, so forcing another cursor down does not lower it.
    MAVREL_ASSIGN_OR_RETURN(
        int64_t legacy,
        models::Exec(s,
                     "UPDATE " + kTable + " SET " + l + " = CASE WHEN " + e + " >= " + c + " AND " + e +
                         " >= " + l + " THEN " + e + " WHEN " + c + " >= " + l + " THEN " + c +
                         " ELSE " + l + " END WHERE " + chain_col + " = ?",
                     {chain}));
    (void)legacy;
    return OK();
  });
}

// Errors are returned in the outcome's status, not thrown away with the counts. An empty batch is
// a success that touches neither the model nor the cursor.
LearnEpisodeOutcome LearningEngine::LearnEpisode(const Context& ctx, std::string_view chain_id,
                                                 const std::vector<LearningNode>& nodes,
                                                 const LearnEpisodeOptions& options) {
  LearnEpisodeOutcome out;
  if (nodes.empty()) return out;
  // Equal flags mean both or neither was chosen; each is refused, since one call advances one
  // cursor.
  if (options.learn_episodic == options.learn_cognition) {
    out.status = Fail("exactly one independent learning system must be selected");
    return out;
  }
  const std::string system = options.learn_episodic ? "episodic" : "cognition";
  // Guards against moving the cursor of the system that did not run. An empty or unknown type
  // normalises to "legacy" and is refused too.
  if (NormalizeLearningType(options.cursor_learning_type) != system) {
    out.status = Fail(Errorf("{} learning cannot advance {} cursor", system, options.cursor_learning_type));
    return out;
  }
  auto chain = ChainID(chain_id);
  if (!chain) {
    out.status = Fail(chain.error());
    return out;
  }
  // Without separate context the batch serves as its own context. Both choices are const lvalues,
  // so the reference binds without a copy.
  const std::vector<LearningNode>& context_nodes =
      options.context_nodes.empty() ? nodes : options.context_nodes;
  if (options.learn_episodic) {
    Result<int> n = LearnEpisodic(ctx, *chain, nodes, context_nodes, options.window);
    if (!n) {
      out.status = Fail(Wrap(n.error(), "episodic learning"));
      return out;
    }
    out.stats.episodic_created = *n;
  } else {
    Result<int> n = LearnCognition(ctx, *chain, nodes, context_nodes, options.window);
    if (!n) {
      out.status = Fail(Wrap(n.error(), "cognition learning"));
      return out;
    }
    out.stats.created = *n;
  }
  // The maximum is taken over the whole batch, so the nodes need not be sorted. A batch that
  // produced 0 entries still advances the cursor; one without a positive sequence does not.
  int64_t highest = 0;
  for (const auto& n : nodes) highest = std::max(highest, n.sequence);
  if (highest > 0) {
    out.status = MarkLastLearnedSequence(ctx, chain_id, highest, options.cursor_learning_type, false);
    if (!out.status) return out;
  }
  log_.Debug("memory.learn_episode", {{"chain_id", *chain},
                                      {"episodic_created", out.stats.episodic_created},
                                      {"created", out.stats.created}});
  return out;
}

// Gives one node as a tagged line, for example "[tool_result] fetch success=true ok" for a
// tool_result with tool_name "fetch", success true and output "ok". For tool results the error
// text is used when the output is missing or blank.
std::string RenderLearningNode(const LearningNode& node) {
  const nlohmann::json& c = node.content;
  if (node.node_type == "thinking") return "[thinking] " + FirstString(c, {"text", "content"});
  if (node.node_type == "tool_call") {
    // The key is checked first because operator[] on a const JSON object must not be given a
    // missing key. Missing arguments stay null, which JSONString renders as empty text.
    nlohmann::json args = c.is_object() && c.contains("args") ? c["args"] : nlohmann::json();
    return "[tool_call] " + FirstString(c, {"tool_name", "name"}) + " " + JSONString(args);
  }
  if (node.node_type == "perception") return "[perception] " + FirstString(c, {"content", "text", "message"});
  if (node.node_type == "tool_result") {
    nlohmann::json success = c.is_object() && c.contains("success") ? c["success"] : nlohmann::json();
    return "[tool_result] " + FirstString(c, {"tool_name", "name"}) + " success=" +
           (BoolAny(success) ? "true" : "false") + " " + FirstString(c, {"output", "error"});
  }
  if (node.node_type == "transmission") {
    return "[transmission] " + FirstString(c, {"content", "text", "message"});
  }
  return "[" + node.node_type + "] " + FirstString(c, {"summary", "content", "text", "message"});
}

// Limits apply in this order: number of nodes, bytes per text, then the total. The total counts
// only the text fields, not ids or other metadata.
nlohmann::ordered_json CompactLearningViewBudget(const std::vector<LearningNode>& nodes,
                                                 int per_node_bytes, int node_limit,
                                                 int total_budget) {
  // Keeps the tail of the list: 5 nodes with a limit of 3 start at index 2, and the kept nodes
  // stay in their given order.
  size_t first = 0;
  if (node_limit >= 1 && nodes.size() > static_cast<size_t>(node_limit)) {
    first = nodes.size() - static_cast<size_t>(node_limit);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  int64_t used = 0;
  for (size_t i = first; i < nodes.size(); ++i) {
    const LearningNode& n = nodes[i];
    std::string text = TruncateStr(RenderLearningNode(n), per_node_bytes);
    // The budget is spent from the oldest kept node onwards. With a budget of 100 and two texts of
    // 60 bytes, the first uses 60 and the second is cut with a limit of 40. The size after cutting
    // is what counts, and the cast to int fits because `left` cannot exceed `total_budget`.
    if (total_budget > 0) {
      if (used >= total_budget) break;
      const int64_t left = total_budget - used;
      if (static_cast<int64_t>(text.size()) > left) text = TruncateStr(text, static_cast<int>(left));
      used += static_cast<int64_t>(text.size());
    }
    // Keys in byte order, as the rest of the payload.
    out.push_back(nlohmann::ordered_json{{"created_at", n.created_at},
                                         {"id", n.id},
                                         {"node_type", n.node_type},
                                         {"role", n.role},
                                         {"sequence", n.sequence},
                                         {"text", std::move(text)}});
  }
  return out;
}

// Accepts an object that is bare, inside a code fence or surrounded by prose. Empty text, broken
// JSON and a result that is not an object all give nullopt.
std::optional<nlohmann::json> ParseJSONObject(std::string_view text) {
  std::string_view t = utf8::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  if (t.starts_with("```")) {
    if (t.starts_with("```json")) t.remove_prefix(7);
    if (t.starts_with("```")) t.remove_prefix(3);
    if (t.ends_with("```")) t.remove_suffix(3);
    t = utf8::TrimSpace(t);
  }
  // Keeps the span from the first opening to the last closing brace, so 'Result: {"a":1} done'
  // becomes '{"a":1}'. This also drops a fence's language tag other than json.
  size_t open = t.find('{');
  if (open != std::string_view::npos) {
    size_t close = t.rfind('}');
    if (close != std::string_view::npos && close >= open) t = t.substr(open, close - open + 1);
  }
  auto parsed = mavrel::json::Parse(t);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::string StringAny(const nlohmann::json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return gofmt::FormatValue(value);
}

// The order of the keys is their priority, and a blank value counts as missing: for {"content":"
// ","text":"hi"} with the keys content and text, the result is "hi".
std::string FirstString(const nlohmann::json& object, const std::vector<std::string>& keys) {
  if (!object.is_object()) return "";
  for (const auto& k : keys) {
    auto it = object.find(k);
    if (it == object.end()) continue;
    std::string v(utf8::TrimSpace(StringAny(*it)));
    if (!v.empty()) return v;
  }
  return "";
}

// Reads non-zero numbers, "1" and "true" in any letter case as true. Strings are not trimmed, so "
// true" is false, as are null, arrays and objects.
bool BoolAny(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0;
  if (value.is_string()) {
    const std::string s = value.get<std::string>();
    return utf8::EqualFold(s, "true") || s == "1";
  }
  return false;
}

// Null becomes empty text rather than the word "null".
std::string JSONString(const nlohmann::json& value) {
  if (value.is_null()) return "";
  return mavrel::json::Marshal(value);
}

// Falls back to `now` for a missing, non-string or unparsable time, and converts a parsed one to
// the precision of models::Time.
models::Time ParseTimeAny(const nlohmann::json& value, models::Time now) {
  if (!value.is_string()) return now;
  auto t = gofmt::ParseRFC3339(value.get<std::string>());
  return t ? std::chrono::time_point_cast<models::Time::duration>(*t) : now;
}

}  // namespace mavrel::memory
