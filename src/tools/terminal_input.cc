// The terminal tool's actions on running sessions: input and keys, window size, signals.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "src/base/utf8.h"
#include "src/tools/args.h"
#include "src/tools/terminal_session.h"
#include "src/tools/terminal_session_internal.h"

namespace mavrel::tools {

namespace {

using nlohmann::json;

// Trimmed, lowered, "_" and "+" as "-", runs of white space joined by "-".
std::string NormalizeTerminalKey(std::string_view name) {
  // "Page Up" becomes "page-up" and "Ctrl+C" becomes "ctrl-c". The byte swap below cannot damage a
  // multi-byte character, since the bytes of those are all 0x80 or above.
  std::string s = utf8::ToLower(utf8::TrimSpace(name));
  for (char& c : s) {
    if (c == '_' || c == '+') c = '-';
  }
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::DecodeRune(std::string_view(s).substr(i));
    if (utf8::IsSpace(d.rune)) {
      gap = true;
    } else {
      // The dash waits for the next visible character, so a run of spaces gives one dash and
      // trailing space gives none.
      if (gap && !out.empty()) out += '-';
      gap = false;
      out.append(s, i, static_cast<size_t>(d.size));
    }
    i += static_cast<size_t>(d.size);
  }
  return out;
}


}  // namespace

// Looks the normalized name up by exact match. An empty name matches nothing and fails, so
// WriteSession calls this only for a non-blank key.
Result<std::string> TerminalKeySequence(std::string_view key) {
  // Names must be in the form NormalizeTerminalKey returns, lower case with dashes, or they can
  // never match. That form keeps dashes, so "pageup" and "page-up" need an entry each.
  static const std::pair<const char*, const char*> kKeys[] = {
      {"enter", "\n"},           {"return", "\n"},         {"tab", "\t"},
      {"esc", "\x1b"},           {"escape", "\x1b"},       {"backspace", "\x7f"},
      {"del", "\x1b[3~"},        {"delete", "\x1b[3~"},    {"up", "\x1b[A"},
      {"arrow-up", "\x1b[A"},    {"down", "\x1b[B"},       {"arrow-down", "\x1b[B"},
      {"right", "\x1b[C"},       {"arrow-right", "\x1b[C"}, {"left", "\x1b[D"},
      {"arrow-left", "\x1b[D"},  {"home", "\x1b[H"},       {"end", "\x1b[F"},
      {"pageup", "\x1b[5~"},     {"page-up", "\x1b[5~"},   {"pagedown", "\x1b[6~"},
      {"page-down", "\x1b[6~"},  {"ctrl-c", "\x03"},       {"control-c", "\x03"},
      {"int", "\x03"},           {"interrupt", "\x03"},    {"ctrl-d", "\x04"},
      {"control-d", "\x04"},     {"eof", "\x04"},
  };
  const std::string name = NormalizeTerminalKey(key);
  for (const auto& [k, bytes] : kKeys) {
    if (name == k) return std::string(bytes);
  }
  return Fail(fmt::format("unsupported terminal key: {}", utf8::TrimSpace(key)));
}

// Gives the aliases of a signal one canonical name: "SIGTERM" becomes "sigterm" and yields SIGTERM
// with "term". SignalSession branches on the canonical "interrupt", so that string is more than a
// label.
Result<std::pair<int, std::string>> TerminalSignal(std::string_view name) {
  struct Entry {
    const char* name;
    int sig;
    const char* canonical;
  };
  static const Entry kSignals[] = {
      {"int", SIGINT, "interrupt"},    {"interrupt", SIGINT, "interrupt"},
      {"ctrl-c", SIGINT, "interrupt"}, {"control-c", SIGINT, "interrupt"},
      {"term", SIGTERM, "term"},       {"sigterm", SIGTERM, "term"},
      {"terminate", SIGTERM, "term"},  {"kill", SIGKILL, "kill"},
      {"sigkill", SIGKILL, "kill"},    {"hup", SIGHUP, "hup"},
      {"hangup", SIGHUP, "hup"},       {"sighup", SIGHUP, "hup"},
      {"quit", SIGQUIT, "quit"},       {"sigquit", SIGQUIT, "quit"},
  };
  const std::string_view trimmed = utf8::TrimSpace(name);
  // A missing or blank name means interrupt.
  const std::string norm = trimmed.empty() ? "interrupt" : NormalizeTerminalKey(trimmed);
  for (const Entry& e : kSignals) {
    if (norm == e.name) return std::pair<int, std::string>(e.sig, e.canonical);
  }
  return Fail(fmt::format("unsupported signal: {}", trimmed));
}

// Builds the whole payload first, then sends it with one WriteInput call. Input "ls" alone goes
// out as "ls\n", but with key "tab" as "ls\t": a key takes the place of the newline, whatever
// append_newline says.
ToolResult TerminalSessionTool::WriteSession(const Context& ctx, const Args& args) {
  const std::string id = StrArg(args, "session_id");
  std::shared_ptr<Session> s = GetSession(id);
  if (!s) return Failed("session not found: " + id);
  std::string payload = StrArg(args, "input");
  const std::string key(utf8::TrimSpace(StrArg(args, "key")));
  std::string key_name;
  if (!key.empty()) {
    Result<std::string> bytes = TerminalKeySequence(key);
    if (!bytes) return Failed(bytes.error().message());
    payload += *bytes;
    key_name = NormalizeTerminalKey(key);
  } else if (BoolArg(args, "append_newline", true)) {
    payload += "\n";
  }
  {
    // The lock covers the state check and is released before WriteInput, so the session can still
    // end in between; a write that fails is reported through its own status.
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->finished) return Failed("session is not running or stdin is closed");
    if (!s->input_open) return Failed(s->pty ? "session PTY is closed" : "session stdin is closed");
  }
  if (Status st = s->WriteInput(ctx, payload); !st) return Failed(st.error().message());
  // The count includes the added key bytes or newline, so input "ls" reports 3.
  json data = {{"session_id", id},
               {"bytes", static_cast<int64_t>(payload.size())},
               {"pty", s->pty}};
  if (s->pty_requested) data["pty_requested"] = true;
  if (!key_name.empty()) data["key"] = key_name;
  return Succeeded("input sent", std::move(data));
}

// The lock is held from the state checks through the resize to the stored size, so other holders
// of the lock never see rows and cols half updated.
ToolResult TerminalSessionTool::ResizeSession(const Args& args) {
  const std::string id = StrArg(args, "session_id");
  std::shared_ptr<Session> s = GetSession(id);
  if (!s) return Failed("session not found: " + id);
  std::optional<int64_t> rows = TerminalNumArg(args, "rows");
  std::optional<int64_t> cols = TerminalNumArg(args, "cols");
  if (!rows || !cols || *rows <= 0 || *cols <= 0) {
    return Failed("rows and cols are required for resize");
  }
  // Clamped while still 64 bits wide: 70000 becomes 1000, where a plain cast to uint16_t would
  // wrap to 4464.
  const auto r = static_cast<uint16_t>(std::min<int64_t>(*rows, 1000));
  const auto c = static_cast<uint16_t>(std::min<int64_t>(*cols, 1000));
  std::lock_guard<std::mutex> lock(s->mu);
  if (!s->pty || !s->input_open) return Failed("resize requires a running PTY session");
  if (s->finished) return Failed("session is not running");
  if (Status st = s->proc->Resize(r, c); !st) return Failed(st.error().message());
  // Stored after the resize succeeded, so a failure leaves the old size in place.
  s->rows = r;
  s->cols = c;
  return Succeeded(fmt::format("resized session {} to {}x{}", id, c, r),
                   {{"session_id", id}, {"rows", r}, {"cols", c}});
}

// An interrupt for a PTY with open input travels as a byte through WriteInput; other cases send a
// real signal to a process or group, under the lock.
ToolResult TerminalSessionTool::SignalSession(const Context& ctx, const Args& args) {
  const std::string id = StrArg(args, "session_id");
  std::shared_ptr<Session> s = GetSession(id);
  if (!s) return Failed("session not found: " + id);
  Result<std::pair<int, std::string>> sig = TerminalSignal(StrArg(args, "signal"));
  if (!sig) return Failed(sig.error().message());
  const auto& [number, canonical] = *sig;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->finished) return Failed("session is not running");
  }
  if (canonical == "interrupt" && s->pty && s->input_open) {
    // The terminal turns the byte into an interrupt of its foreground job.
    if (Status st = s->WriteInput(ctx, "\x03"); !st) return Failed(st.error().message());
    return Succeeded("interrupt sent",
                     {{"session_id", id}, {"signal", "interrupt"}, {"pty", true}});
  }
  if (!s->proc) return Failed("session process is unavailable");
  Status st = OK();
  {
    // Signalled under the lock: the waiter cannot finish the session, and so let the
    // shell's pid go, in between.
    std::lock_guard<std::mutex> lock(s->mu);
    // Checked again because the lock was released after the first check and the session may have
    // finished since.
    if (s->finished) return Failed("session is not running");
    // Stays -1 without a usable terminal, and tcgetpgrp also returns -1 on failure; both end in
    // the plain Signal call below.
    pid_t foreground = -1;
    if (s->pty && s->input_open && s->proc->pty() != nullptr && s->proc->pty()->fd() >= 0) {
      foreground = ::tcgetpgrp(s->proc->pty()->fd());
    }
    if (!s->pty) {
      st = s->proc->SignalGroup(number);
    } else if (foreground > 0) {
      // A negative pid addresses a whole process group. The guard above matters: 0 would reach the
      // caller's own group, and -1 negated would name process 1.
      if (::kill(-foreground, number) != 0) {
        st = Fail(fmt::format("signal group {}: {}", foreground, std::strerror(errno)));
      }
    } else {
      st = s->proc->Signal(number);
    }
  }
  if (!st) return Failed(st.error().message());
  return Succeeded("signal sent: " + canonical, {{"session_id", id}, {"signal", canonical}});
}

}  // namespace mavrel::tools
