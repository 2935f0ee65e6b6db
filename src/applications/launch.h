// How an application instance's process is started: the program and arguments chosen from the
// manifest (a prebuilt executable for the host platform, the command, the binary, or the entry
// point under its runtime), the placeholders filled in, the working directory and the extra
// environment. Pure apart from file-system lookups: thread-safe.
#ifndef MAVREL_APPLICATIONS_LAUNCH_H_
#define MAVREL_APPLICATIONS_LAUNCH_H_

#include <string>
#include <string_view>
#include <vector>

#include "src/applications/manifest.h"
#include "src/applications/runtime_console.h"
#include "src/base/error.h"
#include "src/base/process.h"
#include "src/logging/logging.h"
#include "src/plugins/stderr_log.h"

namespace mavrel::applications {

// "${APP_DIR}", "$APP_DIR", "${INSTANCE}", "${OS}" and "${ARCH}" replaced; nothing else.
std::string ExpandApplicationCommandPart(std::string_view text, std::string_view app_dir,
                                         int instance, std::string_view os,
                                         std::string_view arch);

struct PlatformBinaryChoice {
  std::string path;                   // empty when no listed file exists
  std::vector<std::string> examined;  // every path tried, in order
};

// Tries "<os>-<arch>", "<os>" and "default", in that order; the first that names a regular
// file wins.
PlatformBinaryChoice SelectPlatformBinary(int instance, std::string_view os, std::string_view arch,
                                          const Manifest& m);

// The argument vector: program first.
Result<std::vector<std::string>> BuildApplicationCommandForPlatform(int instance,
                                                                    std::string_view os,
                                                                    std::string_view arch,
                                                                    const Manifest& m);
// The same for the host this runtime runs on.
Result<std::vector<std::string>> BuildApplicationCommand(int instance, const Manifest& m);

// The operating-system and processor names of the host ("linux", "amd64" on x86-64 Linux).
std::string HostOS();
std::string HostArch();

std::string ApplicationWorkdir(const Manifest& m);
// The five MAVREL variables, then the manifest's env entries (a later entry of the same name
// wins when the list follows the base environment).
std::vector<std::string> ApplicationEnv(int instance, std::string_view instance_key,
                                        const Manifest& m);

// The whole environment of an instance's process: the runtime's, less its admin secrets, then
// ApplicationEnv; of several entries of one name only the last is kept.
std::vector<std::string> ApplicationProcessEnv(int instance, std::string_view instance_key,
                                               const Manifest& m);

// The longest standard-error line kept, line end included.
inline constexpr size_t kMaxStderrLine = 1 << 20;

// Reads `pipe` to its end, line by line: each line is added to the console as "stderr" and,
// when a logger is given, logged as "application.stderr" within the bounds of `log_options`
// (the lines beyond them counted in "application.stderr_suppressed"). A line longer than
// kMaxStderrLine is reported once as a "system" entry and the rest of it is read and dropped,
// so that the child never blocks on a full pipe; a read failure is reported and ends the reader.
void LogApplicationPipe(const logging::Logger* log, RuntimeConsole* console,
                        std::string_view application_id, std::string_view instance_key,
                        Pipe* pipe, plugins::StderrLogOptions log_options = {});

}  // namespace mavrel::applications

#endif  // MAVREL_APPLICATIONS_LAUNCH_H_
