/*
 * Turns a manifest into what one instance's process needs: an argument vector, a working directory
 * and an environment, and afterwards drains that process's standard error. The argument vector is
 * chosen in one pass and finished in another: the first usable source gives raw parts, then
 * placeholders are expanded and relative paths are tied to the application directory. The
 * environment is a merge in which a later entry replaces an earlier one of the same name. Nothing
 * is remembered between calls, so a file that appears or vanishes changes the next result.
 */
#include "src/applications/launch.h"

#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/platform/platform.h"

namespace mavrel::applications {

namespace fs = std::filesystem;

namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again and the loop ends. `from` must not be empty, since an empty string is found at
// any position.
void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s->find(from, pos)) != std::string::npos; pos += to.size()) {
    s->replace(pos, from.size(), to);
  }
}

std::string Join(std::string_view dir, std::string_view rel) {
  return platform::JoinPath({dir, rel});
}

// The error_code overload turns a failed lookup into "no" instead of an exception. Links are
// followed, so a link to a regular file counts.
bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A relative path is resolved against the current directory of this process; if that fails, the
// input comes back unchanged.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : platform::CleanPath(abs.string());
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ", ";
    out += i;
  }
  return out;
}

}  // namespace

std::string HostOS() { return "linux"; }

// Decided when the runtime is built, not when it runs: a 32-bit x86 build reports "386" even on a
// 64-bit machine.
std::string HostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string ExpandApplicationCommandPart(std::string_view text, std::string_view app_dir,
                                         int instance, std::string_view os,
                                         std::string_view arch) {
  // The replacements run one after another on the same string, so a placeholder inside an inserted
  // value is still seen by the later ones. "$APP_DIR" cannot match inside "${APP_DIR}", because
  // the brace follows the dollar sign.
  std::string out(text);
  ReplaceAll(&out, "${APP_DIR}", app_dir);
  ReplaceAll(&out, "$APP_DIR", app_dir);
  ReplaceAll(&out, "${INSTANCE}", std::to_string(instance));
  ReplaceAll(&out, "${OS}", os);
  ReplaceAll(&out, "${ARCH}", arch);
  return out;
}

PlatformBinaryChoice SelectPlatformBinary(int instance, std::string_view os, std::string_view arch,
                                          const Manifest& m) {
  PlatformBinaryChoice choice;
  // Most specific first: for linux and amd64 the keys are "linux-amd64", "linux" and "default".
  const std::string keys[] = {std::string(os) + "-" + std::string(arch), std::string(os),
                              "default"};
  for (const std::string& key : keys) {
    auto it = m.platform_binaries.find(key);
    // An absent key leaves no trace in `examined`; the caller relies on that to tell "nothing
    // listed for this platform" from "listed but not there".
    if (it == m.platform_binaries.end()) continue;
    std::string path = ExpandApplicationCommandPart(it->second, m.path, instance, os, arch);
    if (!path.starts_with("/")) path = Join(m.path, path);
    path = Absolute(platform::CleanPath(path));
    choice.examined.push_back(path);
    // A directory fails this test and the next key is tried. Only the file type is looked at, not
    // the execute permission.
    if (IsRegularFile(path)) {
      choice.path = path;
      break;
    }
  }
  return choice;
}

Result<std::vector<std::string>> BuildApplicationCommandForPlatform(int instance,
                                                                    std::string_view os,
                                                                    std::string_view arch,
                                                                    const Manifest& m) {
  std::vector<std::string> parts;
  PlatformBinaryChoice binary = SelectPlatformBinary(instance, os, arch, m);
  // An empty path means that no listed binary exists, which is not yet an error: the manifest's
  // other sources are still tried.
  if (!binary.path.empty()) {
    parts = {binary.path};
  } else if (!m.command.empty()) {
    parts = m.command;
  } else if (!m.binary.empty()) {
    parts = {m.binary};
  } else if (!m.entry_point.empty()) {
    std::string runtime = utf8::ToLower(m.runtime);
    if (runtime == "go") {
      parts = {"go", "run", m.entry_point};
    } else if (runtime == "node" || runtime == "javascript" || runtime == "typescript") {
      parts = {"node", m.entry_point};
    } else if (runtime == "python" || runtime == "python3") {
      parts = {"python3", m.entry_point};
    } else {
      // Here the entry point is itself the program, so it is joined now: the loop below leaves a
      // name without a slash alone, and "tool" would stay "tool".
      parts = {m.entry_point.starts_with("/") ? m.entry_point : Join(m.path, m.entry_point)};
    }
  }
  if (parts.empty()) {
    if (m.platform_binaries.empty()) return Fail(Errorf("application {} has no command", m.id));
    // A non-empty list means that a key matched but its file did not qualify, so the message can
    // name the paths.
    if (!binary.examined.empty()) {
      return Fail(Errorf(
          "application {} has no usable prebuilt binary for {}-{} (checked {}) and no fallback "
          "command",
          m.id, os, arch, JoinComma(binary.examined)));
    }
    return Fail(Errorf("application {} has no prebuilt binary for {}-{} and no fallback command",
                       m.id, os, arch));
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    // Expansion comes before the slash test, so "${APP_DIR}/x" is already absolute for an absolute
    // application directory and is not joined twice.
    std::string part = ExpandApplicationCommandPart(parts[i], m.path, instance, os, arch);
    // A slash is what marks a path. "python3" has none and stays as it is; "--config=conf/a.json"
    // has one, but stays unless a file of that joined name exists.
    bool relative_path = !part.starts_with("/") && part.find('/') != std::string::npos;
    if (relative_path) {
      std::string joined = Join(m.path, part);
      // The program is always taken from the application's directory; an argument only when
      // something is there.
      if (i == 0 || Exists(joined)) part = std::move(joined);
    }
    parts[i] = std::move(part);
  }
  return parts;
}

Result<std::vector<std::string>> BuildApplicationCommand(int instance, const Manifest& m) {
  return BuildApplicationCommandForPlatform(instance, HostOS(), HostArch(), m);
}

std::string ApplicationWorkdir(const Manifest& m) {
  // A workdir of blanks counts as unset. Otherwise the value is used untrimmed.
  if (utf8::TrimSpace(m.workdir).empty()) return m.path;
  if (m.workdir.starts_with("/")) return m.workdir;
  return Join(m.path, m.workdir);
}

std::vector<std::string> ApplicationEnv(int instance, std::string_view instance_key,
                                        const Manifest& m) {
  std::vector<std::string> env = {
      "MAVREL_PLUGIN_ID=" + m.id,
      "MAVREL_APPLICATION_ID=" + m.id,
      "MAVREL_APPLICATION_INSTANCE=" + std::to_string(instance),
      "MAVREL_APPLICATION_INSTANCE_ID=" + std::string(instance_key),
      "MAVREL_APPLICATION_DIR=" + m.path,
  };
  // An env value that is not a JSON object, null included, adds nothing.
  if (m.env.is_object()) {
    // Whole numbers print as integers, as everywhere else in the runtime.
    for (const auto& [name, value] : m.env.items()) {
      env.push_back(name + "=" + gofmt::FormatValue(value));
    }
  }
  return env;
}

std::vector<std::string> ApplicationProcessEnv(int instance, std::string_view instance_key,
                                               const Manifest& m) {
  std::vector<std::string> all = ScrubbedEnvironment();
  std::vector<std::string> extra = ApplicationEnv(instance, instance_key, m);
  all.insert(all.end(), extra.begin(), extra.end());
  // The last entry of a name wins: a program reading its environment may take the first one.
  std::map<std::string, size_t, std::less<>> last;
  // The name is the text before the first '=', or the whole entry without one. For A=1, B=2, A=3
  // the map ends as A→2, B→1, and the output is B=2, A=3.
  for (size_t i = 0; i < all.size(); ++i) last[all[i].substr(0, all[i].find('='))] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i) {
    if (last[all[i].substr(0, all[i].find('='))] == i) out.push_back(std::move(all[i]));
  }
  return out;
}

void LogApplicationPipe(const logging::Logger* log, RuntimeConsole* console,
                        std::string_view application_id, std::string_view instance_key,
                        Pipe* pipe, plugins::StderrLogOptions log_options) {
  std::optional<plugins::StderrLog> limited;
  if (log != nullptr) limited.emplace(log->With("instance", instance_key), "application.stderr", log_options);
  std::vector<std::string> batch;  // the lines of one read
  auto emit = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (limited) limited->Line(line);
    batch.push_back(std::move(line));
  };
  auto show = [&] {
    plugins::ShowStderrBatch(batch, [&](std::string text, bool system) {
      if (console == nullptr) return;
      console->Append({.application_id = std::string(application_id),
                       .instance_id = std::string(instance_key),
                       .stream = system ? "system" : "stderr",
                       .content = std::move(text)});
    });
  };
  auto system = [&](std::string text) {
    if (console != nullptr) {
      console->Append({.application_id = std::string(application_id),
                       .instance_id = std::string(instance_key),
                       .stream = "system",
                       .content = std::move(text)});
    }
  };
  std::string line;
  bool discarding = false;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // The limit far exceeds one read, so an overlong line began in an earlier read and the lines
    // before it have already been handed to `show`.
    auto n = pipe->Read(buf.data(), buf.size());
    if (!n) {
      // A line still being collected is not emitted when the read fails.
      system("stderr read error: " + n.error().message());
      return;
    }
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!discarding) {
        // A line may span several reads, so `line` keeps its beginning until the newline arrives.
        line.append(piece);
        // The line and its end must fit in the limit.
        if (line.size() + 1 > kMaxStderrLine) {
          system("stderr read error: line longer than " + std::to_string(kMaxStderrLine) + " bytes");
          line.clear();
          // Stays set across reads until the next newline, so the line is reported once and its
          // remainder is not taken for a new line.
          discarding = true;
        }
      }
      if (nl == std::string_view::npos) break;
      if (!discarding) emit(std::move(line));
      // The string was moved from, so it is cleared to give the next line a known empty start.
      line.clear();
      discarding = false;
      chunk.remove_prefix(nl + 1);
    }
    show();
  }
  if (!line.empty() && !discarding) emit(std::move(line));
  show();
}

}  // namespace mavrel::applications
