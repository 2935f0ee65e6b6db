/*
 * Packs recall results into one JSON document within a character budget and has the model answer
 * the query from it. Summarize checks its input, settles the budgets and calls
 * BuildRecallSummaryPayload, which offers entries one by one to a PayloadBuilder. Sections are
 * filled in a fixed order, so earlier ones get the budget first; a section ends at its first entry
 * that doesn't fit, but later sections are still tried. Nodes must come before edges, because an
 * edge is written with the reference ids its two nodes were given.
 */
#include "src/memory/recall_summary.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/base/json.h"
#include "src/base/utf8.h"

namespace mavrel::memory {
namespace {

// Cut to `n` code points, with "…" when anything was cut.
std::string CutChars(std::string_view text, size_t n) {
  // The ellipsis comes on top of the limit: a text of 1300 code points cut to 1200 comes back with
  // 1201.
  if (utf8::RuneCount(text) <= n) return std::string(text);
  return utf8::TruncateRunes(text, n) + "…";
}

int64_t CodePoints(std::string_view s) { return static_cast<int64_t>(utf8::RuneCount(s)); }

// Entries are filled member by member: an initialiser list copies each value once more, and
// the contents run to a thousand characters.
nlohmann::json MemoryObject(const MemoryRecallResult& m, std::string ref) {
  nlohmann::json j = nlohmann::json::object();
  j["ref"] = std::move(ref);
  j["memory_id"] = m.id;
  j["content"] = CutChars(m.content, 1200);
  j["user_name"] = m.user_name;
  j["event_time"] = m.event_time;
  j["score"] = m.score;
  j["similarity"] = m.similarity;
  j["importance_score"] = m.importance_score;
  j["strength"] = m.strength;
  return j;
}

// Copies only the listed keys. A value that is no object, or has none of these keys, gives
// nullopt, and the caller skips it without calling the document truncated.
std::optional<nlohmann::json> NearbyObject(const nlohmann::json& node) {
  if (!node.is_object()) return std::nullopt;
  nlohmann::json out = nlohmann::json::object();
  for (const char* key : {"sequence", "node_type", "role", "created_at", "text"}) {
    auto it = node.find(key);
    if (it == node.end()) continue;
    // Only a string can be cut; a "text" of another type is copied whole.
    if (std::string_view(key) == "text" && it->is_string()) {
      out[key] = CutChars(it->get<std::string>(), 360);
    } else {
      out[key] = *it;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The document being filled: the count follows the serialised text without serialising it
// again. Each entry is serialised once, for its count, and the document is put together from
// those texts; the other mode keeps the entries as values and serialises the whole document
// after each one.
class PayloadBuilder {
 public:
  PayloadBuilder(std::string query, int max_chars, bool reserialize)
      : max_chars_(max_chars), reserialize_(reserialize) {
    doc_ = {{"query", std::move(query)},
            {"nearby_chain_nodes", nlohmann::json::array()},
            {"episodic", nlohmann::json::array()},
            {"social", nlohmann::json::array()},
            {"cognition_nodes", nlohmann::json::array()},
            {"cognition_edges", nlohmann::json::array()},
            {"input_truncated", false}};
    // Starts with the cost of the empty document: query, keys and brackets. This base isn't tested
    // against the budget, so if it is already over, each Append is refused and the document still
    // goes out with empty sections.
    count_ = CodePoints(mavrel::json::Marshal(doc_));
  }

  // Adds the entry when the document with it fits; false otherwise (the section then ends).
  bool Append(const char* section, nlohmann::json entry) {
    if (reserialize_) {
      nlohmann::json& list = doc_[section];
      list.push_back(std::move(entry));
      const int64_t n = CodePoints(mavrel::json::Marshal(doc_));
      if (n <= max_chars_) {
        count_ = n;
        return true;
      }
      // Takes the refused entry out again, so the document is as it was before the call.
      list.erase(list.size() - 1);
      return false;
    }
    // This creates the section's list even when the entry is then refused; Document writes such a
    // list as [], just as it writes an untouched section.
    std::vector<std::string>& list = texts_[section];
    std::string text = mavrel::json::Marshal(entry);
    // Each entry after the first in a section also costs a comma: entries of 50 and 60 code points
    // add 50 and 61. A document of exactly max_chars_ still fits.
    const int64_t add = CodePoints(text) + (list.empty() ? 0 : 1);
    if (count_ + add > max_chars_) return false;
    count_ += add;
    list.push_back(std::move(text));
    return true;
  }
  // Counts accepted entries only. Callers number the next reference from it, so the ids in a
  // section have no gaps.
  size_t Size(const char* section) {
    if (reserialize_) return doc_[section].size();
    auto it = texts_.find(section);
    return it == texts_.end() ? 0 : it->second.size();
  }
  void SetTruncated(bool truncated) { doc_["input_truncated"] = truncated; }

  // The serialised document: what mavrel::json::Marshal makes of it, members in key order.
  std::string Document() const {
    if (reserialize_) return mavrel::json::Marshal(doc_);
    // Sized once: grown by doubling, a document near the budget was copied several times.
    size_t size = 256;
    for (const auto& [section, list] : texts_) {
      for (const std::string& t : list) size += t.size() + 1;
    }
    std::string out;
    // The extra byte per entry covers its comma, and the marshalled doc_ covers the keys, the
    // query and the empty sections.
    out.reserve(size + mavrel::json::Marshal(doc_).size());
    out += '{';
    // nlohmann::json keeps object keys sorted, so walking doc_ gives the same member order as
    // marshalling the full document.
    for (const auto& [key, value] : doc_.items()) {
      if (out.size() > 1) out += ',';
      out += mavrel::json::Marshal(nlohmann::json(key));
      out += ':';
      auto it = texts_.find(key);
      // Covers the query, the truncation flag and sections to which nothing was offered; their
      // values come straight from doc_.
      if (it == texts_.end()) {
        out += mavrel::json::Marshal(value);
        continue;
      }
      out += '[';
      for (size_t i = 0; i < it->second.size(); ++i) {
        if (i > 0) out += ',';
        out += it->second[i];
      }
      out += ']';
    }
    out += '}';
    return out;
  }

 private:
  // When entries are kept as texts, the arrays in here stay empty and the entries live in texts_;
  // in the other mode texts_ stays empty and this holds it all.
  nlohmann::json doc_;
  std::map<std::string, std::vector<std::string>, std::less<>> texts_;  // section -> entries
  // Code points of the document as accepted so far, with input_truncated counted as false.
  int64_t count_ = 0;
  const int64_t max_chars_;
  const bool reserialize_;
};

}  // namespace

// For example, 0 gives 24000, 1000 is raised to 4000 and 200000 is lowered to 120000.
int RecallSummaryInputChars(int v) { return v <= 0 ? 24000 : std::clamp(v, 4000, 120000); }
int RecallSummaryOutputTokens(int v) { return v <= 0 ? 700 : std::clamp(v, 128, 4096); }

const std::string& RecallSummarySystemPrompt() {
  // Built once, on first use, and kept for the life of the program, so the returned reference
  // stays valid. The text names the sections and the E, S and C letters that
  // BuildRecallSummaryPayload writes; a change to either side needs the same change in the other.
  static const std::string prompt =
      "你是 Mavrel 的记忆召回总结器。请把检索到的记忆整理成对当前 query 真正有用的答案。\n"
      "\n"
      "要求：\n"
      "1. 事实只能源自 episodic / social / cognition 参考数据；不得编造这些参考里没有的事实。不确定或互相冲突时必须明确标注。\n"
      "2. nearby_chain_nodes 仅表示调用 recall_memory 时的当前思维链上下文，用来理解“为什么现在问这个问题”、消歧和挑选相关记忆；不要把它当成可引用的长期记忆，也不要用它单独编造新事实。\n"
      "3. 优先直接回答 query，再补必要背景；信息密度高，避免复述无关噪声。\n"
      "4. 关键结论后使用 [E1]、[S1]、[C1] 等 reference id 标注来源；不要给 nearby_chain_nodes 编 reference id。\n"
      "5. 若参考记忆不足以回答，明确说明缺什么，而不是用附近节点硬补。\n"
      "6. 不要输出 JSON，不要描述你的推理过程。";
  return prompt;
}

Result<RecallSummaryPayload> BuildRecallSummaryPayload(
    std::string_view query, const std::vector<MemoryRecallResult>& episodic,
    const std::vector<MemoryRecallResult>& social, const CognitionContext* cognition,
    const std::vector<nlohmann::json>& nearby, int max_chars, bool reserialize_each_entry) {
  PayloadBuilder b(CutChars(utf8::TrimSpace(query), 2000), max_chars, reserialize_each_entry);
  bool truncated = false;

  for (const auto& n : nearby) {
    auto obj = NearbyObject(n);
    if (!obj) continue;
    if (!b.Append("nearby_chain_nodes", std::move(*obj))) {
      truncated = true;
      // Stops at the first entry that doesn't fit, even if a shorter one follows, so what is kept
      // is always the front of the list.
      break;
    }
  }
  auto memories = [&](const char* section, const char* letter,
                      const std::vector<MemoryRecallResult>& list) {
    for (const auto& m : list) {
      // The number must be read before the append: with two entries accepted the next is E3, and
      // if that one is refused the number is never used.
      std::string ref = letter + std::to_string(b.Size(section) + 1);
      if (!b.Append(section, MemoryObject(m, std::move(ref)))) {
        truncated = true;
        break;
      }
    }
  };
  memories("episodic", "E", episodic);
  memories("social", "S", social);

  if (cognition != nullptr) {
    // Points into cognition->nodes, which must not change while this map is in use. If an id
    // occurs twice, the first node wins.
    std::map<std::string, const CognitionSearchNode*, std::less<>> by_id;
    for (const auto& n : cognition->nodes) by_id.emplace(n.id, &n);
    // Seeds go first so that they survive when the budget runs out, then the other nodes in their
    // given order, each id once. With nodes A, B, C and seeds C, X, C the order is C, A, B; the
    // unknown X is dropped.
    std::vector<const CognitionSearchNode*> ordered;
    std::set<std::string, std::less<>> taken;
    for (const auto& id : cognition->seed_node_ids) {
      auto it = by_id.find(id);
      if (it != by_id.end() && taken.insert(id).second) ordered.push_back(it->second);
    }
    for (const auto& n : cognition->nodes) {
      if (taken.emplace(n.id).second) ordered.push_back(&n);
    }
    // Maps node ids to reference ids, for nodes that made it into the document only.
    std::map<std::string, std::string, std::less<>> refs;
    for (const CognitionSearchNode* n : ordered) {
      std::string ref = "C" + std::to_string(b.Size("cognition_nodes") + 1);
      nlohmann::json obj = nlohmann::json::object();
      obj["ref"] = ref;
      obj["node_id"] = n->id;
      obj["node_type"] = n->node_type;
      obj["title"] = CutChars(n->title, 300);
      obj["content"] = CutChars(n->content, 1400);
      obj["confidence_score"] = n->confidence_score;
      obj["event_time"] = n->event_time;
      // Only nodes with an entry in seed_scores get the seed_score member; for others the key is
      // left out.
      if (auto s = cognition->seed_scores.find(n->id.str()); s != cognition->seed_scores.end()) {
        nlohmann::json breakdown = nlohmann::json::object();
        for (const auto& [k, v] : s->second.score_breakdown) breakdown[k] = v;
        obj["seed_score"] = {{"score", s->second.score},
                             {"similarity", s->second.similarity},
                             {"confidence_score", s->second.confidence_score},
                             {"score_breakdown", std::move(breakdown)}};
      }
      if (!b.Append("cognition_nodes", std::move(obj))) {
        truncated = true;
        break;
      }
      // Recorded after the append succeeded, so an edge can't cite a node the model doesn't see.
      refs.emplace(n->id, std::move(ref));
    }
    for (const auto& e : cognition->edges) {
      auto src = refs.find(e.source_node_id.view());
      auto dst = refs.find(e.target_node_id.view());
      // An edge with an end outside the document is skipped without setting the truncation flag,
      // and the loop goes on to the next edge.
      if (src == refs.end() || dst == refs.end()) continue;
      nlohmann::json obj = {{"ref", "R" + std::to_string(b.Size("cognition_edges") + 1)},
                            {"source_ref", src->second},
                            {"target_ref", dst->second},
                            {"relation", e.relation_name}};
      if (!b.Append("cognition_edges", std::move(obj))) {
        truncated = true;
        break;
      }
    }
  }

  // Must come before Document(). The budget was counted with "false" here, and "true" is one
  // character shorter, so setting the flag can't push the document over the limit.
  b.SetTruncated(truncated);
  RecallSummaryPayload out;
  out.document = b.Document();
  out.characters = CodePoints(out.document);
  out.truncated = truncated;
  return out;
}

Result<RecallSummaryResult> RecallMemorySummary::Summarize(const Context& ctx, std::string_view query,
                                                           const std::vector<MemoryRecallResult>& episodic,
                                                           const std::vector<MemoryRecallResult>& social,
                                                           const CognitionContext* cognition,
                                                           const RecallSummaryOptions& options) {
  if (model_ == nullptr) return Fail("recall summary LLM is unavailable");
  const bool has_cognition =
      cognition != nullptr && (!cognition->nodes.empty() || !cognition->context_lines.empty());
  // Refused before the model is called, since the prompt allows facts from these references only;
  // nearby chain nodes alone don't count as one.
  if (episodic.empty() && social.empty() && !has_cognition) {
    return Fail("recall summary has no references");
  }
  const int max_chars = RecallSummaryInputChars(options.max_input_chars);
  const int max_tokens = RecallSummaryOutputTokens(options.max_output_tokens);
  auto payload = BuildRecallSummaryPayload(query, episodic, social, cognition,
                                           options.nearby_chain_nodes, max_chars);
  if (!payload) return Fail(Wrap(payload.error(), "marshal recall summary payload"));
  // The rules and the data stay in separate messages, with the document as the second one, where
  // UserPayload in the test support looks for it.
  std::vector<llm::ModelMessage> messages = {
      llm::ModelMessage{.role = "system", .content = RecallSummarySystemPrompt()},
      llm::ModelMessage{.role = "user", .content = payload->document}};
  auto resp = model_->Complete(ctx, kRecallSummaryPurpose, messages,
                               {llm::WithTemperature(0.1), llm::WithMaxTokens(max_tokens),
                                llm::WithChainContext(options.chain_id, options.node_id)});
  if (!resp) return Fail(Wrap(resp.error(), "recall summary LLM call"));
  // A view into resp->content, so resp has to outlive it; the result below takes its own copy.
  std::string_view content = utf8::TrimSpace(resp->content);
  // An answer of nothing but whitespace is empty after the trim and counts as a failure too.
  if (content.empty()) return Fail("recall summary LLM returned empty content");
  return RecallSummaryResult{.output = std::string(content),
                             .purpose = kRecallSummaryPurpose,
                             .model_id = resp->raw_model_id,
                             .usage = resp->usage,
                             .input_characters = payload->characters,
                             .input_truncated = payload->truncated};
}

}  // namespace mavrel::memory
