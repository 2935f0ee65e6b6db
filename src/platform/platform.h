// The per-user data root and the command that runs a command line through a system shell.
// Thread-safe (no state; the data root is read from the environment on every call).
#ifndef MAVREL_PLATFORM_PLATFORM_H_
#define MAVREL_PLATFORM_PLATFORM_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/process.h"

namespace mavrel::platform {

// $HOME when set and not empty; else $TMPDIR when set and not empty; else "/tmp".
std::string UserDir();
// UserDir() joined with ".mavrel": the data root.
std::string MavrelDir();
// MavrelDir() joined with `parts` (empty parts skipped) and cleaned lexically. Creates nothing.
std::string MavrelPath(std::initializer_list<std::string_view> parts = {});

// Joins path elements with "/", skipping empty ones, and cleans the result; "" when all are
// empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// The shortest lexically equivalent path: repeated separators folded, "." dropped, ".." applied
// (a rooted path never goes above "/"). Empty gives ".".
std::string CleanPath(std::string_view path);

// The shell program and its command flag for an operating system ("linux", "windows", ...):
// an empty shell is "/bin/sh" ("cmd.exe" on windows); the flag is "-c", except on windows where
// it follows the shell's base name ("/c" for cmd, "-Command" for PowerShell).
std::pair<std::string, std::string> ShellArgsForOS(std::string_view os, std::string_view shell);
// ShellArgsForOS for the operating system of this build.
std::pair<std::string, std::string> ShellArgs(std::string_view shell);

// A prepared, not yet started child-process command: spawn options whose argv is the shell, its
// command flag and the command text, and, for ShellCommandContext, the context whose end must
// kill the child (the caller waits with Process::WaitFor(*context)). The caller sets working
// directory, environment and streams in `options` and starts it with Process::Spawn.
struct Command {
  SpawnOptions options;
  std::optional<Context> context;
};

// The shell program with two arguments: its command flag and `command`.
Command ShellCommand(std::string_view shell, std::string_view command);
Command ShellCommandContext(const Context& ctx, std::string_view shell, std::string_view command);

}  // namespace mavrel::platform

#endif  // MAVREL_PLATFORM_PLATFORM_H_
