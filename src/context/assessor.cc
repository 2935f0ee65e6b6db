/*
 * Rates the nodes of a chain through a model and writes the answers back to the database.
 * AssessChain drives a run: it reads the settings, checks the chain's cooldown, then selects batch
 * after batch of rows. AssessBatch turns a batch into one prompt and the reply into a score map,
 * and ApplyScores stores that map row by row. The selection has no offset: a stored assessed_at is
 * what takes a row out of the next one, so scores must be written before the next batch is read.
 */
#include "src/context/assessor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <soci/soci.h>

#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/context/chain_store.h"
#include "src/context/sanitize.h"
#include "src/models/record.h"
#include "src/models/rows.h"

namespace mavrel::context {

const std::string_view kAssessmentPromptHead =
    "你是一个上下文重要性评估器。以下是思维链中的若干节点，每个节点包含序号、类型、角色、字数、是否成功和内容摘要。\n"
    "请从以下三个维度评估每个节点的重要性，综合输出 0.0-1.0 的分数。\n\n"
    "评分维度：\n"
    "1. 信息密度（0.0-1.0）：单位字数内的有效信息量。高=关键数据/决策结论/用户明确指令/唯一来源的事实；低=冗余描述/重复信息/格式化噪声/空泛思考。\n"
    "2. 不可替代性（0.0-1.0）：该节点信息能否从其他节点或外部来源恢复。高=用户原始输入/不可重复的实验结果/唯一的错误诊断/LLM生成的思考决策；低=可重新读取的文件内容（压缩时保留路径即可）/可重新访问的网页（保留URL即可）/可重新运行的命令输出（保留命令即可）/常识性推理。\n"
    "3. 对后续决策的价值（0.0-1.0）：该节点对当前任务后续步骤的指导意义。高=关键路径决策/成功的工具结果/任务状态变更；低=已完成的中间步骤/被后续结果覆盖的尝试。\n\n"
    "综合分数 = 信息密度×0.3 + 不可替代性×0.4 + 决策价值×0.3\n\n"
    "评分参考：0.9-1.0=用户指令/关键决策/不可替代的实验结果；0.7-0.8=有价值的思考/成功的工具调用/重要感知；0.4-0.6=一般性思考/辅助性工具结果/可恢复的信息；0.1-0.3=失败的工具调用/重复信息/低密度调试思考；0.0=纯噪声。\n"
    "注意：分数是相对的，请在同批次内做比较排序。\n\n";

const std::string_view kAssessmentPromptTail =
    "\n请返回 JSON 数组，格式：[{\"seq\": <序号>, \"importance\": <0.0-1.0>}, ...]";

namespace {

using nlohmann::json;
using models::ChainNode;
using models::Value;

// Each default serves both for an absent setting and for one out of range. With 12 rows in each of
// 3 batches, a run sends at most 36 node lines.
constexpr int64_t kDefaultCooldownMinutes = 10;
constexpr int64_t kDefaultBatchSize = 12;
constexpr int64_t kDefaultMaxBatches = 3;
constexpr int64_t kDefaultReassessHours = 6;

std::optional<json> DecodeObject(std::string_view text) {
  Result<json> v = mavrel::json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// Succeeds only when the whole text is one integer. from_chars takes a minus sign but no plus, so
// one plus is skipped first. On failure *out may already be changed: "4.5" leaves 4 there, so
// callers must check the result before using it.
bool ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (*first == '+') ++first;
  if (first == last || *first == '+') return false;
  auto [ptr, ec] = std::from_chars(first, last, *out);
  return ec == std::errc() && ptr == last;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return utf8::EqualFold(a, b);
}

}  // namespace

std::string NodeContentPreview(std::string_view content_json, size_t limit) {
  std::optional<json> content = DecodeObject(content_json);
  if (!content) return "";
  std::string text;
  bool found = false;
  // The order of this list decides, not the order in the object, and a key that is present ends
  // the search even when its value is null.
  for (std::string_view key : {"text", "summary", "content", "description", "full_text", "error"}) {
    auto it = content->find(key);
    if (it == content->end()) continue;
    text = it->is_null() ? "<nil>" : ToString(*it);
    found = true;
    break;
  }
  if (!found) text = JSONString(*content);
  // The limit counts bytes and leaves out the dots, so a cut preview can reach limit + 3 bytes.
  if (text.size() > limit) {
    text = utf8::CutBytes(text, limit);
    text.append("...");
  }
  return text;
}

std::optional<bool> ParseToolSuccess(std::string_view content_json) {
  std::optional<json> content = DecodeObject(content_json);
  if (!content) return std::nullopt;
  auto it = content->find("success");
  if (it == content->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// One malformed element rejects the whole reply, so a batch gets its scores from a fully readable
// array or not at all.
Result<std::map<int64_t, double>> ParseAssessmentResponse(std::string_view text) {
  const size_t open = text.find('[');
  const size_t close = text.rfind(']');
  // Also keeps the length below from wrapping around: in "] then [" the last "]" stands before the
  // first "[".
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    return Fail(Errorf("no JSON array found in response"));
  }
  auto unmarshal = [](std::string detail) { return Fail(Errorf("unmarshal: {}", detail)); };
  // The ordered type keeps members as written, so when an element has both "seq" and "SEQ" the
  // later one wins; sorted keys would let "seq" win wherever it stood.
  Result<nlohmann::ordered_json> parsed = mavrel::json::ParseOrdered(text.substr(open, close - open + 1));
  if (!parsed) return Fail(Wrap(parsed.error(), "unmarshal"));
  if (!parsed->is_array()) return unmarshal("response is not an array");
  std::map<int64_t, double> scores;
  for (const auto& element : *parsed) {
    int64_t seq = 0;
    double importance = 0;
    // A null element reads like an empty object, as seq 0 with importance 0; AssessBatch drops it
    // unless the batch has a row with sequence 0.
    if (element.is_null()) {
      scores[seq] = importance;
      continue;
    }
    if (!element.is_object()) return unmarshal("element is not an object");
    for (const auto& [key, v] : element.items()) {
      if (EqualFoldASCII(key, "seq")) {
        if (v.is_null()) continue;
        if (v.is_number_integer()) {
          seq = v.get<int64_t>();
        } else if (v.is_number_unsigned()) {
          if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return unmarshal(fmt::format("seq {} overflows a 64-bit integer", v.dump()));
          }
          seq = static_cast<int64_t>(v.get<uint64_t>());
        } else {
          return unmarshal(fmt::format("seq {} is not an integer", v.dump()));
        }
      } else if (EqualFoldASCII(key, "importance")) {
        if (v.is_null()) continue;
        if (!v.is_number()) return unmarshal(fmt::format("importance {} is not a number", v.dump()));
        importance = v.get<double>();
      }
    }
    scores[seq] = importance;
  }
  return scores;
}

std::string AssessmentPrompt(const std::vector<models::ChainNode>& rows) {
  std::string prompt(kAssessmentPromptHead);
  for (const ChainNode& row : rows) {
    const std::string preview = NodeContentPreview(row.content);
    std::string mark;
    if (row.node_type == "tool_result") {
      if (std::optional<bool> ok = ParseToolSuccess(row.content)) {
        mark = *ok ? " success=true" : " success=false";
      }
    }
    // The count is taken from the preview, dots included, not from the stored content: 300 letters
    // show as chars=203.
    prompt.append(fmt::format("[seq={} type={} role={} chars={}{}] {}\n", row.sequence,
                              row.node_type, row.role, utf8::RuneCount(preview), mark, preview));
  }
  prompt.append(kAssessmentPromptTail);
  return prompt;
}

bool AssessorConfigBool(const nlohmann::json& value, bool fallback) {
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.get<double>() != 0;
    case json::value_t::string: {
      std::string_view s = utf8::TrimSpace(value.get_ref<const std::string&>());
      if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
        return true;
      }
      if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        return false;
      }
      return fallback;
    }
    default:
      return fallback;
  }
}

int64_t AssessorConfigInt(const nlohmann::json& value, int64_t fallback) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<int64_t>();
    case json::value_t::number_unsigned:
      return static_cast<int64_t>(value.get<uint64_t>());
    case json::value_t::number_float: {
      double f = std::trunc(value.get<double>());
      // The cast is undefined for a value outside the range of int64_t, about 9.22e18 either way,
      // so the bounds stay a little inside it; NaN and infinities also take the fallback.
      if (!std::isfinite(f) || f < -9.2e18 || f > 9.2e18) return fallback;
      return static_cast<int64_t>(f);
    }
    case json::value_t::string: {
      int64_t v = 0;
      // Text with a fraction is not truncated as a JSON number is: 4.5 gives 4, "4.5" gives the
      // fallback.
      if (ParseInt64(utf8::TrimSpace(value.get_ref<const std::string&>()), &v)) return v;
      return fallback;
    }
    default:
      return fallback;
  }
}

ImportanceAssessor::ImportanceAssessor(db::Database* db, Completer* llm, ChainManager* chains,
                                       const Clock* clock)
    : db_(db),
      llm_(llm),
      chains_(chains),
      clock_(clock != nullptr ? clock : Clock::Real()),
      log_(logging::Component("assessor")) {}

Result<int> ImportanceAssessor::AssessChain(const Context& ctx, const std::string& chain_id,
                                            const AssessorSettingsGetter& settings) {
  auto get_int = [&](std::string_view key, int64_t def) {
    return AssessorConfigInt(settings(ctx, key, json(def)), def);
  };
  // Returning here records no run, so this call does not delay the first one after the setting is
  // switched on.
  if (!AssessorConfigBool(settings(ctx, "brain.importance_assessment_enabled", json(true)), true)) {
    return 0;
  }
  int64_t cooldown = get_int("brain.importance_assessment_cooldown_minutes", kDefaultCooldownMinutes);
  // Zero is kept and means no pause, while a batch size or batch count of zero falls back to its
  // default below.
  if (cooldown < 0) cooldown = kDefaultCooldownMinutes;
  {
    std::lock_guard lock(mu_);
    auto it = last_assessed_.find(chain_id);
    if (it != last_assessed_.end() && clock_->Now() - it->second < std::chrono::minutes(cooldown)) {
      return 0;
    }
  }
  int64_t batch_size = get_int("brain.importance_assessment_batch_size", kDefaultBatchSize);
  if (batch_size <= 0) batch_size = kDefaultBatchSize;
  int64_t max_batches = get_int("brain.importance_assessment_max_batches", kDefaultMaxBatches);
  if (max_batches <= 0) max_batches = kDefaultMaxBatches;
  int64_t reassess = get_int("brain.importance_reassess_hours", kDefaultReassessHours);
  if (reassess < 0) reassess = kDefaultReassessHours;
  // Taken once for the whole run. Rows scored below get a time no earlier than this as long as the
  // clock does not step back, and the query asks for strictly earlier ones, so they are not picked
  // twice even with reassess at 0.
  const auto cutoff = clock_->Now() - std::chrono::hours(reassess);

  int count = 0;
  for (int64_t batch = 0; batch < max_batches; ++batch) {
    std::vector<ChainNode> rows;
    Status read = db_->With(ctx, [&](soci::session& s) -> Status {
      models::Query q;
      q.where =
          "\"chain_id\" = ? AND \"is_compressed\" = ? AND \"node_type\" != ? AND "
          "(\"assessed_at\" IS NULL OR \"assessed_at\" < ?)";
      q.args = {Value{chain_id}, Value{false}, Value{std::string("summary")},
                Value{models::Time(cutoff)}};
      q.order_by = "\"sequence\" ASC";
      q.limit = batch_size;
      MAVREL_ASSIGN_OR_RETURN(rows, models::List<ChainNode>(s, q));
      return OK();
    });
    if (!read) return Fail(Wrap(read.error(), "fetch unassessed nodes"));
    if (rows.empty()) break;
    Result<std::map<int64_t, double>> scores = AssessBatch(ctx, rows);
    // The next round would select the same rows again, so a failed batch ends the run; scores
    // stored by earlier batches stay and count.
    if (!scores) {
      log_.Warn("assessor.batch_failed",
                {{"chain", chain_id}, {"batch", batch}, {"err", scores.error()}});
      break;
    }
    count += ApplyScores(ctx, chain_id, *scores);
  }
  {
    // Reached after a failed batch and after an empty selection too, which keeps a failing model
    // from being asked at every call. Of the ways out of the loop, only the fetch error skips
    // this.
    std::lock_guard lock(mu_);
    last_assessed_[chain_id] = clock_->Now();
  }
  if (count > 0) log_.Info("assessor.completed", {{"chain", chain_id}, {"assessed", count}});
  return count;
}

Result<std::map<int64_t, double>> ImportanceAssessor::AssessBatch(
    const Context& ctx, const std::vector<models::ChainNode>& rows) {
  llm::ModelMessage message;
  message.role = "user";
  message.content = AssessmentPrompt(rows);
  Result<llm::ModelResponse> reply = llm_->Complete(
      ctx, kAssessmentPurpose, {message}, {llm::WithTemperature(kAssessmentTemperature)});
  if (!reply) return Fail(Wrap(reply.error(), "llm call"));
  Result<std::map<int64_t, double>> parsed = ParseAssessmentResponse(reply->content);
  if (!parsed) return Fail(Wrap(parsed.error(), "parse response"));
  // Goes by the rows, not by the reply: a sequence that was not shown is dropped, and a row the
  // model left out gets no entry, stays unassessed and can be selected again.
  std::map<int64_t, double> scores;
  for (const ChainNode& row : rows) {
    auto it = parsed->find(row.sequence);
    if (it == parsed->end()) continue;
    scores[row.sequence] = std::clamp(it->second, 0.0, 1.0);
  }
  return scores;
}

int ImportanceAssessor::ApplyScores(const Context& ctx, const std::string& chain_id,
                                    const std::map<int64_t, double>& scores) {
  if (scores.empty()) return 0;
  const models::Time now = clock_->Now();
  std::map<int64_t, double> written;
  for (const auto& [seq, score] : scores) {
    Status st = db_->With(ctx, [&](soci::session& s) -> Status {
      models::Query where;
      where.where = "\"chain_id\" = ? AND \"sequence\" = ?";
      where.args = {Value{chain_id}, Value{seq}};
      // Both columns go into one update: the time keeps the row out of the next selection, so it
      // must not be set without its score.
      MAVREL_ASSIGN_OR_RETURN(
          int64_t n, models::UpdateColumns(s, ChainNode::Schema().table(),
                                           {{"importance_score", Value{score}},
                                            {"assessed_at", Value{now}}},
                                           where));
      (void)n;
      return OK();
    });
    if (!st) {
      log_.Warn("assessor.update_failed", {{"seq", seq}, {"err", st.error()}});
      continue;
    }
    written[seq] = score;
  }
  // The chain store's cached visible list would otherwise keep the old scores until it is
  // next read from the database, and the compressor plans from that list.
  if (chains_ != nullptr && !written.empty()) {
    chains_->RefreshCachedImportance(ctx, chain_id, written);
  }
  return static_cast<int>(written.size());
}

}  // namespace mavrel::context
