/*
 * Turns a list of chain nodes plus the caller's context texts into at most one system and one user
 * message, and estimates the token cost of the call. Nodes are first projected (hidden ones
 * dropped, the rest sorted by logical span), then each becomes an XML element whose text and token
 * count may come from a cache. Build adds up those counts before it joins any elements, so a
 * window over the caller's limit costs no assembly. The cache, its per-chain index and the build
 * counters share one mutex, which is released while nodes are rendered. SerializeChain and
 * ProjectVisibleNodes give the same order and layout without using the cache.
 */
#include "src/context/context_builder.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "src/base/utf8.h"
#include "src/base/work_pool.h"
#include "src/context/sanitize.h"
#include "src/llm/tokens.h"

namespace mavrel::context {

// The text refers to the chain tag by name, so it has to change together with kChainOpen. It ends
// in a blank line because AssembleMessages appends the memory text directly after it.
const std::string_view kMemoryBlockHeader =
    "## 记忆上下文（仅供参考）\n"
    "以下是自动召回的候选记忆，可能与当前话题无关或已经过期。当前 <chain_context> "
    "中越靠后的节点优先级越高；除非最新用户消息明确指向这些记忆，否则不要因为它们切换话题。\n\n";

// Becomes part of the rendered summary element, so its tokens are included in the cached count of
// each summary that has text.
const std::string_view kSummaryNotice =
    "【\u2139\uFE0F系统提示：以下为早前对话与思考的压缩摘要，代表这些事件均已在过去被处理和回复过。"
    "请仅将其作为历史上下文参考，切勿对其中的信息进行二次重复回复。】\n\n";


namespace {

using nlohmann::json;

// Fewer fresh nodes than this are rendered on the building thread alone.
constexpr size_t kMinParallelRender = 64;

constexpr std::string_view kChainOpen = "<chain_context>";
// Build uses the length of this string to find where the closing tag starts in the user message.
constexpr std::string_view kChainClose = "</chain_context>";
constexpr std::string_view kTimeHeader = "## 当前时间\n";
// Renderings kept before unused ones are dropped.
constexpr size_t kMaxCachedRenderings = 100000;

// Returns a reference into `obj`, or to a shared static null when `obj` is not an object or lacks
// the key, so lookups can be chained into ToInt64 or ToString without checks. The result must not
// outlive `obj`.
const json& Get(const json& obj, std::string_view key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Unlike Get, this tells a key that holds null apart from a missing key.
bool IsPresent(const json& obj, std::string_view key) {
  return obj.is_object() && obj.find(key) != obj.end();
}

bool IsBlank(std::string_view s) { return utf8::TrimSpace(s).empty(); }

// Defaults are filled in before the limits reach the cache comparison, so a limit of 0 and the
// explicit default value match the same cached rendering.
RenderLimits LimitsOf(const BuildOptions& o) {
  return RenderLimits{
      .tool_result_limit = o.tool_result_limit > 0 ? o.tool_result_limit : kDefaultToolResultLimit,
      .tool_error_limit = o.tool_error_limit > 0 ? o.tool_error_limit : kDefaultToolErrorLimit,
      .perception_limit = o.perception_limit > 0 ? o.perception_limit : kDefaultPerceptionLimit,
  };
}

// A projected node without copying it.
struct Projection {
  // Points into the caller's node list, which must stay alive and unmoved while the projection is
  // in use.
  const Node* node;
  int64_t start;
  int64_t end;
  int64_t seq;  // shown sequence: the span start for a summary
  bool is_summary;
};

// Drops compressed nodes and those whose content is not a non-empty object. A summary takes the
// place of the span it covers; any other node is a span of length one at its own sequence.
std::vector<Projection> Project(std::span<const Node> nodes) {
  std::vector<Projection> out;
  out.reserve(nodes.size());
  for (const Node& n : nodes) {
    if (n.is_compressed) continue;
    if (!n.content.is_object() || n.content.empty()) continue;
    if (n.node_type == "summary") {
      auto [start, end] = ExtractSpan(n);
      out.push_back({&n, start, end, start, true});
    } else {
      out.push_back({&n, n.sequence, n.sequence, n.sequence, false});
    }
  }
  // A summary of 3 to 7 sorts before node 5 because 3 < 5, but after a node at 3, whose end 3 is
  // below 7. Only a summary of exactly 3 to 3 ties with that node, and then it goes first. The
  // sort is stable, so remaining ties keep input order.
  std::stable_sort(out.begin(), out.end(), [](const Projection& a, const Projection& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    if (a.seq != b.seq) return a.seq < b.seq;
    return a.is_summary && !b.is_summary;
  });
  return out;
}

// The shown nodes and their shown sequences.
void SplitProjection(const std::vector<Projection>& projected, std::vector<const Node*>* shown,
                     std::vector<int64_t>* seqs) {
  // Both vectors are filled in step: entry i of `seqs` belongs to entry i of `shown`, and
  // Renderings relies on that.
  shown->reserve(projected.size());
  seqs->reserve(projected.size());
  for (const auto& p : projected) {
    shown->push_back(p.node);
    seqs->push_back(p.seq);
  }
}

// The tags are written as they are and only the body is escaped, so `open` and `close` must be
// fixed markup, never node data.
void AppendLine(std::string* out, std::string_view open, std::string_view body,
                std::string_view close) {
  out->append("\n    ");
  out->append(open);
  AppendEscapedXML(out, body);
  out->append(close);
}

// The clip limits are not passed here: arguments are written without going through
// SanitizePayload.
void AppendToolCallLines(std::string* out, const json& content) {
  const std::string name = FirstString(content, {"tool_name", "name"});
  if (!name.empty()) AppendLine(out, "<tool_name>", name, "</tool_name>");
  const std::string group(utf8::TrimSpace(FirstString(content, {"parallel_group"})));
  if (!group.empty()) AppendLine(out, "<parallel_group>", group, "</parallel_group>");
  // "arguments" wins over "args" by mere presence, even when its value is null.
  const char* key = IsPresent(content, "arguments") ? "arguments"
                    : IsPresent(content, "args")    ? "args"
                                                    : nullptr;
  if (key != nullptr) AppendLine(out, "<arguments>", JSONString(content.at(key)), "</arguments>");
}

// The attributes are read from the content only, while ExtractSpan also falls back to the
// metadata. A summary with its span only in the metadata is therefore placed by it but shows no
// sequence attributes.
void AppendSummaryLines(std::string* out, const json& content) {
  const std::string text = FirstString(content, {"summary_text", "summary"});
  if (!IsBlank(text)) {
    std::string body(kSummaryNotice);
    body.append(text);
    AppendLine(out, "<summary_text>", body, "</summary_text>");
  }
  std::vector<std::string> attrs;
  if (auto v = ToInt64(Get(content, "span_start_sequence"))) {
    attrs.push_back(fmt::format("seq_start=\"{}\"", *v));
  }
  if (auto v = ToInt64(Get(content, "span_end_sequence"))) {
    attrs.push_back(fmt::format("seq_end=\"{}\"", *v));
  }
  for (auto [key, name] : {std::pair{"span_start_time", "time_start"},
                           std::pair{"span_end_time", "time_end"}}) {
    // `raw` must be a named string, because `t` is a view into it.
    const std::string raw = ToString(Get(content, key));
    std::string_view t = utf8::TrimSpace(raw);
    if (!t.empty()) attrs.push_back(fmt::format("{}=\"{}\"", name, EscapeXMLAttr(t)));
  }
  if (!attrs.empty()) {
    out->append("\n    <summary_span ");
    out->append(fmt::format("{}", fmt::join(attrs, " ")));
    out->append(" />");
  }
}

void AppendBodyLines(std::string* out, const Node& node, const RenderLimits& limits) {
  const json& content = node.content;
  if (node.node_type == "summary") {
    AppendSummaryLines(out, content);
    return;
  }
  if (node.node_type == "tool_call") {
    AppendToolCallLines(out, content);
    return;
  }
  // A thinking node without a usable text string falls through to the generic payload line, so it
  // still shows its content.
  if (node.node_type == "thinking") {
    const json& text = Get(content, "text");
    if (text.is_string() && !IsBlank(text.get_ref<const std::string&>())) {
      AppendLine(out, "<text>", text.get_ref<const std::string&>(), "</text>");
      return;
    }
  }
  AppendLine(out, "<payload>",
             JSONString(SanitizePayload(node.node_type, content, limits.tool_result_limit,
                                        limits.tool_error_limit, limits.perception_limit)),
             "</payload>");
}

// The user message's text and the token count of the chain part, from the renderings.
std::vector<llm::ModelMessage> AssembleMessages(const BuildOptions& o, const std::string& chain) {
  // A non-empty chain text goes at the very start of the user message. Build depends on this,
  // since it later cuts the message at a fixed offset to swap in the real chain. With no texts and
  // no chain the result is empty.
  std::vector<llm::ModelMessage> out;
  if (!o.system_prompt.empty()) {
    llm::ModelMessage m;
    m.role = "system";
    m.content = o.system_prompt;
    out.push_back(std::move(m));
  }
  std::vector<std::string> blocks;
  if (!o.current_time_context.empty()) {
    blocks.push_back(std::string(kTimeHeader) + o.current_time_context);
  }
  if (!o.memory_context.empty()) {
    blocks.push_back(std::string(kMemoryBlockHeader) + o.memory_context);
  }
  std::string_view final_text = utf8::TrimSpace(o.final_user_context);
  if (!final_text.empty()) blocks.emplace_back(final_text);
  std::string tail = fmt::format("{}", fmt::join(blocks, "\n\n"));
  std::string content;
  if (!chain.empty()) {
    content = chain;
    if (!tail.empty()) {
      content.append("\n\n");
      content.append(tail);
    }
  } else {
    content = std::move(tail);
  }
  if (!content.empty()) {
    llm::ModelMessage m;
    m.role = "user";
    m.content = std::move(content);
    out.push_back(std::move(m));
  }
  return out;
}

// Accepts an optional single sign followed by digits only, and leaves `out` untouched on failure.
// Parsing into an unsigned magnitude makes "+-5" fail, because the second sign is no digit, and
// "12a" fail, because not all of it is consumed.
bool ParseDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  bool neg = false;
  if (*first == '+' || *first == '-') {
    neg = *first == '-';
    ++first;
  }
  if (first == last) return false;
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(first, last, mag);
  if (ec != std::errc() || ptr != last) return false;
  // from_chars also accepts nothing but digits here, since the sign was taken above.
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg) {
    if (mag > kMaxPos) return false;
    *out = static_cast<int64_t>(mag);
  } else {
    // The lowest int64_t has a magnitude one above the highest, so it is accepted here but cannot
    // be made by negating a positive int64_t; it gets its own case.
    if (mag > kMaxPos + 1) return false;
    *out = mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  return true;
}

}  // namespace

std::optional<int64_t> ToInt64(const nlohmann::json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<int64_t>();
    case json::value_t::number_unsigned:
      return static_cast<int64_t>(value.get<uint64_t>());
    case json::value_t::number_float: {
      // 3.9 becomes 3 and -3.9 becomes -3. The bounds are -2^63 and 2^63, both exact as doubles;
      // the upper one is excluded because it is one more than the largest int64_t.
      double f = std::trunc(value.get<double>());
      // Values that do not fit are refused rather than converted with undefined results.
      if (!std::isfinite(f) || f < -9223372036854775808.0 || f >= 9223372036854775808.0) {
        return std::nullopt;
      }
      return static_cast<int64_t>(f);
    }
    case json::value_t::string: {
      std::string_view s = utf8::TrimSpace(value.get_ref<const std::string&>());
      int64_t v = 0;
      if (ParseDecimal(s, &v)) return v;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Each key falls back on its own, so the start may come from the content and the end from the
// metadata. A content value that does not parse as an integer also falls back.
std::pair<int64_t, int64_t> ExtractSpan(const Node& node) {
  auto first = [&](std::string_view key) -> std::optional<int64_t> {
    if (auto v = ToInt64(Get(node.content, key))) return v;
    return ToInt64(Get(node.metadata, key));
  };
  int64_t start = first("span_start_sequence").value_or(node.sequence);
  int64_t end = start;
  // Keeps end >= start: a start of 10 with an end of 7 gives 10 to 10, as does a missing end.
  if (auto e = first("span_end_sequence")) end = std::max(*e, start);
  return {start, end};
}

std::vector<ProjectedNode> ProjectVisibleNodes(const std::vector<Node>& nodes) {
  std::vector<ProjectedNode> out;
  for (const Projection& p : Project(nodes)) {
    ProjectedNode pn{.node = *p.node, .logical_start = p.start, .logical_end = p.end,
                     .is_summary = p.is_summary};
    // The shown sequence is written into the copy, which is where SerializeChain reads it from;
    // the caller's node keeps its own.
    pn.node.sequence = p.seq;
    out.push_back(std::move(pn));
  }
  return out;
}

// Body lines each bring their own leading line break, so the element ends without one. The result
// depends only on the arguments, which lets Renderings call it from several threads.
std::string RenderNode(const Node& node, int64_t seq, const RenderLimits& limits) {
  std::string out = fmt::format("  <node seq=\"{}\" type=\"{}\" role=\"{}\"", seq,
                                EscapeXMLAttr(node.node_type), EscapeXMLAttr(node.role));
  std::string_view created = utf8::TrimSpace(node.created_at);
  if (!created.empty()) {
    out.append(" created_at=\"");
    out.append(EscapeXMLAttr(created));
    out.push_back('"');
  }
  out.push_back('>');
  AppendBodyLines(&out, node, limits);
  out.append("\n  </node>");
  return out;
}

// Must keep the same layout as the chain text that Build puts together: opening tag, one element
// after another on new lines, closing tag.
std::string SerializeChain(const std::vector<ProjectedNode>& projected,
                           const RenderLimits& limits) {
  if (projected.empty()) return "";
  std::string out(kChainOpen);
  for (const auto& p : projected) {
    out.push_back('\n');
    out.append(RenderNode(p.node, p.node.sequence, limits));
  }
  out.push_back('\n');
  out.append(kChainClose);
  return out;
}

ContextBuilder::ContextBuilder(int reserve_for_output, bool cache_renderings, int render_workers)
    : reserve_for_output_(reserve_for_output),
      cache_renderings_(cache_renderings),
      pool_(render_workers > 0 ? std::make_unique<WorkPool>(render_workers)
                               : nullptr) {}

// Defined here because the header only forward-declares WorkPool, and destroying the unique_ptr
// needs the complete type.
ContextBuilder::~ContextBuilder() = default;

std::unique_ptr<ContextBuilder> NewContextBuilder(int reserve_for_output) {
  return std::make_unique<ContextBuilder>(reserve_for_output);
}

size_t ContextBuilder::cached_renderings() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

// Removes the entry from both maps so that they stay in step. When a chain loses its last id its
// build counter goes too, which is harmless to the count since no entry refers to it any more.
// `it` is erased last because its key and chain id are read first.
void ContextBuilder::EraseLocked(std::unordered_map<std::string, CacheEntry>::iterator it) const {
  if (auto c = chains_.find(it->second.chain_id); c != chains_.end()) {
    c->second.ids.erase(it->first);
    if (c->second.ids.empty()) chains_.erase(c);
  }
  cache_.erase(it);
}

void ContextBuilder::ForgetChain(const std::string& chain_id) const {
  std::lock_guard lock(mu_);
  auto c = chains_.find(chain_id);
  if (c == chains_.end()) return;
  // Erases from the cache directly, because EraseLocked would change the id set that this loop
  // walks.
  for (const std::string& id : c->second.ids) cache_.erase(id);
  chains_.erase(c);
}

// Works in three steps: look up and evict under the lock, render the misses without it, then store
// them under the lock again. `nodes` and `seqs` must have equal length, and the result has one
// non-null entry per node in the same order. Shared pointers keep a rendering alive for this call
// even if another thread evicts it meanwhile. CountNodes comes through here too, so it counts as a
// build for the eviction.
std::vector<std::shared_ptr<const ContextBuilder::Rendering>> ContextBuilder::Renderings(
    const std::vector<const Node*>& nodes, const std::vector<int64_t>& seqs,
    const RenderLimits& limits) const {
  std::vector<std::shared_ptr<const Rendering>> out(nodes.size());
  uint64_t epoch = 0;
  std::unordered_set<std::string> built_chains;
  if (cache_renderings_) {
    std::lock_guard lock(mu_);
    epoch = ++epoch_;
    // Every chain of this build counts one build more; the first node of a chain counts it.
    for (const Node* n : nodes) {
      // Nodes without an id are never cached, so they do not make their chain count.
      if (!n->id.empty() && built_chains.insert(n->chain_id).second) ++chains_[n->chain_id].builds;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
      const Node& n = *nodes[i];
      if (n.id.empty()) continue;
      auto it = cache_.find(n.id);
      if (it == cache_.end()) continue;
      CacheEntry& e = it->second;
      // A difference in any of these fields is a miss, and the fresh rendering later replaces the
      // entry. For a summary the compared sequence is its span start, not its stored sequence.
      if (e.seq == seqs[i] && e.limits == limits && e.node_type == n.node_type &&
          e.role == n.role && e.created_at == n.created_at && e.chain_id == n.chain_id) {
        // Marks the entry as used before the eviction below, so that a hit of this build cannot be
        // dropped by it.
        e.epoch = epoch;
        e.chain_build = chains_[n.chain_id].builds;
        out[i] = e.rendering;
      }
    }
    // Nodes that the last builds of their chain did not show are compressed, cut or gone.
    for (const std::string& chain_id : built_chains) {
      auto c = chains_.find(chain_id);
      if (c == chains_.end()) continue;
      const uint64_t builds = c->second.builds;
      // The ids are collected first because EraseLocked removes from the id set being walked and
      // may erase the chain's entry itself.
      std::vector<std::string> unused;
      for (const std::string& id : c->second.ids) {
        auto it = cache_.find(id);
        // An entry last used in build 3 survives builds 4, 5 and 6 and is dropped in build 7,
        // since 3 + 4 <= 7.
        if (it != cache_.end() && it->second.chain_build + kUnusedBuildsKept <= builds) {
          unused.push_back(id);
        }
      }
      for (const std::string& id : unused) EraseLocked(cache_.find(id));
    }
  }
  std::vector<size_t> fresh;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // With caching off nothing was filled in above, so each node counts as fresh.
    if (out[i] == nullptr) fresh.push_back(i);
  }
  // Each fresh node is rendered and counted on its own, so the order of the work (and the
  // thread that does it) cannot change a result.
  auto render = [&](size_t k) {
    const size_t i = fresh[k];
    auto r = std::make_shared<Rendering>();
    r->element = RenderNode(*nodes[i], seqs[i], limits);
    // The line break is added only for counting, so that the tokens match the element as it stands
    // in the chain, and is then taken off again.
    r->element.push_back('\n');
    r->tokens = llm::EstimateTokens(r->element);
    r->element.pop_back();
    // Each call writes a different slot of a vector that does not grow, so no lock is needed.
    out[i] = std::move(r);
  };
  if (pool_ != nullptr && fresh.size() >= kMinParallelRender) {
    // `out` is read right after this, and `render` refers to local variables, so the code relies
    // on Run returning only once all indexes are done.
    pool_->Run(fresh.size(), render);
  } else {
    for (size_t k = 0; k < fresh.size(); ++k) render(k);
  }
  if (cache_renderings_ && !fresh.empty()) {
    // Other builds may have changed the maps while this one rendered, so nothing found under the
    // first lock is reused; entries are looked up again.
    std::lock_guard lock(mu_);
    for (size_t i : fresh) {
      const Node& n = *nodes[i];
      if (n.id.empty()) continue;
      // An id that moved to another chain must leave the old chain's id set, or forgetting the old
      // chain would drop the new entry.
      if (auto old = cache_.find(n.id); old != cache_.end() && old->second.chain_id != n.chain_id) {
        EraseLocked(old);
      }
      ChainEntries& c = chains_[n.chain_id];
      c.ids.insert(n.id);
      cache_[n.id] = CacheEntry{.seq = seqs[i], .node_type = n.node_type, .role = n.role,
                                .created_at = n.created_at, .limits = limits,
                                .rendering = out[i], .epoch = epoch, .chain_id = n.chain_id,
                                .chain_build = c.builds};
    }
    // This is a soft cap: entries used by this build or a later one stay, even if they alone
    // exceed it.
    if (cache_.size() > kMaxCachedRenderings) {
      for (auto it = cache_.begin(); it != cache_.end();) {
        // The next iterator is taken before the erase, which invalidates only the erased one in an
        // unordered_map.
        auto next = std::next(it);
        if (it->second.epoch < epoch) EraseLocked(it);
        it = next;
      }
    }
  }
  return out;
}

// Uses the same projection, limits and renderings as Build, so the counts agree with its total. Of
// the options only the clip limits matter here.
std::vector<CountedNode> ContextBuilder::CountNodes(std::span<const Node> nodes,
                                                    const BuildOptions& options) const {
  const std::vector<Projection> projected = Project(nodes);
  std::vector<const Node*> shown;
  std::vector<int64_t> seqs;
  SplitProjection(projected, &shown, &seqs);
  const auto renderings = Renderings(shown, seqs, LimitsOf(options));
  std::vector<CountedNode> out;
  out.reserve(shown.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    out.push_back({.node = shown[i], .tokens = static_cast<int64_t>(renderings[i]->tokens)});
  }
  return out;
}

// Counts first and assembles second. The token fields are filled in either way, while the messages
// depend on `assemble_up_to`.
ContextWindow ContextBuilder::Build(std::span<const Node> nodes, const BuildOptions& options,
                                    std::vector<CountedNode>* counted) const {
  const int64_t window = options.window_size > 0 ? options.window_size : kDefaultWindowSize;
  const double ratio = options.trigger_ratio > 0 ? options.trigger_ratio : kDefaultTriggerRatio;
  const RenderLimits limits = LimitsOf(options);

  const std::vector<Projection> projected = Project(nodes);
  std::vector<const Node*> shown;
  std::vector<int64_t> seqs;
  SplitProjection(projected, &shown, &seqs);
  const auto renderings = Renderings(shown, seqs, limits);
  if (counted != nullptr) {
    counted->clear();
    counted->reserve(shown.size());
    for (size_t i = 0; i < shown.size(); ++i) {
      counted->push_back({.node = shown[i], .tokens = static_cast<int64_t>(renderings[i]->tokens)});
    }
  }

  // The chain's token count as the sum of its pieces: the pre-split of the token estimator never
  // joins text across the line break that ends each element (">" + "\n" is always a piece of its
  // own), so counting the pieces one by one gives the whole text's count. The other messages are
  // counted on a chain without its elements, so a window that is not assembled is still counted.
  const bool has_chain = !renderings.empty();
  std::string skeleton;
  size_t chain_tokens_but_close = 0;
  if (has_chain) {
    skeleton.append(kChainOpen);
    skeleton.push_back('\n');
    // Has to run before the closing tag is appended: the opening tag with its line break is
    // counted here, and the closing tag is counted later with the text that follows it.
    chain_tokens_but_close = llm::EstimateTokens(skeleton);
    for (const auto& r : renderings) chain_tokens_but_close += r->tokens;
    skeleton.append(kChainClose);
  }

  ContextWindow w;
  // The messages are built around a chain that holds no elements; the elements are put in further
  // down if the window is assembled.
  std::vector<llm::ModelMessage> messages = AssembleMessages(options, skeleton);
  int64_t total = 0;
  for (const auto& m : messages) {
    const std::string& text = *m.TextContent();
    // Each message costs the tokens of its role plus a flat 4, on top of its text.
    total += static_cast<int64_t>(llm::EstimateTokens(m.role)) + 4;
    if (m.role == "user" && has_chain) {
      // Everything from "</chain_context>" on is counted as one piece.
      std::string_view rest = std::string_view(text).substr(skeleton.size() - kChainClose.size());
      // The skeleton is 15 + 1 + 16 = 32 characters, so the rest starts at offset 16, the closing
      // tag, and includes the time, memory and final blocks.
      total += static_cast<int64_t>(chain_tokens_but_close + llm::EstimateTokens(rest));
    } else {
      total += static_cast<int64_t>(llm::EstimateTokens(text));
    }
  }
  total += static_cast<int64_t>(llm::EstimateTools(options.tool_defs));

  // A total equal to the limit is still assembled; zero or a negative limit turns the check off.
  if (options.assemble_up_to > 0 && total > options.assemble_up_to) {
    w.messages_left_out = true;
  } else {
    if (has_chain) {
      for (auto& m : messages) {
        if (m.role != "user") continue;
        const std::string& text = *m.TextContent();
        size_t size = text.size() + 1;
        for (const auto& r : renderings) size += r->element.size() + 1;
        // Built in a separate string because `text` refers to the content of `m` and is still read
        // for the part after the elements; only then is the content replaced.
        std::string chain;
        chain.reserve(size);
        chain.append(kChainOpen);
        chain.push_back('\n');
        for (const auto& r : renderings) {
          chain.append(r->element);
          chain.push_back('\n');
        }
        chain.append(std::string_view(text).substr(skeleton.size() - kChainClose.size()));
        m.content = std::move(chain);
      }
    }
    w.messages = std::move(messages);
  }

  int64_t usable = window - reserve_for_output_;
  // When the reserve is larger than the window, the whole window counts as usable, so the trigger
  // below never becomes negative for that reason.
  if (usable < 0) usable = window;
  w.tool_defs = options.tool_defs;
  w.total_tokens = total;
  w.available_tokens = usable - total;
  w.context_window_size = window;
  // With a window of 200000, a reserve of 4096 and a ratio of 0.7, usable is 195904 and the
  // trigger is cut down to 137132, so compression is asked for from 137133 tokens on.
  const auto trigger = static_cast<int64_t>(static_cast<double>(usable) * ratio);
  w.compression_needed = total > trigger;
  return w;
}

}  // namespace mavrel::context
