/*
 * Runs one tailscaled process and talks to it through separate tailscale CLI calls. Start spawns
 * the daemon and polls for its socket file; Up then runs the CLI against that same socket path.
 * The mutex guards just the process pointer and the CLI path, and methods copy or move these out
 * so that their long waits happen unlocked. Close sets an atomic flag and takes the process away,
 * after which the object cannot be started again.
 */
#include "src/plugins/tailscale/node.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/base/json.h"
#include "src/base/utf8.h"

namespace mavrel::plugins::tailscale {

namespace {

namespace fs = std::filesystem;

// Output kept of one CLI call; `status --json` of a node with a large tailnet stays well below.
constexpr size_t kMaxCLIOutput = 4 << 20;
constexpr auto kPollStep = std::chrono::milliseconds(20);

// The first line of a CLI's complaint, bounded, for an error text.
std::string Complaint(const CommandResult& r) {
  // Standard output is used only when standard error is empty. Text over 300 bytes is cut and
  // marked with three dots.
  std::string text(utf8::TrimSpace(r.stderr_data.empty() ? r.stdout_data : r.stderr_data));
  if (size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  if (text.size() > 300) text = utf8::CutBytes(text, 300) + "...";
  return text;
}

// A whole number of seconds, rounded up, in the CLI's duration form ("60s").
std::string DurationFlag(std::chrono::steady_clock::duration d) {
  // With 59.2 s left this gives "60s"; a deadline already past would give zero or less and is
  // raised to "1s".
  auto secs = std::chrono::ceil<std::chrono::seconds>(d).count();
  return fmt::format("{}s", std::max<int64_t>(secs, 1));
}

// Writes the key to a new file only the runtime's user can read.
Status WriteKeyFile(const std::string& path, const std::string& key) {
  ::unlink(path.c_str());
  // The mode given to open applies only to a file it creates, hence the unlink before and O_EXCL
  // here: an existing file with wider permissions is never reused, and the call fails if one
  // reappears in between.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error(fmt::format("write key file: {}", std::strerror(errno))));
  size_t off = 0;
  while (off < key.size()) {
    ssize_t n = ::write(fd, key.data() + off, key.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A short write only advances the offset; a zero return ends the loop, which could otherwise
    // spin without progress.
    if (n <= 0) {
      // Saved first because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(Error(fmt::format("write key file: {}", std::strerror(err))));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return OK();
}

}  // namespace

// socket_path_ is built from options_, so options_ must stay declared before it.
Node::Node(NodeOptions options)
    : options_(std::move(options)),
      socket_path_((fs::path(options_.state_dir) / "tailscaled.sock").string()) {}

// May block for the grace period and longer, so an owner should drop its last reference outside
// its own locks.
Node::~Node() { (void)Close(); }

Result<std::string> Node::Find(const std::string& program) const {
  auto path = LookPath(program, options_.search_path);
  if (!path) return Fail(Error(fmt::format("{} not found on PATH", program)));
  return *path;
}

// Once the daemon is spawned, a failed return leaves it in daemon_: the caller must still call
// Close, and a second Start is refused.
Status Node::Start(const Context& ctx) {
  MAVREL_ASSIGN_OR_RETURN(std::string daemon_path, Find(kDaemonProgram));
  MAVREL_ASSIGN_OR_RETURN(std::string cli_path, Find(kCLIProgram));
  std::shared_ptr<Process> daemon;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error("node closed"));
    if (daemon_ != nullptr) return Fail(Error("node already started"));
    // A socket left by an earlier daemon would read as ready at once.
    ::unlink(socket_path_.c_str());
    auto spawned = Process::Spawn(SpawnOptions{
        .argv = {daemon_path, "--tun=userspace-networking", "--statedir=" + options_.state_dir,
                 "--socket=" + socket_path_},
        .env = ScrubbedEnvironment(),
        .working_dir = options_.state_dir,
        .new_process_group = true,
    });
    if (!spawned) return Fail(Error(fmt::format("start tailscaled: {}", spawned.error().message())));
    daemon_ = std::shared_ptr<Process>(std::move(*spawned));
    // This copy keeps the Process object alive for the polling loop when Close moves daemon_ away.
    daemon = daemon_;
    cli_path_ = cli_path;
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.ready_timeout;
  while (true) {
    if (closed_) return Fail(Error("node closed"));
    struct stat st;
    // The socket file's existence is the readiness test. It comes before the deadline check, so
    // even a ready_timeout of zero gets one look.
    if (::stat(socket_path_.c_str(), &st) == 0) return OK();
    if (auto ended = daemon->WaitFor(std::chrono::milliseconds(0))) {
      return Fail(Error(fmt::format("tailscaled exited before it was ready: {}", ended->String())));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Error("tailscaled did not open its socket in time"));
    }
    if (!ctx.WaitFor(kPollStep)) {
      return Fail(Wrap(*ctx.Err(), "start tailscaled"));
    }
  }
}

// A result does not mean success: the caller has to check the time-out flag, the exit status and,
// where it parses the output, truncation.
Result<CommandResult> Node::RunCLI(const Context& ctx, std::vector<std::string> args) const {
  std::string cli;
  {
    std::lock_guard lock(mu_);
    cli = cli_path_;
  }
  if (cli.empty()) return Fail(Error("node not started"));
  std::vector<std::string> argv = {cli, "--socket=" + socket_path_};
  for (auto& a : args) argv.push_back(std::move(a));
  return RunCommand(ctx,
                    SpawnOptions{.argv = std::move(argv),
                                 .env = ScrubbedEnvironment(),
                                 .working_dir = options_.state_dir,
                                 .stdout_mode = StdioMode::kPipe,
                                 .stderr_mode = StdioMode::kPipe},
                    kMaxCLIOutput);
}

Result<std::vector<std::string>> Node::Up(const Context& ctx) {
  if (closed_) return Fail(Error("node closed"));
  std::vector<std::string> up = {"up"};
  std::string key_file;
  if (!options_.auth_key.empty()) {
    key_file = (fs::path(options_.state_dir) / "authkey").string();
    MAVREL_RETURN_IF_ERROR(WriteKeyFile(key_file, options_.auth_key));
    up.push_back("--auth-key=file:" + key_file);
  }
  up.push_back("--hostname=" + options_.hostname);
  // The rounding up means the CLI's own time-out does not fall before the context's deadline.
  if (auto deadline = ctx.Deadline()) {
    up.push_back("--timeout=" + DurationFlag(*deadline - std::chrono::steady_clock::now()));
  }
  auto ran = RunCLI(ctx, std::move(up));
  // Removed before the outcome is examined, so that every error return below leaves no key file
  // behind.
  if (!key_file.empty()) ::unlink(key_file.c_str());
  if (!ran) return Fail(Error(fmt::format("tailscale up: {}", ran.error().message())));
  if (ran->timed_out) return Fail(Error("tailscale up: not online before the deadline"));
  if (!ran->status.Success()) {
    std::string why = Complaint(*ran);
    return Fail(Error(fmt::format("tailscale up: {}{}{}", ran->status.String(),
                                  why.empty() ? "" : ": ", why)));
  }

  auto status = RunCLI(ctx, {"status", "--json"});
  if (!status) return Fail(Error(fmt::format("tailscale status: {}", status.error().message())));
  if (status->timed_out) return Fail(Error("tailscale status: not answered before the deadline"));
  if (!status->status.Success()) {
    return Fail(Error(fmt::format("tailscale status: {}", status->status.String())));
  }
  if (status->stdout_truncated) return Fail(Error("tailscale status: answer too large"));
  auto doc = mavrel::json::Parse(status->stdout_data);
  if (!doc) return Fail(Error(fmt::format("tailscale status: {}", doc.error().message())));
  // A missing or oddly typed "Self" or address list yields an empty vector, not an error; entries
  // that are not strings are skipped and the order is kept.
  std::vector<std::string> ips;
  if (doc->is_object()) {
    auto self = doc->find("Self");
    if (self != doc->end() && self->is_object()) {
      auto list = self->find("TailscaleIPs");
      if (list != self->end() && list->is_array()) {
        for (const auto& ip : *list) {
          if (ip.is_string()) ips.push_back(ip.get<std::string>());
        }
      }
    }
  }
  return ips;
}

Status Node::Close() {
  // Set before the lock is taken: a Start that gets the lock later sees the flag, and one that got
  // it earlier has left its process in daemon_ for the code below.
  closed_ = true;
  std::shared_ptr<Process> daemon;
  {
    std::lock_guard lock(mu_);
    // Only one caller gets the process; a concurrent second Close returns OK without waiting for
    // the first to finish.
    daemon = std::move(daemon_);
    daemon_ = nullptr;
  }
  if (daemon == nullptr) return OK();
  Status result = OK();
  if (!daemon->WaitFor(std::chrono::milliseconds(0))) {
    Status st = daemon->SignalGroup(SIGTERM);
    // The daemon may end between the check above and the signal, which is no error. Any other
    // signalling failure is returned even when the kill below succeeds.
    if (!st && !Is(st.error(), kProcessDone)) result = st;
    if (!daemon->WaitFor(options_.close_grace)) {
      (void)daemon->Kill();
      daemon->Wait();
    }
  }
  ::unlink(socket_path_.c_str());
  return result;
}

// A zero wait makes this a poll. It is false before Start and after Close, as daemon_ is null in
// both cases.
bool Node::Exited() const {
  std::shared_ptr<Process> daemon;
  {
    std::lock_guard lock(mu_);
    daemon = daemon_;
  }
  return daemon != nullptr && daemon->WaitFor(std::chrono::milliseconds(0)).has_value();
}

}  // namespace mavrel::plugins::tailscale
