// Process entry. "mavrel plugin validate <path>" checks a plug-in manifest and exits; any other
// command line runs the runtime until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sdk/pluginsdk/manifest.h"
#include "src/base/allocator.h"
#include "src/base/child_record.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/gofmt.h"
#include "src/config/bootstrap.h"
#include "src/logging/logging.h"
#include "src/platform/platform.h"
#include "src/app/application.h"
#include "src/plugins/feishu/plugin.h"
#include "src/plugins/httpapi/plugin.h"
#include "src/plugins/mavrelim/plugin.h"
#include "src/plugins/tailscale/plugin.h"
#include "src/plugins/telegrambot/plugin.h"
#include "src/plugins/wechat/plugin.h"

namespace mavrel {
namespace {

constexpr std::string_view kPluginUsage =
    "usage: mavrel plugin validate <plugin-dir|manifest.json>\n";
constexpr std::string_view kDefaultConfig = "config/config.yaml";

void Print(FILE* f, std::string_view text) {
  fwrite(text.data(), 1, text.size(), f);
  fflush(f);
}

// "mavrel plugin ...": validates one manifest. Exit 0 valid, 1 invalid, 2 usage error.
int RunPluginCommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    Print(stderr, kPluginUsage);
    return 2;
  }
  if (args[0] != "validate") {
    Print(stderr, fmt::format("unknown plugin command {}\n", gofmt::Quote(args[0])));
    Print(stderr, kPluginUsage);
    return 2;
  }
  if (args.size() != 2) {
    Print(stderr, kPluginUsage);
    return 2;
  }
  std::string path = args[1];
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    path = platform::JoinPath({path, "manifest.json"});
  }
  std::vector<Error> errs = pluginsdk::ValidateManifestFile(path);
  if (errs.empty()) {
    Print(stdout, fmt::format("{} is valid\n", path));
    return 0;
  }
  std::string out = fmt::format("{} is invalid:\n", path);
  for (const Error& e : errs) out += fmt::format("  - {}\n", e.message());
  Print(stderr, out);
  return 1;
}

struct Options {
  std::string config{kDefaultConfig};
};

void PrintUsage(std::string_view program) {
  Print(
      stderr,
      fmt::format("Usage of {}:\n  -config string\n    \tpath to bootstrap config YAML "
                  "(default {})\n\n"
                  "A PostgreSQL database that cannot be reached at start is waited for, the pause\n"
                  "doubling from 1 s to 30 s, up to database_wait_seconds of the bootstrap file\n"
                  "(default 300; 0 does not wait); then the runtime exits with status 1.\n",
                  program, gofmt::Quote(kDefaultConfig)));
}

enum class ParseResult { kOK, kHelp, kError };

// Single-dash option parsing: "-config x", "-config=x", "--config x"; "-h" and "-help" ask for
// the summary; parsing stops at the first argument that is not an option, or after "--".
ParseResult ParseOptions(std::string_view program, const std::vector<std::string>& args,
                         Options* opts) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      Print(stderr, fmt::format("bad flag syntax: {}\n", s));
      PrintUsage(program);
      return ParseResult::kError;
    }
    ++i;
    bool has_value = false;
    std::string value;
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name != "config") {
      if (name == "h" || name == "help") {
        PrintUsage(program);
        return ParseResult::kHelp;
      }
      Print(stderr, fmt::format("flag provided but not defined: -{}\n", name));
      PrintUsage(program);
      return ParseResult::kError;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) {
      Print(stderr, fmt::format("flag needs an argument: -{}\n", name));
      PrintUsage(program);
      return ParseResult::kError;
    }
    opts->config = value;
  }
  return ParseResult::kOK;
}

// Cancels the run context on the first SIGINT or SIGTERM. The two signals are blocked in every
// thread (the mask is set before any thread starts), so this thread takes them with sigwait;
// later ones are taken and dropped, so they cannot cut shutdown short.
class SignalWatcher {
 public:
  explicit SignalWatcher(CancelFunc cancel) : cancel_(std::move(cancel)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~SignalWatcher() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

  // Blocks SIGINT and SIGTERM for the calling thread and every thread it starts later.
  static void BlockSignals() {
    sigset_t set = Set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  static sigset_t Set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }

  void Loop() {
    sigset_t set = Set();
    bool cancelled = false;
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      if (stopping_) return;
      if (!cancelled) {
        cancelled = true;
        cancel_(app::SignalError(sig));
      }
    }
  }

  CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Creates the in-process messaging plug-ins and registers them with the application, in the
// order the phases walk them: HTTP API (SetHTTPAPIPlugin), then Telegram, Feishu, WeChat,
// MavrelIM and Tailscale (RegisterRuntimePTPlugin). Those not built yet are absent.
void RegisterInProcessPlugins(app::Application& application, const config::Bootstrap& boot) {
  application.SetHTTPAPIPlugin(
      plugins::httpapi::Plugin::NewInProcess(boot, application.ConfigPlaceholder()));
  application.RegisterRuntimePTPlugin(plugins::telegrambot::Plugin::NewInProcess());
  application.RegisterRuntimePTPlugin(plugins::feishu::Plugin::NewInProcess());
  application.RegisterRuntimePTPlugin(plugins::wechat::Plugin::NewInProcess());
  // Agent-aware: wired in phase "brain" and only then loaded.
  application.RegisterRuntimePTPlugin(plugins::mavrelim::Plugin::NewInProcess());
  // Last: it carries no messages, only the node tools.
  application.RegisterRuntimePTPlugin(plugins::tailscale::Plugin::NewInProcess());
}

int RunRuntime(int argc, char** argv) {
  // Before any thread starts: arenas made earlier would stay.
  allocator::LimitArenas();
  std::string program = argc > 0 ? argv[0] : "mavrel";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Options opts;
  switch (ParseOptions(program, args, &opts)) {
    case ParseResult::kHelp:
      return 0;
    case ParseResult::kError:
      return 2;
    case ParseResult::kOK:
      break;
  }

  Result<config::Bootstrap> boot = config::LoadBootstrap(opts.config);
  if (!boot) {
    Print(stderr, fmt::format("load config: {}\n", boot.error().message()));
    return 1;
  }
  config::WipeSecretVariables();
  // Forked while the process still has one thread, and once the secrets are out of the
  // environment it copies; it ends what the runtime's children leave should the runtime die
  // without its shutdown (after one, nothing is left and it ends with the runtime).
  StartChildKeeper();
  struct KeeperStop {
    ~KeeperStop() { StopChildKeeper(); }
  } keeper_stop;
  logging::Configure(boot->log_format, boot->log_level);
  logging::SetCrashDir(boot->data_dir);
  logging::InstallCrashHandlers();

  ::signal(SIGHUP, SIG_IGN);
  SignalWatcher::BlockSignals();

  std::unique_ptr<app::Application> application = app::Application::New(*boot);
  RegisterInProcessPlugins(*application, *boot);

  auto [ctx, cancel] = WithCancel(Context::Background());
  SignalWatcher watcher(cancel);
  Status st = application->Run(ctx);
  if (!st) {
    Print(stderr, fmt::format("run: {}\n", st.error().message()));
    return 1;
  }
  watcher.Stop();
  cancel();
  return 0;
}

}  // namespace
}  // namespace mavrel

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "plugin") {
    return mavrel::RunPluginCommand(std::vector<std::string>(argv + 2, argv + argc));
  }
  return mavrel::RunRuntime(argc, argv);
}
