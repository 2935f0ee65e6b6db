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
#include "src/base/error.h"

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

std::string ApplicationWorkdir(const Manifest& m);
// The five MAVREL variables, then the manifest's env entries (a later entry of the same name
// wins when the list follows the base environment).
std::vector<std::string> ApplicationEnv(int instance, std::string_view instance_key,
                                        const Manifest& m);

}  // namespace mavrel::applications

#endif  // MAVREL_APPLICATIONS_LAUNCH_H_
