/*
 * Works out paths under the user's data root and prepares shell commands without starting them.
 * MavrelPath builds on UserDir and passes its result through CleanPath, which works on the text
 * alone and never looks at the file system. ShellCommand gets its program and flag from ShellArgs
 * and puts them, with the command text, into argv.
 */
#include "src/platform/platform.h"

#include <cstdlib>

namespace mavrel::platform {

namespace {

// Unset and empty variables both give "", so callers need a single test.
std::string EnvNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string UserDir() {
  std::string home = EnvNonEmpty("HOME");
  if (!home.empty()) return home;
  std::string tmp = EnvNonEmpty("TMPDIR");
  if (!tmp.empty()) return tmp;
  return "/tmp";
}

std::string MavrelDir() { return JoinPath({UserDir(), ".mavrel"}); }

std::string MavrelPath(std::initializer_list<std::string_view> parts) {
  std::string path = MavrelDir();
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    path += '/';
    path += p;
  }
  // Cleaning runs over the whole path, so ".." in one part can cancel a segment of an earlier one:
  // "a/./b" and "../c" end in "a/c".
  return CleanPath(path);
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  return any ? CleanPath(joined) : std::string();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> stack;
  size_t i = 0;
  // The bound is inclusive so that the last segment ends the loop: for "a/b", i goes 0, 2, 4. A
  // trailing slash only yields an empty segment, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // A ".." cancels a named segment but not another "..": "a/../.." pushes a, pops it, then
      // keeps "..". A rooted path drops the surplus instead.
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(seg);
      }
    } else {
      stack.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < stack.size(); ++k) {
    if (k > 0) out += '/';
    out += stack[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::pair<std::string, std::string> ShellArgsForOS(std::string_view os, std::string_view shell) {
  std::string program(shell);
  if (program.empty()) program = os == "windows" ? "cmd.exe" : "/bin/sh";
  if (os != "windows") return {program, "-c"};
  // Only this copy is changed to find the base name; the program is returned as the caller wrote
  // it.
  std::string base = program;
  for (char& c : base) {
    if (c == '\\') c = '/';
  }
  size_t slash = base.rfind('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  base = AsciiLower(base);
  if (base == "cmd" || base == "cmd.exe") return {program, "/c"};
  if (base == "pwsh" || base == "pwsh.exe" || base == "powershell" || base == "powershell.exe") {
    return {program, "-Command"};
  }
  return {program, "-c"};
}

std::pair<std::string, std::string> ShellArgs(std::string_view shell) {
  return ShellArgsForOS("linux", shell);
}

Command ShellCommand(std::string_view shell, std::string_view command) {
  auto [program, flag] = ShellArgs(shell);
  Command cmd;
  // The command text stays one argument, so the shell does all the splitting and expansion.
  cmd.options.argv = {program, flag, std::string(command)};
  return cmd;
}

Command ShellCommandContext(const Context& ctx, std::string_view shell, std::string_view command) {
  Command cmd = ShellCommand(shell, command);
  cmd.context = ctx;
  return cmd;
}

}  // namespace mavrel::platform
