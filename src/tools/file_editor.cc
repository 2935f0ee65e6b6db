/*
 * Replaces pieces of text in an existing file and puts the result in place in one step. Execute
 * turns the arguments into edit requests, reads the file once, compares it with the hash or mtime
 * the caller may supply, and locates every request in that same unchanged content. The matches are
 * checked for overlap and then applied from the end of the text to its beginning. Nothing is
 * written before all requests have passed, so a refused one leaves the file untouched. The new
 * text goes to a temporary file beside the target, which is then renamed over it.
 */
#include "src/tools/file_editor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "src/base/crypto.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/tools/args.h"
#include "src/tools/edit_match.h"
#include "src/tools/file_tools.h"

namespace mavrel::tools {

namespace {

using nlohmann::json;

struct EditRequest {
  std::string old_text;
  std::string new_text;
  // For line_num and occurrence, 0 means not given; LocateEdit acts on them only from 1 upwards.
  int64_t line_num = 0;
  int64_t occurrence = 0;
  bool replace_all = false;
  bool has_replace = false;
  int64_t expected_replacements = 0;
  // Tells an absent count, which is not checked, from an explicit 0, which Execute refuses.
  bool has_expected = false;
};

// One replacement at a fixed place. start and end are byte offsets into the content as it was
// read, with end exclusive, and the lines refer to that content too. index is the position of the
// request, so the matches of one replace_all share it.
struct EditMatch {
  int index = 0;
  int64_t start = 0, end = 0;
  int64_t start_line = 0, end_line = 0;
  std::string new_text;
  std::string before_prev, after_prev;
};

// The limit is in bytes: a text of 80 is returned whole, one of 81 is cut and gets three dots.
std::string Preview(std::string_view s) {
  if (s.size() <= 80) return std::string(s);
  return utf8::CutBytes(s, 80) + "...";
}

// Serves both the top-level arguments and the elements of edits, so both forms accept the same
// fields. It checks nothing itself; Execute refuses bad combinations, where it can name the index
// of the request.
EditRequest RequestFrom(const json& obj) {
  EditRequest r;
  r.old_text = StrArg(obj, "old_text");
  r.new_text = StrArg(obj, "new_text");
  r.line_num = OptionalIntArg(obj, "line_number").value_or(0);
  r.occurrence = OptionalIntArg(obj, "occurrence").value_or(0);
  if (obj.is_object() && obj.contains("replace_all")) {
    r.has_replace = true;
    r.replace_all = BoolArg(obj, "replace_all", false);
  }
  // Only an integer counts; a whole-number double is how an integer arrives from JSON too.
  if (obj.is_object()) {
    // A count given as a string or null is skipped here and leaves has_expected false, so no count
    // is enforced.
    if (auto it = obj.find("expected_replacements"); it != obj.end() && it->is_number()) {
      const double v = it->get<double>();
      // Only a double within int64's range converts; a larger one is no count of replacements
      // and reads as "too many" so that the request is refused instead of misread.
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      // Integers are taken directly, because a double can't hold every value above 2^53. An
      // unsigned value beyond INT64_MAX is clamped, since converting it would turn it negative.
      if (it->is_number_integer()) {
        r.has_expected = true;
        r.expected_replacements =
            it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                ? INT64_MAX
                : it->get<int64_t>();
      } else if (std::isfinite(v) && v == std::trunc(v)) {
        r.has_expected = true;
        // Converting a double outside int64's range is undefined, hence the clamping before the
        // cast. 1e30 becomes INT64_MAX and later fails as a mismatch; -1e30 becomes INT64_MIN and
        // fails as not positive. Exactly -2^63 still fits and is converted.
        r.expected_replacements = v >= kLimit ? INT64_MAX : v < -kLimit ? INT64_MIN : static_cast<int64_t>(v);
      }
    }
  }
  return r;
}

// A non-null edits takes precedence, and the top-level old_text and new_text are then not looked
// at. A null edits counts as absent. One element that isn't an object rejects the whole call.
Result<std::vector<EditRequest>> ParseEditRequests(const Args& args) {
  std::vector<EditRequest> out;
  if (args.is_object()) {
    if (auto it = args.find("edits"); it != args.end() && !it->is_null()) {
      if (!it->is_array()) return Fail("edits must be an array of objects");
      if (it->empty()) return Fail("edits array is empty");
      for (size_t i = 0; i < it->size(); ++i) {
        const json& e = (*it)[i];
        if (!e.is_object()) {
          return Fail(fmt::format("edits[{}]: must be an object with old_text/new_text", i));
        }
        out.push_back(RequestFrom(e));
      }
      return out;
    }
  }
  if (StrArg(args, "old_text").empty()) return Fail("old_text (or edits) is required");
  out.push_back(RequestFrom(args));
  return out;
}

// Brings the accepted spellings to bare lower-case hex: " SHA256: AB12 " becomes "ab12". Lowering
// comes before the prefix test so that the prefix may be in any case, and the second trim removes
// spaces after the colon.
std::string NormalizeContentHash(std::string_view h) {
  std::string s = utf8::ToLower(utf8::TrimSpace(h));
  if (s.starts_with("sha256:")) s = utf8::ToLower(utf8::TrimSpace(std::string_view(s).substr(7)));
  return s;
}

// For messages only; the data of a hash mismatch carries both hashes in full.
std::string ShortHash(std::string_view h) {
  if (h.size() <= 12) return std::string(h);
  return std::string(h.substr(0, 12)) + "…";
}

std::chrono::system_clock::time_point MTimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// RFC 3339 with "T" or a single space between date and time.
Result<std::chrono::system_clock::time_point> ParseExpectedMTime(std::string_view text) {
  std::string s(text);
  // Position 10 is the one right after a ten-character date such as 2024-05-01. The length test
  // keeps shorter input from being indexed there; such input goes on unchanged to the parser,
  // which reports it.
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  return gofmt::ParseRFC3339(s);
}

// Locates one request; the chosen matches are appended to `out`.
std::optional<std::string> LocateEdit(std::string_view content, const EditRequest& req, int i,
                                      std::vector<EditMatch>* out) {
  const EditSpans found = FindEditSpans(content, req.old_text);
  if (found.spans.empty()) {
    return fmt::format("edits[{}]: old_text not found{}", i,
                       DiagnoseNotFound(content, req.old_text));
  }
  const std::vector<TextSpan>& spans = found.spans;
  std::vector<TextSpan> chosen;
  // The selectors are tried in a fixed order: replace_all, then occurrence, then line_number.
  // Without any of them the text has to be unique.
  if (req.replace_all) {
    chosen = spans;
  } else if (req.occurrence >= 1) {
    if (req.occurrence > static_cast<int64_t>(spans.size())) {
      return fmt::format("edits[{}]: occurrence {} out of range ({} match(es) at lines {})", i,
                         req.occurrence, spans.size(), FormatSpanLines(content, spans));
    }
    // occurrence counts from 1, so 1 takes spans[0]; the range was checked just above.
    chosen.push_back(spans[req.occurrence - 1]);
  } else if (req.line_num >= 1) {
    // -1 means that no match has been measured yet.
    int64_t best = -1;
    size_t best_at = 0;
    bool tie = false;
    for (size_t k = 0; k < spans.size(); ++k) {
      const int64_t d = std::abs(OffsetToLine(content, spans[k].start) - req.line_num);
      if (best < 0 || d < best) {
        best = d;
        best_at = k;
        // A closer match cancels a tie between farther ones; only a tie at the smallest distance
        // matters.
        tie = false;
      } else if (d == best) {
        tie = true;
      }
    }
    if (tie) {
      return fmt::format(
          "edits[{}]: old_text matches {} times near line {} (ambiguous; matches at lines {}; "
          "provide occurrence)",
          i, spans.size(), req.line_num, FormatSpanLines(content, spans));
    }
    chosen.push_back(spans[best_at]);
  } else {
    if (spans.size() > 1) {
      return fmt::format(
          "edits[{}]: old_text matches {} times (must be unique; matches at lines {}; provide "
          "line_number, occurrence, or replace_all)",
          i, spans.size(), FormatSpanLines(content, spans));
    }
    chosen.push_back(spans[0]);
  }
  std::vector<int64_t> starts;
  for (const TextSpan& s : chosen) {
    EditMatch m;
    m.index = i;
    m.start = s.start;
    m.end = s.end;
    const std::string_view matched = content.substr(s.start, s.end - s.start);
    // When the text was found only by a looser comparison, the file's own wording differs from
    // old_text, so the replacement is adapted with the matched text at hand instead of being
    // inserted as given.
    m.new_text = found.kind == "exact" ? req.new_text
                                       : AdaptReplacement(matched, req.old_text, req.new_text);
    m.start_line = OffsetToLine(content, s.start);
    // Uses the last matched byte rather than the offset behind it: for a match that ends in a
    // newline, that offset already belongs to the next line.
    m.end_line = OffsetToLine(content, s.end - 1);
    m.before_prev = Preview(matched);
    m.after_prev = Preview(m.new_text);
    starts.push_back(s.start);
    out->push_back(std::move(m));
  }
  // Compares the matches chosen, not all those found. With occurrence or line_number one is
  // chosen, so an expected count of 2 fails here. The matches are already in out by now, so a
  // caller that gets an error has to discard them, as Execute does by returning.
  if (req.has_expected && static_cast<int64_t>(chosen.size()) != req.expected_replacements) {
    return fmt::format("edits[{}]: expected {} replacement(s) but found {} (matches at lines {})",
                       i, req.expected_replacements, chosen.size(),
                       FormatMatchLines(content, starts));
  }
  return std::nullopt;
}

}  // namespace

// Readers that open the path see either the old content or the new, never a half-written file. On
// a failure up to and including the rename, the temporary file is removed and the target keeps its
// content.
Status WriteFileAtomicPreserveMode(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path; the temporary file then goes into the current directory.
  if (dir.empty()) dir = ".";
  // It has to be in the target's own directory, because rename can't move a file to another file
  // system. mkostemp replaces the X characters in place, so tmpl holds the real name afterwards.
  std::string tmpl = dir + "/.mavrel-edit-XXXXXX";
  // mkstemp creates the file exclusively with mode 0600.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(FileErrorText("create temp in", dir, errno));
  // Keeps the permission bits only; the file type and the setuid, setgid and sticky bits are
  // dropped.
  const mode_t perm = mode & 0777;
  // The error number is passed in by value because close and unlink may change errno before the
  // message is built.
  auto fail = [&](std::string_view op, int err) -> Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(FileErrorText(op, tmpl, err));
  };
  // write may take fewer bytes than asked, so the loop continues from what has been done. Empty
  // data skips it and gives an empty file.
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // The temporary file starts as 0600, so without this step an edited 0644 file would become
  // unreadable for other users.
  if (::fchmod(fd, perm) != 0) return fail("chmod", errno);
  // The data has to reach the disk before the rename does; otherwise a crash could leave the
  // target name pointing at incomplete content.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Doesn't go through fail, which would close the same descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(FileErrorText("close", tmpl, err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(FileErrorText("rename", path, err));
  }
  (void)::chmod(path.c_str(), perm);
  return OK();
}

ToolDefinition FileEditorTool::Definition() const {
  ToolParameter edits = Param(
      "edits", "array",
      "批量编辑数组，每个元素含 old_text 和 new_text，可选 line_number / occurrence / replace_all "
      "/ expected_replacements。与单独的 old_text/new_text "
      "互斥。批量编辑基于原始文件预检全部匹配后再一次性应用，避免半成功与行号漂移。");
  edits.items = nlohmann::json{
      {"type", "object"},
      {"properties",
       {{"old_text", {{"type", "string"}}},
        {"new_text", {{"type", "string"}}},
        {"line_number",
         {{"type", "integer"}, {"description", "可选：1-based 行号，用于在重复文本中精确定位最近匹配。"}}},
        {"occurrence", {{"type", "integer"}, {"description", "可选：1-based 第几次匹配。"}}},
        {"replace_all", {{"type", "boolean"}, {"description", "可选：替换全部匹配。"}}},
        {"expected_replacements",
         {{"type", "integer"}, {"description", "可选：期望替换次数；与实际匹配数不一致时失败。"}}}}},
      {"required", {"old_text", "new_text"}}};
  // path alone is marked required. Either old_text or edits must be present as well, a choice left
  // to ParseEditRequests. The parameter names have to match the keys that RequestFrom and Execute
  // read.
  return ToolDefinition{
      .name = "edit_file",
      .description =
          "通过搜索替换来编辑已有文件的局部内容。提供要替换的原文（old_text）和替换后的新文本（"
          "new_text），系统会在文件中定位原文并精确替换。使用技巧：old_text 优先精确匹配；若仅有 "
          "CRLF/缩进/空白行差异且唯一命中，会安全柔性匹配；建议先用 read_file 查看；new_text "
          "为空可删除；一次调用支持多个替换（通过 edits 数组）；可用 line_number 或 occurrence "
          "精确定位重复文本；replace_all=true 可替换全部匹配；expected_replacements "
          "可校验实际替换次数；expected_hash / expected_mtime "
          "可校验文件未变（防陈旧上下文）；创建新文件用 write_file。",
      .parameters =
          {Param("path", "string", "要编辑的文件路径", true),
           Param("old_text", "string",
                 "要替换的原文片段，必须与文件内容精确匹配（含缩进）。当使用 edits 参数时可省略。"),
           Param("new_text", "string",
                 "替换后的新文本。设为空字符串可删除 old_text 对应的内容。当使用 edits "
                 "参数时可省略。"),
           Param("line_number", "integer",
                 "可选：1-based 行号锚点。当 old_text 出现多次时，选择距该行最近的匹配；也可用在 "
                 "edits 数组元素中。"),
           Param("occurrence", "integer",
                 "可选：1-based 第几次匹配（全文从前往后计数）。优先于 line_number。"),
           Param("replace_all", "boolean",
                 "可选：为 true 时替换全部匹配。与 line_number/occurrence 互斥。也可用在 edits "
                 "数组元素中。"),
           Param("expected_replacements", "integer",
                 "可选：期望的替换次数。若实际匹配数不等于该值则失败（可用于 replace_all "
                 "安全校验）。也可用在 edits 数组元素中。"),
           Param("expected_hash", "string",
                 "可选：编辑前文件内容的 sha256 hex（可带 sha256: "
                 "前缀）。与当前文件不一致时拒绝写入，用于防止基于陈旧上下文的覆盖。成功编辑后 "
                 "Data 会返回 before_hash/after_hash。"),
           Param("expected_mtime", "string",
                 "可选：编辑前文件 mtime（RFC3339/RFC3339Nano，可来自 read_file "
                 "Data.mtime）。与当前文件不一致时拒绝写入；成功后 Data 返回 "
                 "before_mtime/after_mtime。"),
           edits},
      .parallel_group = std::nullopt,
      .internal = false,
      .source = kSourceInProcess,
      .cleanup_supported = false};
}

// Each failure is returned as a failed result with a message; the order of the checks decides
// which message a call with several problems gets.
Tool::Outcome FileEditorTool::Execute(const Context& ctx, const Args& args,
                                      const ToolContext& tc) {
  const std::string given = StrArg(args, "path");
  if (given.empty()) return {.result = Failed("path is required")};
  const std::string path = ResolveWorkdir(given, tc);
  // The path is checked before the file is touched, and again after reading with the stat data of
  // the file that was actually read. A null private_ skips both checks.
  if (private_ != nullptr) {
    if (std::optional<std::string> refused = private_->Refusal(path)) {
      return {.result = Failed(std::move(*refused))};
    }
  }

  Result<std::vector<EditRequest>> reqs = ParseEditRequests(args);
  if (!reqs) return {.result = Failed(reqs.error().message())};

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {.result = Failed(FileErrorText("stat", path, errno))};
  if (S_ISDIR(st.st_mode)) return {.result = Failed("path is a directory: " + path)};
  Result<RegularFile> read = ReadFileBytes(ctx, path, kFileEditMaxBytes);
  if (!read) return {.result = Failed(read.error().message())};
  const std::string& content = read->bytes;
  // From here on mode, mtime and size belong to the bytes that were read, not to the earlier stat
  // of the path, which may have seen a different file.
  st = read->st;
  if (private_ != nullptr) {
    if (std::optional<std::string> refused = private_->Refusal(path, &st)) {
      return {.result = Failed(std::move(*refused))};
    }
  }
  const std::string before_hash = ContentSHA256Hex(content);
  const std::string before_mtime = ModTimeText(st);

  // An absent hash normalizes to an empty string, which turns the check off. On a mismatch the
  // data includes the actual hash and mtime.
  if (const std::string expected = NormalizeContentHash(StrArg(args, "expected_hash"));
      !expected.empty() && expected != before_hash) {
    return {.result = FailedWith(
                fmt::format("content hash mismatch: expected {}, actual {} (file changed since "
                            "last read; re-read before editing)",
                            ShortHash(expected), ShortHash(before_hash)),
                {{"path", path},
                 {"expected_hash", expected},
                 {"actual_hash", before_hash},
                 {"mtime", before_mtime},
                 {"size", static_cast<int64_t>(st.st_size)}})};
  }
  if (const std::string expected(utf8::TrimSpace(StrArg(args, "expected_mtime")));
      !expected.empty()) {
    Result<std::chrono::system_clock::time_point> t = ParseExpectedMTime(expected);
    if (!t) {
      return {.result = Failed(fmt::format(
                  "invalid expected_mtime {}: {} (use RFC3339 / RFC3339Nano from read_file)",
                  gofmt::Quote(expected), t.error().message()))};
    }
    // The comparison is exact, with no rounding: an expected time in whole seconds doesn't match a
    // file whose mtime has a fraction, such as 5.25 s against 5 s.
    if (*t != MTimeOf(st)) {
      const std::string shown = gofmt::FormatRFC3339Nano(*t, true);
      return {.result = FailedWith(
                  fmt::format("mtime mismatch: expected {}, actual {} (file changed since last "
                              "read; re-read before editing)",
                              shown, before_mtime),
                  {{"path", path},
                   {"expected_mtime", shown},
                   {"actual_mtime", before_mtime},
                   {"actual_hash", before_hash},
                   {"size", static_cast<int64_t>(st.st_size)}})};
    }
  }

  std::vector<EditMatch> matches;
  for (size_t i = 0; i < reqs->size(); ++i) {
    const EditRequest& req = (*reqs)[i];
    // Reached only by elements of edits, since ParseEditRequests has already refused an empty
    // top-level old_text.
    if (req.old_text.empty()) {
      return {.result = Failed(fmt::format("edits[{}]: old_text is empty", i))};
    }
    if (req.replace_all && (req.line_num >= 1 || req.occurrence >= 1)) {
      return {.result = Failed(fmt::format(
                  "edits[{}]: replace_all cannot be combined with line_number or occurrence", i))};
    }
    if (req.has_expected) {
      if (req.expected_replacements < 1) {
        return {.result = Failed(
                    fmt::format("edits[{}]: expected_replacements must be a positive integer", i))};
      }
      // Without a selector LocateEdit accepts exactly one match, so a count above 1 could never be
      // met; this message tells the caller what to add.
      if (req.expected_replacements > 1 && !req.replace_all && req.occurrence == 0 &&
          req.line_num == 0) {
        return {.result = Failed(fmt::format(
                    "edits[{}]: expected_replacements={} requires replace_all=true (or "
                    "occurrence/line_number for a single match)",
                    i, req.expected_replacements))};
      }
    }
    // Every request is searched for in the original content, so an edit can't match text that
    // another edit of the same call inserts, and line numbers don't shift between edits.
    if (std::optional<std::string> err = LocateEdit(content, req, static_cast<int>(i), &matches)) {
      return {.result = Failed(std::move(*err))};
    }
  }

  // Holds pointers into matches, which must not grow from here on.
  std::vector<EditMatch*> order;
  for (EditMatch& m : matches) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(), [](const EditMatch* a, const EditMatch* b) {
    return a->start != b->start ? a->start < b->start : a->end < b->end;
  });
  // After sorting by start, any overlap also shows up between two neighbours, so comparing
  // adjacent pairs is enough. The ends are exclusive: [0,5) and [5,8) may touch, while [0,5) and
  // [4,8) are refused.
  for (size_t k = 1; k < order.size(); ++k) {
    const EditMatch& prev = *order[k - 1];
    const EditMatch& cur = *order[k];
    if (cur.start < prev.end) {
      return {.result = Failed(fmt::format(
                  "edits[{}] and edits[{}] overlap (spans [{},{}) and [{},{}))", prev.index,
                  cur.index, prev.start, prev.end, cur.start, cur.end))};
    }
  }

  // Working from the back keeps the remaining offsets valid, since a replacement shifts only what
  // follows it. With spans at 2 and 10, changing the one at 10 first leaves the one at 2 where it
  // was.
  std::stable_sort(order.begin(), order.end(), [](const EditMatch* a, const EditMatch* b) {
    return a->start != b->start ? a->start > b->start : a->index > b->index;
  });
  struct Agg {
    int64_t start_line, end_line, replacements;
    std::string before, after;
  };
  // Keyed by request index, so the reports come out in the caller's order although the edits are
  // applied back to front.
  std::map<int, Agg> aggs;
  std::string updated = content;
  for (const EditMatch* m : order) {
    updated.replace(static_cast<size_t>(m->start), static_cast<size_t>(m->end - m->start),
                    m->new_text);
    // Only the first match seen for an index fills the entry, and that is the last one in the
    // file, so a replace_all reports the before and after texts of its last match. The count
    // starts at 0 because the line below also counts this match.
    auto [it, fresh] = aggs.try_emplace(
        m->index, Agg{m->start_line, m->end_line, 0, m->before_prev, m->after_prev});
    it->second.replacements++;
    it->second.start_line = std::min(it->second.start_line, m->start_line);
    it->second.end_line = std::max(it->second.end_line, m->end_line);
  }
  json reports = json::array();
  for (const auto& [index, a] : aggs) {
    reports.push_back({{"index", index},
                       {"start_line", a.start_line},
                       {"end_line", a.end_line},
                       {"replacements", a.replacements},
                       {"before", a.before},
                       {"after", a.after}});
  }

  if (Status w = WriteFileAtomicPreserveMode(path, updated, st.st_mode); !w) {
    return {.result = Failed(w.error().message())};
  }
  // The edit is already in place at this point, so a failing stat doesn't fail the call; the
  // earlier mtime is reported instead.
  std::string after_mtime = before_mtime;
  if (struct stat now {}; ::stat(path.c_str(), &now) == 0) after_mtime = ModTimeText(now);
  // edits_applied counts requests and replacements counts matches, so one replace_all with three
  // hits gives 1 and 3. after_hash is computed from the text in memory, and a caller can pass it
  // as expected_hash with the next edit.
  json data = {{"path", path},
               {"edits_applied", static_cast<int64_t>(reqs->size())},
               {"replacements", static_cast<int64_t>(matches.size())},
               {"edits", std::move(reports)},
               {"before_hash", before_hash},
               {"after_hash", ContentSHA256Hex(updated)},
               {"before_mtime", before_mtime},
               {"after_mtime", after_mtime}};
  return {.result = Succeeded(fmt::format("applied {} edit(s) ({} replacement(s)) to {}",
                                          reqs->size(), matches.size(), path),
                              std::move(data))};
}

}  // namespace mavrel::tools
