// The built-in policy that denies shell command lines which would kill processes in bulk, format
// a disk, shut the machine down or recursively delete system, user or Windows directories. It
// judges the command line of a tool call ("args"."command", else "args"."cmd"); the dispatcher
// registers it under the name "builtin.destructive_command_check".
// Thread-safe: the rule table is compiled once and only read.
#ifndef MAVREL_HOOK_DESTRUCTIVE_POLICY_H_
#define MAVREL_HOOK_DESTRUCTIVE_POLICY_H_

#include <string>

#include "src/base/context.h"
#include "src/hook/hook.h"

namespace mavrel::hook {

// Allows, or denies with the matching rule's reason and the metadata member "command". The
// context is not used.
Decision DestructiveCommandPolicy(const Context& ctx, const Event& event);

// The command line of a tool call event: "args"."command" when it is a text, else "args"."cmd"
// in its text form when present and not null, else "".
std::string CommandFromEvent(const Event& event);

}  // namespace mavrel::hook

#endif  // MAVREL_HOOK_DESTRUCTIVE_POLICY_H_
