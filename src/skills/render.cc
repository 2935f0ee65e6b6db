/*
 * Renders a skill's stored body into final text by running the shell commands marked in it and
 * splicing their output between the stretches of ordinary text. RenderBody locates the markers in
 * the raw body before substituting anything, so neither an argument nor a command's output can
 * introduce a new command. Placeholders inside a command are inserted as quoted shell words, those
 * in the surrounding text as plain characters. A command that fails leaves a bracketed message in
 * the text and rendering goes on. Redaction comes last, over the joined text.
 */
#include <algorithm>
#include <utility>

#include <re2/re2.h>

#include "src/base/context.h"
#include "src/base/gofmt.h"
#include "src/base/process.h"
#include "src/base/redaction.h"
#include "src/base/utf8.h"
#include "src/platform/platform.h"
#include "src/skills/registry.h"
#include "src/skills/render_internal.h"
#include "src/skills/skill_internal.h"

namespace mavrel::skills {

namespace {

// RunShell falls back to these two limits for zero or negative values, so a caller cannot switch a
// limit off by passing 0.
constexpr std::chrono::nanoseconds kDefaultShellTimeout = std::chrono::seconds(10);
constexpr int64_t kDefaultMaxOutputBytes = 8192;
// Bytes read beyond the cap, so that leading white space does not eat into the kept output.
constexpr size_t kCaptureSlack = 64 * 1024;

const RE2& BlockMarker() {
  // The (?s) flag lets the command span lines, and the lazy group stops at the first closing
  // fence. Only white space may follow the opening mark on its line, so a command written on that
  // same line does not match.
  static const RE2 re("(?s)```!\\s*\\n(.*?)```");
  return re;
}

const RE2& InlineMarker() {
  // The command may be empty or run over several lines, but it cannot contain a backtick.
  static const RE2 re("!`([^`]*)`");
  return re;
}

// Every match of `re` in text[from, to), leftmost first, without overlaps.
void FindAll(const RE2& re, std::string_view text, size_t from, size_t to, bool block,
             std::vector<internal::Marker>* out) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = from;
  while (pos <= to) {
    if (!re.Match(input, pos, to, RE2::UNANCHORED, groups, 2)) break;
    internal::Marker m;
    // The groups point into `text` itself, so the difference is an offset in the whole body even
    // when the search began at a later `from`.
    m.begin = static_cast<size_t>(groups[0].data() - text.data());
    m.end = m.begin + groups[0].size();
    std::string_view cmd(groups[1].data(), groups[1].size());
    m.command = std::string(block ? utf8::TrimSpace(cmd) : cmd);
    m.block = block;
    out->push_back(std::move(m));
    // Stepping one byte past an empty match keeps the loop moving. Both current patterns consume
    // at least their delimiters, so this matters only for a pattern that can match nothing.
    pos = out->back().end > out->back().begin ? out->back().end : out->back().end + 1;
  }
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at every position without advancing `pos`, and the loop would
  // not end.
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // `from` is not empty, so any hit moves `pos` past 0; here there was none and `s` stays
  // untouched.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// No arguments give an empty string, not a pair of quotes. Quoting applies to each argument, so
// the two arguments "a b" and "c" become 'a b' 'c' and remain two shell words.
std::string JoinArgs(const std::vector<std::string>& args, bool quoted) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += quoted ? internal::ShellQuote(args[i]) : args[i];
  }
  return out;
}

}  // namespace

namespace internal {

std::vector<Marker> FindMarkers(std::string_view body) {
  std::vector<Marker> blocks;
  FindAll(BlockMarker(), body, 0, body.size(), /*block=*/true, &blocks);
  std::vector<Marker> all = blocks;
  size_t from = 0;
  for (const Marker& b : blocks) {
    // Searching only the gaps between blocks keeps an inline marker written inside a block as part
    // of that block's command.
    FindAll(InlineMarker(), body, from, b.begin, /*block=*/false, &all);
    from = b.end;
  }
  FindAll(InlineMarker(), body, from, body.size(), /*block=*/false, &all);
  // The ranges do not overlap, so no two markers share a `begin` and an unstable sort is enough.
  // RenderBody relies on this order when it copies the gaps.
  std::sort(all.begin(), all.end(),
            [](const Marker& a, const Marker& b) { return a.begin < b.begin; });
  return all;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
    // and the word reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string ApplySubstitution(std::string_view text, const Placeholders& p) {
  const std::string all_args = JoinArgs(p.arguments, /*quoted=*/false);
  std::string s;
  for (size_t i = 0; i < text.size();) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("$ARGUMENTS")) {
      s += all_args;
      i += 10;
    } else if (rest.starts_with("${ARGUMENTS}")) {
      s += all_args;
      i += 12;
    } else if (rest.starts_with("${CLAUDE_SKILL_DIR}")) {
      s += p.skill_dir;
      i += 19;
    } else {
      s += text[i];
      ++i;
    }
  }
  const size_t positional = std::min<size_t>(9, p.arguments.size());
  // Only one digit is read, so with the single argument x, "$10" becomes "x0" and "$3" stays. The
  // rounds build on each other: with arguments "$2" and "b", "$1" ends up as "b".
  for (size_t n = 1; n <= positional; ++n) {
    ReplaceAll(s, std::string("$") + static_cast<char>('0' + n), p.arguments[n - 1]);
  }
  for (const auto& [name, value] : p.variables) {
    // An empty name would make the second pattern a bare "$" and replace every dollar sign left in
    // the text.
    if (name.empty()) continue;
    ReplaceAll(s, "${" + name + "}", value);
    ReplaceAll(s, "$" + name, value);
  }
  return s;
}

std::string SubstituteCommand(std::string_view command, const Placeholders& p) {
  const size_t positional = std::min<size_t>(9, p.arguments.size());
  std::string s;
  for (size_t i = 0; i < command.size();) {
    if (command[i] != '$') {
      s += command[i];
      ++i;
      continue;
    }
    std::string_view rest = command.substr(i);
    if (rest.starts_with("$ARGUMENTS")) {
      s += JoinArgs(p.arguments, /*quoted=*/true);
      i += 10;
      continue;
    }
    if (rest.starts_with("${ARGUMENTS}")) {
      s += JoinArgs(p.arguments, /*quoted=*/true);
      i += 12;
      continue;
    }
    if (rest.starts_with("${CLAUDE_SKILL_DIR}")) {
      s += ShellQuote(p.skill_dir);
      i += 19;
      continue;
    }
    // A number beyond the arguments given falls through, and unless a variable matches, the shell
    // receives it unchanged.
    if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '9' &&
        static_cast<size_t>(rest[1] - '0') <= positional) {
      s += ShellQuote(p.arguments[static_cast<size_t>(rest[1] - '1')]);
      i += 2;
      continue;
    }
    // The longest variable named here, braced or not.
    const std::string* value = nullptr;
    size_t consumed = 0;
    // Taking the longest match makes the result independent of map order: with variables a and ab,
    // "$ab" consumes three bytes and yields the value of ab.
    for (const auto& [name, v] : p.variables) {
      if (name.empty()) continue;
      const std::string braced = "${" + name + "}";
      if (rest.starts_with(braced) && braced.size() > consumed) {
        value = &v;
        consumed = braced.size();
      }
      if (rest.substr(1).starts_with(name) && name.size() + 1 > consumed) {
        value = &v;
        consumed = name.size() + 1;
      }
    }
    if (value != nullptr) {
      s += ShellQuote(*value);
      i += consumed;
      continue;
    }
    // Only the dollar is copied here; the following characters go through the loop as usual, so
    // $HOME reaches the shell intact for it to expand.
    s += '$';
    ++i;
  }
  return s;
}

Result<std::string> RunShell(const std::string& command_line, const std::string& workdir,
                             std::chrono::nanoseconds timeout, int64_t max_output_bytes) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultShellTimeout;
  if (max_output_bytes <= 0) max_output_bytes = kDefaultMaxOutputBytes;
  // A fresh context: the caller's cancellation does not reach the command, only the time-out.
  auto [ctx, cancel] = WithTimeout(Context::Background(),
                                   std::chrono::duration_cast<Context::Duration>(timeout));
  platform::Command cmd = platform::ShellCommandContext(ctx, "", command_line);
  cmd.options.working_dir = workdir;
  cmd.options.stdin_mode = StdioMode::kNull;
  cmd.options.stdout_mode = StdioMode::kPipe;
  // Standard error is dropped, so a failure message carries the exit status but not what the
  // command complained about.
  cmd.options.stderr_mode = StdioMode::kNull;
  cmd.options.new_process_group = true;
  cmd.options.env = ScrubbedEnvironment();
  const size_t cap = static_cast<size_t>(max_output_bytes);
  Result<CommandResult> run = RunCommand(ctx, cmd.options, cap + kCaptureSlack);
  // Must be read before cancel(), after which a finished context would no longer point to the
  // time-out. It is also tested before the exit status, so a killed command reports the time-out.
  const bool timed_out = (run && run->timed_out) || ctx.Done();
  cancel();
  if (timed_out) return Fail("timeout after " + gofmt::FormatDuration(timeout));
  if (!run) return Fail(run.error());
  if (!run->status.Success()) return Fail(run->status.String());
  std::string out(utf8::TrimSpace(run->stdout_data));
  if (out.size() > cap || run->stdout_truncated) {
    // The guard matters because resize() would pad a shorter string with zero bytes. That happens
    // when capture stopped early but trimming left less than the cap.
    if (out.size() > cap) out.resize(cap);
    out += "...(truncated)";
  }
  return out;
}

}  // namespace internal

Result<std::string> Registry::RenderBody(std::string_view name, const RenderArgs& args) const {
  std::shared_ptr<const SkillRecord> rec = Get(name);
  if (rec == nullptr) return Fail(Errorf("skill {} not found", name));

  internal::Placeholders p;
  p.skill_dir = args.skill_dir.empty() ? internal::DirOf(rec->path) : args.skill_dir;
  p.arguments = args.arguments;
  p.variables = args.variables;
  // Uses the directory already resolved above, so overriding only skill_dir also moves where the
  // commands run.
  const std::string workdir = args.workdir.empty() ? p.skill_dir : args.workdir;
  const bool disabled = args.disable_shell_execution && rec->source != kSourceBuiltin &&
                        rec->source != kSourceSelfDeveloped;

  // This view points into the record, which `rec` keeps alive until rendering is done.
  const std::string_view body = rec->raw_body;
  std::vector<internal::Marker> markers = internal::FindMarkers(body);

  // Block commands run first, then inline ones, each group in the order of the body.
  std::vector<std::string> outputs(markers.size());
  for (int pass = 0; pass < 2; ++pass) {
    const bool block = pass == 0;
    for (size_t i = 0; i < markers.size(); ++i) {
      if (markers[i].block != block) continue;
      if (disabled) {
        outputs[i] = "[skill shell injection disabled]";
        continue;
      }
      const std::string line = internal::SubstituteCommand(markers[i].command, p);
      Result<std::string> out =
          internal::RunShell(line, workdir, args.shell_timeout, args.max_output_bytes);
      outputs[i] = out ? std::move(*out)
                       : "[shell command failed: " + gofmt::Quote(line) + " — " +
                             out.error().message() + "]";
    }
  }

  std::string result;
  size_t pos = 0;
  for (size_t i = 0; i < markers.size(); ++i) {
    // Each gap is substituted separately and outputs are appended as they are, so a "$1" printed
    // by a command stays literal.
    result += internal::ApplySubstitution(body.substr(pos, markers[i].begin - pos), p);
    result += outputs[i];
    pos = markers[i].end;
  }
  result += internal::ApplySubstitution(body.substr(pos), p);
  if (options_.secrets != nullptr) return SecretMatcher(options_.secrets()).Redact(result);
  return result;
}

}  // namespace mavrel::skills
