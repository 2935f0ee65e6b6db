/*
 * Turns a manifest into the argument list that starts a plug-in, and prepares a Python plug-in's
 * virtual environment. BuildPluginCommand picks one source for the command, expands placeholders,
 * swaps in the environment's interpreter and makes paths absolute last, because the earlier steps
 * produce paths. EnsurePythonEnvironment is a separate step that creates the environment and runs
 * pip through RunSetupCommand. The environment and its hash stamp on disk are what one run leaves
 * for the next.
 */
#include "src/plugins/command.h"

#include <filesystem>
#include <fstream>

#include "src/base/crypto.h"
#include "src/base/files.h"
#include "src/base/process.h"

namespace mavrel::plugins {

namespace fs = std::filesystem;

namespace {

// Continues after the inserted text, so a replacement that contains `from` is not expanded again.
// `from` must not be empty, as it would match at each position without end.
void ReplaceAll(std::string* s, std::string_view from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s->find(from, pos)) != std::string::npos) {
    s->replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Works on the text of the path: "." and ".." are folded without following links, and the path
// need not exist. A relative path counts from the process's working directory.
std::string Absolute(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  return abs.lexically_normal().string();
}

bool FileExists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A requirements file lists packages, one a line; the install stamp holds one hash.
constexpr size_t kMaxRequirementsFileBytes = 1 << 20;
constexpr size_t kMaxStampBytes = 4096;

}  // namespace

std::vector<std::string> EntryPointCommand(const Manifest& m) {
  std::string entry = m.entry_point;
  if (!entry.starts_with("/") && !m.path.empty()) entry = (fs::path(m.path) / entry).string();
  std::string ext;
  // The dot counts only after the last slash: "/p/v1.2/run" has no extension, "/p/run.py" has
  // ".py" and so runs under the environment's interpreter whatever the runtime.
  size_t slash = entry.rfind('/');
  size_t dot = entry.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = entry.substr(dot);
  if (m.IsPython() || EqualFoldASCII(ext, ".py")) return {m.VenvPython(), entry};
  return {entry};
}

std::vector<std::string> ExpandCommand(std::vector<std::string> parts, const Manifest& m) {
  const std::string venv = m.VenvDir();
  const std::string python = m.VenvPython();
  for (auto& p : parts) {
    ReplaceAll(&p, "${PLUGIN_DIR}", m.path);
    // The unbraced names match as plain text, without a word boundary: with the path "/p",
    // "$PLUGIN_DIRX" becomes "/pX".
    ReplaceAll(&p, "$PLUGIN_DIR", m.path);
    ReplaceAll(&p, "${VENV_DIR}", venv);
    ReplaceAll(&p, "$VENV_DIR", venv);
    ReplaceAll(&p, "${PYTHON}", python);
    ReplaceAll(&p, "$PYTHON", python);
  }
  return parts;
}

std::vector<std::string> ResolveCommandPaths(std::vector<std::string> parts, const Manifest& m) {
  std::string base = FirstNonEmpty({m.workdir, m.path});
  if (base.empty()) return parts;
  const std::string abs_base = Absolute(base);
  for (auto& p : parts) {
    if (p.empty() || p.starts_with("/") || p.find('/') == std::string::npos) continue;
    std::string abs = Absolute(p);
    // A part may be written from the host's working directory or from the base. With base
    // "plugins/echo", "plugins/echo/bin/server" already lies inside and is kept, while
    // "./bin/server" does not and is joined to the base. The added "/" keeps a sibling such as
    // "plugins/echo2" from counting as inside.
    if (abs == abs_base || abs.starts_with(abs_base + "/")) {
      p = abs;
    } else {
      p = Absolute((fs::path(abs_base) / p).string());
    }
  }
  return parts;
}

Result<std::vector<std::string>> BuildPluginCommand(const Manifest& m) {
  std::vector<std::string> parts;
  if (!m.command.empty()) {
    parts = m.command;
  } else if (!m.binary.empty()) {
    parts = {m.binary};
  } else {
    parts = EntryPointCommand(m);
  }
  parts = ExpandCommand(std::move(parts), m);
  // Only the exact word "python" is swapped; "python3" stays as written. This comes before the
  // path step so that a relative interpreter path is made absolute as well.
  if (m.IsPython() && !parts.empty() && parts[0] == "python") parts[0] = m.VenvPython();
  // Checked after expansion, since "${PLUGIN_DIR}" with an empty path leaves nothing to run.
  if (parts.empty() || Trim(parts[0]).empty()) return Fail(Errorf("plugin {} has empty command", m.id));
  return ResolveCommandPaths(std::move(parts), m);
}

std::vector<std::string> PythonBootstrapCommandForGOOS(
    std::string_view goos, const std::function<bool(std::string_view)>& look_path,
    const Manifest& m) {
  std::string py = Trim(m.python);
  if (!py.empty()) return {py};
  if (goos == "windows") {
    if (look_path && look_path("py")) return {"py", "-3"};
    return {"python"};
  }
  return {"python3"};
}

std::string CutSetupOutput(std::string_view text) {
  if (text.size() <= kSetupOutputLimit) return std::string(text);
  return std::string(text.substr(0, kSetupOutputLimit)) + "...";
}

Status RunSetupCommand(const Context& ctx, const logging::Logger* log, std::string_view dir,
                       const std::string& program, const std::vector<std::string>& args) {
  auto [run_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(300));
  SpawnOptions opts;
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.working_dir = Trim(dir).empty() ? "." : std::string(dir);
  opts.stdout_mode = StdioMode::kPipe;
  opts.stderr_mode = StdioMode::kPipe;
  auto res = RunCommand(run_ctx, opts, 1 << 20);
  cancel();
  std::string output;
  Status st = OK();
  if (!res) {
    st = Fail(res.error());
  } else {
    output = res->stdout_data + res->stderr_data;
    // Tested before the exit status so that callers get the deadline error as the cause, not just
    // a failed exit.
    if (res->timed_out) {
      st = Fail(Wrap(kDeadlineExceeded, res->status.String()));
    } else if (!res->status.Success()) {
      st = Fail(Error(res->status.String()));
    }
  }
  if (!st) {
    // The output goes to the log alone; the returned error carries only the status.
    if (log != nullptr) {
      log->Warn("plugins.setup_failed", {{"cmd", program}, {"args", args},
                                          {"output", CutSetupOutput(output)}});
    }
    return st;
  }
  if (!output.empty() && log != nullptr) {
    log->Debug("plugins.setup_output", {{"cmd", program}, {"output", CutSetupOutput(output)}});
  }
  return OK();
}

Status EnsurePythonEnvironment(const Context& ctx, const logging::Logger* log, const Manifest& m) {
  const std::string venv = m.VenvDir();
  const std::string python = m.VenvPython();
  if (!FileExists(python)) {
    std::error_code ec;
    // Only the parent is made here; the venv module creates the folder itself.
    fs::create_directories(fs::path(venv).parent_path(), ec);
    if (ec) return Fail(Error(ec.message()));
    auto boot = PythonBootstrapCommandForGOOS("linux", nullptr, m);
    std::vector<std::string> args(boot.begin() + 1, boot.end());
    args.insert(args.end(), {"-m", "venv", venv});
    if (auto st = RunSetupCommand(ctx, log, m.path, boot[0], args); !st) {
      return Fail(Wrap(st.error(), "create venv"));
    }
  }
  // The installs run again only when what they would install changed, so that a plug-in
  // restarts on a host without network access.
  const std::string req_file = m.RequirementsFile();
  const bool has_file = !req_file.empty() && FileExists(req_file);
  if (m.requirements.empty() && !has_file && !m.install_project) return OK();
  std::string fingerprint = "requirements\n";
  for (const auto& r : m.requirements) fingerprint += r + "\n";
  if (has_file) {
    // The plug-in's folder names this file: only a regular file of a sane size is read.
    Result<RegularFile> listed = ReadRegularFile(ctx, req_file, kMaxRequirementsFileBytes);
    if (!listed) return Fail(Wrap(listed.error(), "read requirements file"));
    fingerprint += "file " + req_file + "\n" + listed->bytes + "\n";
  }
  // Only the project's path is hashed: pip installs it with -e, so edits to its Python sources
  // take effect without another install.
  if (m.install_project) fingerprint += "project " + m.path + "\n";
  const std::string hash = crypto::Sha256Hex(fingerprint);
  const std::string stamp = (fs::path(venv) / kRequirementsStamp).string();
  if (FileExists(stamp)) {
    // A stamp that cannot be read counts as none: the installs run again.
    Result<RegularFile> stamped = ReadRegularFile(ctx, stamp, kMaxStampBytes);
    if (stamped && Trim(stamped->bytes) == hash) return OK();
  }
  // Removed before the first pip call, so a failure part-way leaves no stamp and the next call
  // installs again. It also clears a FIFO of that name, on which the write below would block.
  std::error_code rm_ec;
  fs::remove(stamp, rm_ec);

  if (!m.requirements.empty()) {
    std::vector<std::string> args = {"-m", "pip", "install"};
    args.insert(args.end(), m.requirements.begin(), m.requirements.end());
    if (auto st = RunSetupCommand(ctx, log, m.path, python, args); !st) {
      return Fail(Wrap(st.error(), "install requirements"));
    }
  }
  if (has_file) {
    if (auto st = RunSetupCommand(ctx, log, m.path, python, {"-m", "pip", "install", "-r", req_file});
        !st) {
      return Fail(Wrap(st.error(), "install requirements file"));
    }
  }
  if (m.install_project) {
    if (auto st = RunSetupCommand(ctx, log, m.path, python, {"-m", "pip", "install", "-e", m.path});
        !st) {
      return Fail(Wrap(st.error(), "install plugin project"));
    }
  }
  // Reached only when each install that was needed has succeeded.
  std::ofstream out(stamp, std::ios::trunc);
  out << hash << "\n";
  return OK();
}

}  // namespace mavrel::plugins
