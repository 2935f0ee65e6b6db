/*
 * Builds one record that tells which build is running: version, commit, build time, compiler and
 * platform. Current() collects the values compiled in as macros and hands them to Resolve, which
 * trims the first three, puts placeholder words where one is blank, and lets embedded
 * version-control settings replace only those placeholders. Resolve works on its arguments alone,
 * so it can be called with made-up input, while Current() keeps a single result for the whole
 * process.
 */
#include "src/buildinfo/buildinfo.h"

#include <string_view>

namespace mavrel::buildinfo {

namespace {

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The order of the keys is their priority. A value that is blank after trimming counts as absent,
// so vcs.revision " " followed by git_commit " abc " gives "abc".
std::string FirstSetting(const internal::Embedded& e, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = e.settings.find(k);
    if (it == e.settings.end()) continue;
    std::string v = Trim(it->second);
    if (!v.empty()) return v;
  }
  return "";
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

#ifndef MAVREL_BUILD_VERSION
#define MAVREL_BUILD_VERSION ""
#endif
#ifndef MAVREL_BUILD_COMMIT
#define MAVREL_BUILD_COMMIT ""
#endif
#ifndef MAVREL_BUILD_TIME
#define MAVREL_BUILD_TIME ""
#endif

std::string BuildPlatform() {
  std::string os = "linux";
#if defined(__x86_64__)
  std::string arch = "amd64";
#elif defined(__aarch64__)
  std::string arch = "arm64";
#elif defined(__i386__)
  std::string arch = "386";
#elif defined(__arm__)
  std::string arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  std::string arch = "riscv64";
#else
  std::string arch = "unknown";
#endif
  return os + "/" + arch;
}

// main_version is left empty here, so in Current() the version can only come from the macro or be
// "dev".
std::optional<internal::Embedded> BuildEmbedded() {
#if defined(MAVREL_VCS_REVISION)
  internal::Embedded e;
  e.settings["vcs.revision"] = MAVREL_VCS_REVISION;
#if defined(MAVREL_VCS_TIME)
  e.settings["vcs.time"] = MAVREL_VCS_TIME;
#endif
#if defined(MAVREL_VCS_MODIFIED)
  e.settings["vcs.modified"] = MAVREL_VCS_MODIFIED;
#endif
  return e;
#else
  return std::nullopt;
#endif
}

}  // namespace

namespace internal {

Info Resolve(const Fixed& fixed, const std::optional<Embedded>& embedded) {
  Info info;
  info.version = Trim(fixed.version);
  info.git_commit = Trim(fixed.commit);
  info.build_time = Trim(fixed.build_time);
  info.toolchain_version = fixed.toolchain_version;
  info.platform = fixed.platform;
  if (info.version.empty()) info.version = "dev";
  if (info.git_commit.empty()) info.git_commit = "unknown";
  if (info.build_time.empty()) info.build_time = "unknown";
  if (!embedded) return info;

  std::string main_version = embedded->main_version;
  if (info.version == "dev" && !main_version.empty() && main_version != "(devel)") {
    info.version = main_version;
  }
  // The placeholder doubles as the mark for "not set". A fixed commit is kept at full length,
  // while an embedded revision is cut to its first 12 characters.
  if (info.git_commit == "unknown") {
    std::string rev = FirstSetting(*embedded, {"vcs.revision", "git_commit"});
    if (!rev.empty()) info.git_commit = rev.substr(0, 12);
  }
  if (info.build_time == "unknown") {
    std::string t = FirstSetting(*embedded, {"vcs.time", "build_time"});
    if (!t.empty()) info.build_time = t;
  }
  auto modified = embedded->settings.find("vcs.modified");
  // This runs after the cut, so the suffix is never cut off: a 40-character revision ends up as 12
  // characters plus "-dirty". The comparison is exact, so "TRUE" does not count, and a commit that
  // already ends in the suffix is left alone.
  if (modified != embedded->settings.end() && modified->second == "true" &&
      info.git_commit != "unknown" && !EndsWith(info.git_commit, "-dirty")) {
    info.git_commit += "-dirty";
  }
  return info;
}

}  // namespace internal

const Info& Current() {
  // A function-local static is initialised once even when several threads arrive together, and
  // callers may keep the reference because the object lives until the process exits.
  static const Info info = internal::Resolve(
      internal::Fixed{
          .version = MAVREL_BUILD_VERSION,
          .commit = MAVREL_BUILD_COMMIT,
          .build_time = MAVREL_BUILD_TIME,
#if defined(__clang__)
          .toolchain_version = std::string("clang ") + __clang_version__,
#else
          .toolchain_version = std::string("g++ ") + __VERSION__,
#endif
          .platform = BuildPlatform(),
      },
      BuildEmbedded());
  return info;
}

}  // namespace mavrel::buildinfo
