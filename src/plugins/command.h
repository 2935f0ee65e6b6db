// The command line of a managed plug-in process and the preparation of a Python plug-in's
// virtual environment. Runs on the caller's thread; shares nothing but the file system.
#ifndef MAVREL_PLUGINS_COMMAND_H_
#define MAVREL_PLUGINS_COMMAND_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/logging/logging.h"
#include "src/plugins/manifest.h"

namespace mavrel::plugins {

// The stamp in the virtual environment that records the hash of the installed requirements.
inline constexpr std::string_view kRequirementsStamp = ".mavrel-requirements.sha256";
inline constexpr size_t kSetupOutputLimit = 2000;

std::vector<std::string> EntryPointCommand(const Manifest& m);
std::vector<std::string> ExpandCommand(std::vector<std::string> parts, const Manifest& m);
std::vector<std::string> ResolveCommandPaths(std::vector<std::string> parts, const Manifest& m);
// Program first, then arguments.
Result<std::vector<std::string>> BuildPluginCommand(const Manifest& m);

// The interpreter that creates the environment.
std::vector<std::string> PythonBootstrapCommandForGOOS(
    std::string_view goos, const std::function<bool(std::string_view)>& look_path,
    const Manifest& m);

// Runs a setup step in `dir` (or ".") for at most 300 s, output captured together.
Status RunSetupCommand(const Context& ctx, const logging::Logger* log, std::string_view dir,
                       const std::string& program, const std::vector<std::string>& args);

// Creates the environment when it is missing and installs the requirements when they changed
// since the last successful install (a hash stamp inside the environment).
Status EnsurePythonEnvironment(const Context& ctx, const logging::Logger* log, const Manifest& m);

// The text cut after `limit` bytes and followed by "..." when longer.
std::string CutSetupOutput(std::string_view text);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_COMMAND_H_
