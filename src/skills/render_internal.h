// The steps of skill body rendering, exposed for tests.
#ifndef MAVREL_SKILLS_RENDER_INTERNAL_H_
#define MAVREL_SKILLS_RENDER_INTERNAL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace mavrel::skills::internal {

// One command marker of a body: the bytes [begin, end) and the command it names.
struct Marker {
  size_t begin = 0;
  size_t end = 0;
  std::string command;
  bool block = false;
};

// The block markers (```! ... ```) of `body`, leftmost first and without overlaps, then the
// inline markers (!`...`) in the text outside them; the result is sorted by position.
std::vector<Marker> FindMarkers(std::string_view body);

// What placeholders stand for.
struct Placeholders {
  std::string skill_dir;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> variables;
};

// Plain substitution: $ARGUMENTS, ${ARGUMENTS} and ${CLAUDE_SKILL_DIR} in one pass, then $1..$9
// up to the number of arguments, then every variable as ${name} and $name; each step also sees
// what the earlier ones inserted.
std::string ApplySubstitution(std::string_view text, const Placeholders& p);

// Command substitution: the same placeholders in one pass, each value inserted as a
// single-quoted shell word (the arguments of $ARGUMENTS one by one) and never searched again.
std::string SubstituteCommand(std::string_view command, const Placeholders& p);

// `s` as one single-quoted shell word.
std::string ShellQuote(std::string_view s);

// Runs `command_line` through /bin/sh -c in `workdir` (empty: the runtime's) with the scrubbed
// environment in a process group of its own, killed as a group at `timeout`. Returns the trimmed
// standard output, cut at `max_output_bytes` bytes with "...(truncated)" appended. Errors:
// "timeout after <duration>", the start failure, or the exit status ("exit status 3").
Result<std::string> RunShell(const std::string& command_line, const std::string& workdir,
                             std::chrono::nanoseconds timeout, int64_t max_output_bytes);

}  // namespace mavrel::skills::internal

#endif  // MAVREL_SKILLS_RENDER_INTERNAL_H_
