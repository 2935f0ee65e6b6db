// Visible limits of tool results and perceptions, and over-long texts kept in files.
#include <filesystem>

#include <fmt/format.h>

#include "src/base/crypto.h"
#include "src/base/files.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/brain/brain.h"
#include "src/tools/args.h"

namespace mavrel::brain {

namespace {

// Keeps over-long text out of a model's context without losing it. The limits come from settings,
// either as a fixed count or as a share of the thinking context window, and are measured in
// characters rather than bytes. Text over its limit goes to a private file through SaveText, and
// is then replaced by a header naming that file plus a preview of its start and end. JSON fields
// beside the text record the path and length. If the file can't be written, a tool result stays
// whole, while a perception is still cut to its limit.
constexpr char kToolHeader[] =
    "输出过长（共 {} 字符），完整内容已自动保存到本地文件: {}\n"
    "可以用 read_file/file_reader 按行或字符范围读取；也可以用 terminal 对该文件执行 "
    "grep/sed/awk/jq/python 等预览、查找、搜索、数据处理后再回答。\n"
    "以下为输出的开头与结尾预览（中间已省略）：\n"
    "\n";
constexpr char kPerceptionHeader[] =
    "感知内容过长（共 {} 字符），完整内容已自动保存到本地文件: {}\n"
    "可以用 read_file/file_reader 按行或字符范围读取；也可以用 terminal 对该文件执行 "
    "grep/sed/awk/jq/python 等预览、查找、搜索、数据处理后再回答。\n"
    "以下为内容的开头与结尾预览（中间已省略）：\n"
    "\n";

// The header counts toward the limit, so header and preview fit in it together: with a limit of
// 3000 and a header of 250 characters, the preview gets 2750. When the header alone fills the
// limit, the preview is dropped and the header itself is cut.
std::string Hint(std::string_view header_format, const std::string& path, int64_t total,
                 std::string_view text, int limit) {
  // The format arrives as a parameter, so fmt can't check it at compile time. Both headers must
  // keep two placeholders, the total first and the path second.
  std::string header = fmt::format(fmt::runtime(header_format), total, path);
  int64_t room = limit - static_cast<int64_t>(utf8::RuneCount(header));
  if (room > 0) return header + tools::TruncateHeadTail(utf8::TrimSpace(text), room, 0.4);
  return tools::TruncateHeadTail(header, limit, 0);
}

// Fields are prefixed or keyed by kind, so one result can record both a saved output and a saved
// error. Data that isn't an object is replaced by an empty one, since keys can't be set on it.
void RecordCached(nlohmann::json& data, const std::string& kind, const std::string& path,
                  int64_t total) {
  if (!data.is_object()) data = nlohmann::json::object();
  data[kind + "_saved"] = true;
  data[kind + "_file_path"] = path;
  data[kind + "_total_chars"] = total;
  // The first path recorded keeps this general field, as does a value that was already there.
  if (!data.contains("file_path")) data["file_path"] = path;
  if (!data.contains("cached_outputs") || !data["cached_outputs"].is_object()) {
    data["cached_outputs"] = nlohmann::json::object();
  }
  data["cached_outputs"][kind] = {{"file_path", path}, {"total_chars", total}};
}

// The NUL bytes keep the parts apart: without them "ab" with "c" would hash the same as "a" with
// "bc".
std::string Hash12(std::string_view a, std::string_view b, std::string_view text) {
  std::string in;
  in.append(a);
  in.push_back('\0');
  in.append(b);
  in.push_back('\0');
  in.append(text);
  return crypto::Sha256Hex(in).substr(0, 12);
}

}  // namespace

// For example, "web.search/查" becomes "web.search__" after folding and "web.search" after
// trimming. Trimming also rules out names that begin with a dot, and a name with nothing left
// becomes "tool".
std::string SafeToolFileComponent(std::string_view name) {
  std::string s;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    s.push_back(ok ? c : '_');
  }
  // Multi-byte characters became one "_" per byte; fold each such run to one per character.
  std::string folded;
  size_t i = 0;
  std::string_view src = name;
  while (i < src.size()) {
    auto d = utf8::DecodeRune(src.substr(i));
    size_t n = d.size > 0 ? static_cast<size_t>(d.size) : 1;
    // s holds one character per input byte, so the index i is valid in both strings.
    folded.push_back(n == 1 ? s[i] : '_');
    i += n;
  }
  size_t b = folded.find_first_not_of("._-");
  if (b == std::string::npos) return "tool";
  size_t e = folded.find_last_not_of("._-");
  std::string out = folded.substr(b, e - b + 1);
  // Only ASCII is left by now, so cutting at 48 bytes can't split a character.
  if (out.size() > 48) out.resize(48);
  return out;
}

// An empty return means nothing was saved; callers test for that instead of an error.
std::string Brain::SaveText(const std::string& dir, const std::string& file,
                            std::string_view text) {
  if (dir.empty()) return "";
  // A chat user's message or a tool's output is no one else's to read on a shared host.
  if (!MakePrivateDirs(dir)) return "";
  std::string path = (std::filesystem::path(dir) / file).string();
  if (!WritePrivateFile(path, text)) return "";
  return path;
}

int64_t Brain::ThinkingContextWindow(const Context& ctx) {
  int64_t w = o_.llm != nullptr ? o_.llm->ContextWindowForPurpose(ctx, "brain_thinking", 200000)
                                : 200000;
  int64_t s = CfgInt(ctx, "brain.context_window_size", 0);
  // The setting can only narrow the window: against a model's 200000, 128000 takes effect and
  // 300000 is ignored.
  if (s > 0 && s < w) w = s;
  return w;
}

std::pair<int, int> Brain::ToolVisibleLimits(const Context& ctx) {
  if (o_.cfg == nullptr) return {3000, 400};
  int64_t out = CfgInt(ctx, "brain.tool_result_visible_chars", 3000);
  if (out < 1) out = 3000;
  double ratio = CfgFloat(ctx, "brain.tool_result_visible_ratio", 0);
  // A positive ratio overrides the fixed count: 0.1 of a 200000 window gives 20000. If the product
  // is below 1, the fixed count stays.
  if (ratio > 0) {
    auto r = static_cast<int64_t>(ratio * static_cast<double>(ThinkingContextWindow(ctx)));
    if (r >= 1) out = r;
  }
  int64_t err = CfgInt(ctx, "brain.tool_error_visible_chars", 400);
  if (err < 1) err = 400;
  return {static_cast<int>(std::max<int64_t>(out, 256)), static_cast<int>(std::max<int64_t>(err, 64))};
}

int Brain::PerceptionVisibleLimit(const Context& ctx) {
  if (o_.cfg == nullptr) return 100000;
  int64_t l = CfgInt(ctx, "brain.perception_visible_chars", 100000);
  // Zero means the default here, not "no limit".
  if (l <= 0) l = 100000;
  double ratio = CfgFloat(ctx, "brain.perception_visible_ratio", 0);
  if (ratio > 0) {
    auto r = static_cast<int64_t>(ratio * static_cast<double>(ThinkingContextWindow(ctx)));
    if (r >= 1) l = r;
  }
  return static_cast<int>(std::max<int64_t>(l, 256));
}

tools::ToolResult Brain::CacheToolResultForContext(const Context& ctx, const std::string& tool,
                                                   const tools::ToolResult& result) {
  // The hint tells the model to open the saved file with these tools. Shortening their results too
  // would answer each such read with another hint.
  if (tool == "read_file" || tool == "file_reader" || tool == "terminal") return result;
  auto [out_limit, err_limit] = ToolVisibleLimits(ctx);
  tools::ToolResult copy = result;
  auto save = [&](const std::string& kind, std::string& text, int limit) -> std::string {
    if (static_cast<int64_t>(utf8::RuneCount(utf8::TrimSpace(text))) <= limit) return "";
    if (utf8::TrimSpace(text).empty()) return "";
    std::string file = fmt::format("{}_{}_{}_{}.txt", SafeToolFileComponent(tool), kind,
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       clock_->Now().time_since_epoch())
                                       .count(),
                                   Hash12(tool, kind, text));
    std::string path = SaveText(o_.tool_outputs_dir, file, text);
    if (path.empty()) return "";
    auto total = static_cast<int64_t>(utf8::RuneCount(text));
    std::string hint = Hint(kToolHeader, path, total, text, limit);
    text = std::move(hint);
    RecordCached(copy.data, kind, path, total);
    return path;
  };
  std::string out_path = save("output", copy.output, out_limit);
  std::string err_path = save("error", copy.error, err_limit);
  // RecordCached leaves an existing file_path alone, so when only the error was saved, the field
  // is pointed at the error's file here.
  if (!err_path.empty() && out_path.empty()) copy.data["file_path"] = err_path;
  return copy;
}

nlohmann::json Brain::CachePerceptionPayloadForContext(const Context& ctx,
                                                       const nlohmann::json& payload) {
  if (!payload.is_object() || payload.empty()) return payload;
  int limit = PerceptionVisibleLimit(ctx);
  nlohmann::json copy = payload;
  std::string field;
  // A null field counts as missing, so "text" is used when "content" is null.
  for (const char* k : {"content", "text"}) {
    if (copy.contains(k) && !copy[k].is_null()) {
      field = k;
      break;
    }
  }
  if (field.empty()) return copy;
  const auto& v = copy[field];
  std::string text = v.is_string() ? v.get<std::string>() : gofmt::FormatValue(v);
  std::string trimmed(utf8::TrimSpace(text));
  auto total = static_cast<int64_t>(utf8::RuneCount(trimmed));
  if (total <= limit) return copy;
  std::string other = field == "content" ? "text" : "content";
  std::string path;
  if (!trimmed.empty()) {
    std::string file = fmt::format(
        "perception_content_{}_{}.txt",
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
            .count(),
        Hash12("perception", "content", text));
    path = SaveText(o_.perception_outputs_dir, file, text);
  }
  std::string replacement = path.empty() ? tools::TruncateHeadTail(trimmed, limit, 0.4)
                                         : Hint(kPerceptionHeader, path, total, text, limit);
  copy[field] = replacement;
  // The other field may repeat the long text, so it gets the replacement too. When "text" was
  // chosen, "content" can only be null here, and it is filled only if a file was saved.
  if (copy.contains(other) && (!path.empty() || field == "content")) copy[other] = replacement;
  if (!path.empty()) RecordCached(copy, "content", path, total);
  return copy;
}

}  // namespace mavrel::brain
