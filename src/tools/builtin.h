// The built-in and chain tools of the process and their registration. The application's
// "tools" start-up phase makes the registry, gives it the hook dispatcher, calls
// RegisterBuiltinTools and then ApplyDisabledTools with the setting "tools.disabled_tools";
// its "brain" phase calls RegisterChainTools once the brain exists.
//
// Thread safety: the functions only call the registry, which is safe for concurrent use. The
// collaborators in BuiltinToolDeps and the BrainAccessor are not owned and must outlive the
// registry.
#ifndef MAVREL_TOOLS_BUILTIN_H_
#define MAVREL_TOOLS_BUILTIN_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/tools/chain_tools.h"
#include "src/tools/multimodal.h"
#include "src/tools/persona_tool.h"
#include "src/tools/registry.h"
#include "src/tools/terminal_session.h"
#include "src/tools/tool.h"
#include "src/tools/web_args.h"

namespace mavrel::tools {

// The setting of comma-separated names of disabled tools (default empty).
inline constexpr char kDisabledToolsKey[] = "tools.disabled_tools";

// Splits at every ",", trims each piece, drops empty pieces, keeps the order.
std::vector<std::string> SplitConfigCSV(std::string_view text);

// Replaces the registry's disabled set with the names of a "tools.disabled_tools" value.
void ApplyDisabledTools(Registry& registry, std::string_view setting);

// What the built-in tools are built with. Every member may be null; a tool whose collaborator
// is missing is left out.
struct BuiltinToolDeps {
  // The settings the terminal tool starts with (normalised by the tool).
  TerminalSessionConfig terminal;
  // The persona store behind "update_self_persona". Default: none (the tool is left out).
  PersonaStore* persona = nullptr;
  // The model access of "multimodal_analyze". Default: none (the tool answers every call with
  // "llm manager unavailable").
  std::shared_ptr<MultimodalCompleter> multimodal;
  // The settings getter of "fetch" and "search" (read on every call) and of the multimodal
  // purpose (read once here). Default: none (every setting takes its fallback).
  web::SettingsGetter settings;
  // The runtime's private files, which the file tools and "multimodal_analyze" refuse.
  // Default: none.
  std::shared_ptr<const PrivateFiles> private_files;
};

// The built-in tools in registration order: "terminal", "read_file", "file_reader",
// "write_file", "file_writer", "edit_file", "multimodal_analyze", "update_self_persona",
// "fetch", "search" — of these, the ones this build provides. The file readers have a size cap
// of kFileReaderMaxBytes.
std::vector<std::shared_ptr<Tool>> BuiltinTools(const BuiltinToolDeps& deps);
// Registers BuiltinTools in order; the first registration error stops and is returned. The
// terminal tool hides the registry's known secrets as the registry does.
Status RegisterBuiltinTools(Registry& registry, const BuiltinToolDeps& deps);

// The chain tools in registration order: "spawn_chain", "close_chain", "finish_chain",
// "resume_chain", "send_to_chain", "route_perception_to_chain", "inspect_chains",
// "set_idle_mode" and "idle_mode" (a second set_idle_mode under that name), all over `brain`.
std::vector<std::shared_ptr<Tool>> ChainTools(BrainAccessor* brain);
// Registers ChainTools in order; registration errors are ignored.
void RegisterChainTools(Registry& registry, BrainAccessor* brain);

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_BUILTIN_H_
