// What the tests of the built executable share: free ports on 127.0.0.1, the runtime as a
// child process with its output gathered, requests to its HTTP ports, rows written into its
// database before it starts, its JSON log records, and the processes it started.
#ifndef MAVREL_TESTS_E2E_HARNESS_H_
#define MAVREL_TESTS_E2E_HARNESS_H_

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "src/base/context.h"
#include "src/base/files.h"
#include "src/base/http_client.h"
#include "src/base/json.h"
#include "src/base/memory_testing.h"
#include "src/base/process.h"
#include "src/db/database.h"
#include "src/models/llm.h"
#include "src/models/plugin.h"
#include "src/models/record.h"
#include "tests/fakes/fake_model_server.h"

#ifndef MAVREL_BINARY
#error "MAVREL_BINARY must name the mavrel executable"
#endif

namespace mavrel::e2e {

// How long a test waits for a state the runtime reaches. The wait ends as soon as it is reached;
// the bound only has to hold on a loaded machine, where a sanitized runtime beside other tests
// can take tens of seconds to start.
inline constexpr auto kWait = std::chrono::seconds(90);

// Whether a listener could bind `port` of 127.0.0.1 now (address reuse on, as servers set it).
inline bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// A port of 127.0.0.1 that nobody listens on, for a child to listen on later. The port lies
// below the kernel's ephemeral range, where the outgoing connections of the tests running
// beside this one take theirs, and it is claimed through a lock file until this process ends,
// so no other test process (and no later call here) picks it too. The lock files lie in one
// folder of the system's temporary directory ($TMPDIR when set), which every test of a run
// shares and the run removes. 0 when none is found.
inline int FreePort() {
  static std::mutex mu;
  static std::vector<int> claims;  // the held lock files
  std::lock_guard lock(mu);
  int ephemeral_low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); !(range >> ephemeral_low)) {
    ephemeral_low = 32768;
  }
  const int low = 10000;
  const int high = std::max(low + 2000, ephemeral_low);
  std::error_code ec;
  std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  if (ec) root = "/tmp";
  const std::string dir = (root / ("mavrel-test-ports-" + std::to_string(::getuid()))).string();
  ::mkdir(dir.c_str(), 0700);
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = low + static_cast<int>(pick() % static_cast<unsigned>(high - low));
    const int fd = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && Bindable(port)) {
      claims.push_back(fd);
      return port;
    }
    ::close(fd);
  }
  return 0;
}

// A socket listening on a port of 127.0.0.1 for as long as it lives, so that nobody else can
// bind that port.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ::listen(fd_, 4) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Gathers one output stream of the child on a thread of its own.
class Output {
 public:
  explicit Output(Pipe* pipe) : thread_([this, pipe] { Loop(pipe); }) {}
  ~Output() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the text holds `needle`; false on time-out or end of output without it.
  bool WaitFor(const std::string& needle, std::chrono::seconds timeout = kWait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return done_ || text_.find(needle) != std::string::npos; });
    return text_.find(needle) != std::string::npos;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  void Loop(Pipe* pipe) {
    char buf[4096];
    for (;;) {
      Result<size_t> n = pipe->Read(buf, sizeof(buf));
      std::lock_guard lock(mu_);
      if (!n || *n == 0) {
        done_ = true;
        cv_.notify_all();
        return;
      }
      text_.append(buf, *n);
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;   // GUARDED_BY(mu_)
  bool done_ = false;  // GUARDED_BY(mu_)
  std::thread thread_;
};

// The JSON records of a log text, one per line; other lines are skipped.
inline std::vector<nlohmann::json> Records(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// The records whose message is `msg`.
inline std::vector<nlohmann::json> RecordsOf(const std::string& text, const std::string& msg) {
  std::vector<nlohmann::json> out;
  for (auto& r : Records(text)) {
    if (r.value("msg", "") == msg) out.push_back(std::move(r));
  }
  return out;
}

using memory_testing::RSSOf;
using memory_testing::StatusBytes;

// A live process started (directly or further down) by `root`, with its command line.
struct Descendant {
  pid_t pid = 0;
  std::string cmdline;  // arguments joined with blanks
};

// A file of /proc/<pid>, empty when the process is gone or the file cannot be read. A process
// that exits while it is read fails the read (ESRCH), which a stream would throw.
inline std::string ProcFileOf(pid_t pid, const char* name) {
  auto read = ReadRegularFile(Context::Background(), "/proc/" + std::to_string(pid) + "/" + name,
                              1 << 20);
  return read ? std::move(read->bytes) : std::string();
}

inline std::string CmdlineOf(pid_t pid) {
  std::string raw = ProcFileOf(pid, "cmdline");
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  while (!raw.empty() && raw.back() == ' ') raw.pop_back();
  return raw;
}

// The parent pid and state letter of a process, from /proc/<pid>/stat.
inline bool StatOf(pid_t pid, pid_t* ppid, char* state) {
  const std::string text = ProcFileOf(pid, "stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return false;
  std::istringstream rest(text.substr(close + 2));
  long parent = 0;
  rest >> *state >> parent;
  *ppid = static_cast<pid_t>(parent);
  return true;
}

inline std::vector<Descendant> Descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      pid_t parent = 0;
      char state = 0;
      if (StatOf(static_cast<pid_t>(pid), &parent, &state) && state != 'Z') {
        all.emplace_back(static_cast<pid_t>(pid), parent);
      }
    }
    ::closedir(d);
  }
  std::vector<Descendant> out;
  std::vector<pid_t> frontier = {root};
  while (!frontier.empty()) {
    pid_t p = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, parent] : all) {
      if (parent != p) continue;
      out.push_back({pid, CmdlineOf(pid)});
      frontier.push_back(pid);
    }
  }
  return out;
}

// The live processes whose working directory lies in `dir`.
inline std::vector<Descendant> ProcessesIn(const std::string& dir) {
  std::vector<Descendant> out;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      std::error_code ec;
      const std::string cwd = std::filesystem::read_symlink("/proc/" + std::string(e->d_name) + "/cwd", ec).string();
      pid_t parent = 0;
      char state = 0;
      if (ec || !(cwd == dir || cwd.starts_with(dir + "/"))) continue;
      if (StatOf(static_cast<pid_t>(pid), &parent, &state) && state != 'Z') {
        out.push_back({static_cast<pid_t>(pid), CmdlineOf(static_cast<pid_t>(pid))});
      }
    }
    ::closedir(d);
  }
  return out;
}

// True while the process still runs as the same program (not a zombie, not a reused pid).
inline bool StillRuns(const Descendant& d) {
  pid_t parent = 0;
  char state = 0;
  return StatOf(d.pid, &parent, &state) && state != 'Z' && CmdlineOf(d.pid) == d.cmdline;
}

// The built runtime as a child, its log (standard output) and standard error gathered. Killed
// when it goes out of scope still running.
class Runtime {
 public:
  // Runs `mavrel -config <config>` in `dir` with HOME there and a plain PATH; an entry of
  // `extra_env` replaces the one of the same name. The secret variables among them (the admin
  // token, the store URLs) reach the runtime as given. A `file_limit` above 0 is the runtime's
  // limit of open descriptors (set by a shell that then becomes the runtime).
  static std::unique_ptr<Runtime> Start(const std::string& dir, const std::string& config,
                                        std::vector<std::string> extra_env = {},
                                        int file_limit = 0) {
    std::vector<std::string> env = {"HOME=" + dir, "PATH=/usr/bin:/bin"};
    for (const std::string& extra : extra_env) {
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(extra);
    }
    std::vector<std::string> argv = {MAVREL_BINARY, "-config", config};
    if (file_limit > 0) {
      argv = {"/bin/sh", "-c",
              "ulimit -n " + std::to_string(file_limit) + " && exec \"$0\" -config \"$1\"",
              MAVREL_BINARY, config};
    }
    auto proc = Process::Spawn(
        {.argv = argv,
         .env = env,
         .allowed_secrets = {std::begin(kScrubbedVariables), std::end(kScrubbedVariables)},
         .working_dir = dir,
         .stdout_mode = StdioMode::kPipe,
         .stderr_mode = StdioMode::kPipe});
    EXPECT_TRUE(proc) << proc.error().message();
    return proc ? std::unique_ptr<Runtime>(new Runtime(std::move(*proc))) : nullptr;
  }
  ~Runtime() {
    (void)proc_->Kill();
    log_.reset();
    err_.reset();
  }
  Output& log() { return *log_; }
  Output& err() { return *err_; }
  pid_t pid() const { return proc_->pid(); }
  // How the runtime ended on its own (killed when it does not within the wait).
  ExitStatus Wait(std::chrono::seconds timeout = kWait) {
    std::optional<ExitStatus> st = proc_->WaitFor(timeout);
    if (!st) {
      (void)proc_->Kill();
      st = proc_->Wait();
      ADD_FAILURE() << "the runtime did not end within the wait";
    }
    log_->Join();
    err_->Join();
    return *st;
  }
  ExitStatus Stop() {
    EXPECT_TRUE(Signal(SIGTERM));
    return Wait();
  }
  Status Signal(int sig) { return proc_->Signal(sig); }

 private:
  explicit Runtime(std::unique_ptr<Process> proc)
      : proc_(std::move(proc)),
        log_(std::make_unique<Output>(proc_->stdout_pipe())),
        err_(std::make_unique<Output>(proc_->stderr_pipe())) {}

  std::unique_ptr<Process> proc_;
  std::unique_ptr<Output> log_;
  std::unique_ptr<Output> err_;
};

// One request to 127.0.0.1:<port> on a client of its own.
// The runtime opens its listeners in the background, after or beside "app.started": a refused
// connection, which sent nothing, is tried again until the listener is up or kWait has passed.
inline Result<HttpResponse> Request(int port, const std::string& method, const std::string& path,
                                    HttpHeaders headers = {}, std::string body = "") {
  auto client = HttpClient::New({.connect_timeout = std::chrono::seconds(5),
                                 .total_timeout = std::chrono::seconds(30)});
  if (!client) return Fail(client.error());
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    auto resp = (*client)->Do(Context::Background(),
                              {.method = method,
                               .url = "http://127.0.0.1:" + std::to_string(port) + path,
                               .headers = headers,
                               .body = body});
    if (resp || resp.error().message().find("Couldn't connect to server") == std::string::npos ||
        std::chrono::steady_clock::now() >= deadline) {
      return resp;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A message posted to the HTTP ingest plug-in listening on `port`.
inline Result<HttpResponse> Ingest(int port, std::string body) {
  return Request(port, "POST", "/ingest", {{"Content-Type", "application/json"}}, std::move(body));
}

// A JSON request of the control API on `port`: the answer's status and its body parsed (null
// when it is not JSON); status 0 and the error text when the request failed.
inline std::pair<int, nlohmann::json> CallAPI(int port, const std::string& method,
                                              const std::string& path, std::string body = "") {
  auto resp = Request(port, method, path, {{"Content-Type", "application/json"}}, std::move(body));
  if (!resp) return {0, nlohmann::json(resp.error().message())};
  return {resp->status, nlohmann::json::parse(resp->body, nullptr, false)};
}

template <typename R>
void Put(db::Database& database, R& row) {
  Status st = database.With([&](soci::session& s) { return models::Insert(s, row); });
  ASSERT_TRUE(st) << st.error().message();
}

// The text of every message of a model request, joined (tool results and prompts alike).
inline std::string RequestText(const fakes::RecordedRequest& r) {
  std::string out;
  if (!r.json.is_object() || !r.json.contains("messages")) return out;
  for (const nlohmann::json& m : r.json["messages"]) {
    if (!m.is_object() || !m.contains("content")) continue;
    const nlohmann::json& c = m["content"];
    if (c.is_string()) {
      out += c.get<std::string>();
    } else if (c.is_array()) {
      for (const nlohmann::json& part : c) {
        if (part.is_object() && part.contains("text") && part["text"].is_string()) {
          out += part["text"].get<std::string>();
        }
      }
    }
    out += "\n";
  }
  return out;
}

// The bootstrap file config.yaml of a test runtime in `dir`: JSON logs at INFO, the API on
// `api_host`:`api_port`, the data in `data_dir`, and the plug-in, skill and application folders
// under `dir`.
struct BootstrapFile {
  std::string database_url = "mavrel.db";  // empty: none written, DATABASE_URL gives it
  std::string api_host = "127.0.0.1";
  int api_port = 0;
  std::string api_auth_token;  // empty: none
  std::string data_dir;
  std::string plugins_dir;      // empty: <dir>/plugins
  bool hooks_config = false;    // true: <dir>/hooks.yaml
  std::string extra;            // further YAML lines
};

inline std::string WriteBootstrapFile(const std::filesystem::path& dir, const BootstrapFile& b) {
  const std::string path = (dir / "config.yaml").string();
  std::ofstream out(path);
  if (!b.database_url.empty()) out << "database_url: \"" << b.database_url << "\"\n";
  out << "log_format: json\n"
      << "log_level: INFO\n"
      << "api_host: \"" << b.api_host << "\"\n"
      << "api_port: " << b.api_port << "\n"
      << "data_dir: \"" << b.data_dir << "\"\n"
      << "plugins_dir: \"" << (b.plugins_dir.empty() ? (dir / "plugins").string() : b.plugins_dir) << "\"\n"
      << "skills_dir: \"" << (dir / "skills").string() << "\"\n"
      << "applications_dir: \"" << (dir / "applications").string() << "\"\n"
      << "user_applications_dir: \"" << (dir / "user_applications").string() << "\"\n";
  if (!b.api_auth_token.empty()) out << "api_auth_token: \"" << b.api_auth_token << "\"\n";
  if (b.hooks_config) out << "hooks_config: \"" << (dir / "hooks.yaml").string() << "\"\n";
  out << b.extra;
  return path;
}

// The route of `purpose` to the one model `model_id` of the channel `channel_id`.
inline void PutRoute(db::Database& database, const std::string& purpose, int64_t channel_id,
                     int64_t model_id, int max_attempts) {
  models::LLMPurposeRoute route;
  route.purpose = purpose;
  route.max_attempts = max_attempts;
  ASSERT_NO_FATAL_FAILURE(Put(database, route));
  models::LLMRouteCandidate candidate;
  candidate.purpose_route_id = route.id;
  candidate.position = 0;
  candidate.target_type = "channel";
  candidate.channel_id = channel_id;
  candidate.channel_model_id = model_id;
  ASSERT_NO_FATAL_FAILURE(Put(database, candidate));
}

// The channel "fake" (OpenAI form) on `model_base` with its one model "model-fake", as an
// operator would configure them; `channel` and `model` receive the stored rows when given.
inline void PutFakeModel(db::Database& database, const std::string& model_base,
                         bool supports_tools = false, models::LLMChannel* channel = nullptr,
                         models::LLMChannelModel* model = nullptr) {
  models::LLMChannel c;
  c.name = "fake";
  c.protocol = "openai";
  c.api_base = model_base;
  ASSERT_NO_FATAL_FAILURE(Put(database, c));
  models::LLMChannelModel m;
  m.channel_id = c.id;
  m.upstream_model_id = "model-fake";
  m.model_key = "model-fake";
  m.supports_tools = supports_tools;
  m.extra = "{}";
  ASSERT_NO_FATAL_FAILURE(Put(database, m));
  if (channel != nullptr) *channel = c;
  if (model != nullptr) *model = m;
}

// The stored state of a plug-in, as a user's saved configuration would leave it.
inline void PutPluginState(db::Database& database, const nlohmann::json& manifest,
                           const nlohmann::json& config, bool enabled) {
  models::PluginState s;
  s.id = manifest["id"].get<std::string>();
  s.name = manifest["name"].get<std::string>();
  s.version = manifest["version"].get<std::string>();
  s.type = manifest["type"].get<std::string>();
  s.mode = manifest["mode"].get<std::string>();
  s.transport = manifest.value("transport", "");
  s.trust = manifest["trust"].get<std::string>();
  s.manifest = mavrel::json::Marshal(manifest);
  s.config = mavrel::json::Marshal(config);
  s.enabled = enabled;
  s.status = "unloaded";
  ASSERT_NO_FATAL_FAILURE(Put(database, s));
}

}  // namespace mavrel::e2e

#endif  // MAVREL_TESTS_E2E_HARNESS_H_
