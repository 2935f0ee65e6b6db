// The identity of the running build, as the control API shows it. Thread-safe: Current()
// computes its value once; concurrent first callers wait for it.
#ifndef MAVREL_BUILDINFO_BUILDINFO_H_
#define MAVREL_BUILDINFO_BUILDINFO_H_

#include <map>
#include <optional>
#include <string>

namespace mavrel::buildinfo {

struct Info {
  std::string version;
  std::string git_commit;
  std::string build_time;
  std::string toolchain_version;  // "g++ 12.2.0"
  std::string platform;           // "linux/amd64"
};

// The build identity, computed on the first call.
const Info& Current();

namespace internal {

// The values fixed when the program was built.
struct Fixed {
  std::string version;
  std::string commit;
  std::string build_time;
  std::string toolchain_version;
  std::string platform;
};

// Version-control information embedded by the build: the main module's version and the
// build settings ("vcs.revision", "vcs.time", "vcs.modified", "git_commit", "build_time").
struct Embedded {
  std::string main_version;
  std::map<std::string, std::string> settings;
};

// Fills the fallbacks ("dev", "unknown") and applies the embedded information.
Info Resolve(const Fixed& fixed, const std::optional<Embedded>& embedded);

}  // namespace internal

}  // namespace mavrel::buildinfo

#endif  // MAVREL_BUILDINFO_BUILDINFO_H_
