#include "src/mcpadapter/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "src/base/json.h"
#include "src/base/task.h"
#include "src/base/utf8.h"

namespace mavrel::mcpadapter {

namespace {

const Error& ClosedError() {
  static const Error e("mcp client closed");
  return e;
}

bool HasKey(const nlohmann::json& obj, const char* key) {
  return obj.is_object() && obj.contains(key);
}

std::string SortedCompact(const nlohmann::json& v) { return mavrel::json::Marshal(v); }

// Ends a reader's wait on the output; a wake-up nobody consumed only makes the next wait look
// again, which every waiter does anyway.
void Signal(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// An event descriptor of the client's own, closed on exec so no server inherits it.
Result<int> NewWakeFD() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(Errorf("eventfd: {}", std::strerror(errno)));
  return fd;
}

}  // namespace

bool SameID(const nlohmann::json* id, int64_t n) {
  if (id == nullptr) return false;
  if (id->is_number_integer()) {
    if (id->is_number_unsigned()) {
      return n >= 0 && id->get<uint64_t>() == static_cast<uint64_t>(n);
    }
    return id->get<int64_t>() == n;
  }
  if (id->is_number_float()) {
    const double d = std::trunc(id->get<double>());
    // Beyond what an int64 holds no request id can match.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return false;
    return static_cast<int64_t>(d) == n;
  }
  if (id->is_string()) {
    const std::string& s = id->get_ref<const std::string&>();
    int64_t v = 0;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (!s.empty() && *first == '+') ++first;  // strconv.ParseInt takes a leading sign
    auto [ptr, ec] = std::from_chars(first, last, v, 10);
    return ec == std::errc() && ptr == last && first != last && v == n;
  }
  return false;
}

std::string ContentText(const nlohmann::json& content) {
  if (!content.is_array()) return "";
  std::string out;
  bool first = true;
  auto take = [&](std::string_view piece) {
    if (!first) out += '\n';
    out += piece;
    first = false;
  };
  for (const auto& item : content) {
    if (!item.is_object() || item.empty()) continue;
    auto type = item.find("type");
    if (type != item.end() && type->is_string() && type->get_ref<const std::string&>() == "text") {
      auto text = item.find("text");
      if (text != item.end() && text->is_string()) take(text->get_ref<const std::string&>());
      continue;
    }
    take(SortedCompact(item));
  }
  return std::string(utf8::TrimSpace(out));
}

std::vector<std::string> ServerEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (std::string& entry : ScrubbedEnvironment()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (env.contains(name)) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

Result<std::shared_ptr<Client>> Client::StartStdioClient(const ServerConfig& cfg) {
  return StartStdioClient(cfg, Options{});
}

Result<std::shared_ptr<Client>> Client::StartStdioClient(const ServerConfig& cfg,
                                                         Options options) {
  if (cfg.command.empty()) return Fail("stdio command required");
  SpawnOptions spawn;
  spawn.argv = cfg.command;
  const bool has_dir = !utf8::TrimSpace(cfg.workdir).empty();
  if (has_dir) {
    spawn.working_dir = cfg.workdir;
    // A relative program path names a file under the server's own working directory.
    std::string& program = spawn.argv[0];
    if (program.find('/') != std::string::npos && !program.starts_with('/')) {
      program = cfg.workdir + "/" + program;
    }
  }
  spawn.env = ServerEnvironment(cfg.env);
  // A secret the operator configured for this server by name reaches it; inherited ones never.
  for (std::string_view name : kScrubbedVariables) {
    if (cfg.env.contains(std::string(name))) spawn.allowed_secrets.emplace_back(name);
  }
  spawn.stdin_mode = StdioMode::kPipe;
  spawn.stdout_mode = StdioMode::kPipe;
  // Its log lines go on to the runtime's standard error as before; the client keeps the last
  // of them, which say why a server that ended did.
  spawn.stderr_mode = StdioMode::kPipe;
  spawn.new_process_group = true;
  MAVREL_ASSIGN_OR_RETURN(std::unique_ptr<Process> process, Process::Spawn(spawn));
  // Either reader may find the output taken by the other between its wait and its read, so
  // reads never block; waits go through poll.
  const int out_fd = process->stdout_pipe()->fd();
  if (const int flags = ::fcntl(out_fd, F_GETFL); flags < 0 || ::fcntl(out_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    (void)process->Kill();
    process->Wait();
    return Fail(Errorf("fcntl: {}", std::strerror(err)));
  }
  Result<int> task_wake = NewWakeFD();
  Result<int> call_wake = task_wake ? NewWakeFD() : Result<int>(Fail(task_wake.error()));
  Result<int> err_wake = call_wake ? NewWakeFD() : Result<int>(Fail(call_wake.error()));
  if (!err_wake) {
    if (task_wake) ::close(*task_wake);
    if (call_wake) ::close(*call_wake);
    (void)process->Kill();
    process->Wait();
    return Fail(err_wake.error());
  }
  std::shared_ptr<Client> client(
      new Client(cfg, std::move(process), options, *task_wake, *call_wake));
  client->err_wake_fd_ = *err_wake;
  Client* raw = client.get();
  client->reader_ = std::thread([raw] { RunGuarded("mcp.reader", [raw] { raw->ReadLoop(); }); });
  client->err_reader_ =
      std::thread([raw] { RunGuarded("mcp.stderr", [raw] { raw->StderrLoop(); }); });
  return client;
}

Client::Client(ServerConfig cfg, std::unique_ptr<Process> process, Options options,
               int task_wake_fd, int call_wake_fd)
    : cfg_(std::move(cfg)),
      options_(options),
      process_(std::move(process)),
      task_wake_fd_(task_wake_fd),
      call_wake_fd_(call_wake_fd) {}

Client::~Client() {
  Close();
  ::close(task_wake_fd_);
  ::close(call_wake_fd_);
  if (err_wake_fd_ >= 0) ::close(err_wake_fd_);
}

void Client::StderrLoop() {
  Pipe* err = process_->stderr_pipe();
  const int fd = err != nullptr ? err->fd() : -1;
  char buf[16 * 1024];
  while (fd >= 0) {
    pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                     {.fd = err_wake_fd_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Close gave up waiting for the end.
    if (fds[1].revents != 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    for (size_t off = 0; off < chunk.size();) {
      const ssize_t w = ::write(STDERR_FILENO, chunk.data() + off, chunk.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;  // the runtime's own standard error is gone: the tail is still kept
      off += static_cast<size_t>(w);
    }
    KeepStderr(chunk);
  }
  std::lock_guard<std::mutex> lock(err_mu_);
  err_ended_ = true;
  err_cv_.notify_all();
}

void Client::KeepStderr(std::string_view chunk) {
  std::lock_guard<std::mutex> lock(err_mu_);
  auto keep = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (utf8::TrimSpace(line).empty()) return;
    err_lines_.push_back(utf8::SanitizeUTF8(utf8::CutBytes(line, kStderrLineBytes)));
    while (err_lines_.size() > kStderrTailLines) err_lines_.pop_front();
  };
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    // A line past the bound keeps only its start.
    if (err_partial_.size() < kStderrLineBytes) {
      err_partial_.append(piece.substr(0, kStderrLineBytes - err_partial_.size()));
    }
    if (nl == std::string_view::npos) break;
    keep(std::move(err_partial_));
    err_partial_.clear();
    chunk.remove_prefix(nl + 1);
  }
}

std::string Client::StderrTail() const {
  std::lock_guard<std::mutex> lock(err_mu_);
  std::string out;
  auto add = [&](std::string_view line) {
    if (!out.empty()) out += '\n';
    out += line;
  };
  for (const std::string& line : err_lines_) add(line);
  if (!utf8::TrimSpace(err_partial_).empty())
    add(utf8::SanitizeUTF8(utf8::CutBytes(err_partial_, kStderrLineBytes)));
  return out;
}

pid_t Client::pid() const { return process_->pid(); }

void Client::ReadLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> w(wait_mu_);
      // A waiting request reads for itself; the task keeps off until it is answered.
      wait_cv_.wait(w, [&] { return waiting_id_ == 0 || stream_error_.has_value() || closed_.load(); });
      if (stream_error_.has_value() || closed_.load()) return;
    }
    if (!WaitReadable(task_wake_fd_)) continue;
    {
      std::lock_guard<std::mutex> w(wait_mu_);
      if (stream_error_.has_value() || closed_.load()) return;
      // A request began meanwhile; its caller takes the output from here.
      if (waiting_id_ != 0 || read_role_ != ReadRole::kNone) continue;
      read_role_ = ReadRole::kTask;
    }
    const bool more = ReadAvailable();
    {
      std::lock_guard<std::mutex> w(wait_mu_);
      read_role_ = ReadRole::kNone;
      wait_cv_.notify_all();
    }
    if (!more) return;
    // Output nobody waits for is taken in pipe-sized gulps rather than line by line: a
    // server that writes without pause costs a few reads a second, not a core. A request
    // reads for itself meanwhile, and Close ends the pause.
    PauseIdleReading();
  }
}

void Client::PauseIdleReading() {
  pollfd wake = {.fd = task_wake_fd_, .events = POLLIN, .revents = 0};
  if (::poll(&wake, 1, static_cast<int>(kIdleReadPause.count())) > 0) {
    uint64_t count = 0;
    (void)!::read(task_wake_fd_, &count, sizeof count);
  }
}

bool Client::WaitReadable(int wake_fd) {
  pollfd fds[2] = {{.fd = process_->stdout_pipe()->fd(), .events = POLLIN, .revents = 0},
                   {.fd = wake_fd, .events = POLLIN, .revents = 0}};
  if (::poll(fds, 2, -1) < 0) return false;  // EINTR: the caller looks again
  if (fds[1].revents != 0) {
    uint64_t count = 0;
    (void)!::read(wake_fd, &count, sizeof count);
  }
  return fds[0].revents != 0;
}

bool Client::ReadAvailable() {
  const int fd = process_->stdout_pipe()->fd();
  char buf[64 * 1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) {
    Error err = n == 0 ? Error("mcp: unexpected end of server output")
                       : Wrap(Errorf("read: {}", std::strerror(errno)), "mcp: read");
    std::lock_guard<std::mutex> lock(wait_mu_);
    stream_error_ = err;
    wait_cv_.notify_all();
    return false;
  }
  std::string_view chunk(buf, static_cast<size_t>(n));
  bool wanted = false;
  {
    // Read after the chunk was: a request written after this look cannot be answered in it.
    std::lock_guard<std::mutex> lock(wait_mu_);
    wanted = waiting_id_ != 0 && !response_.has_value();
  }
  if (!wanted) {
    // Nobody waits, so no line here can be an answer: what a server says on its own
    // (notifications, requests of its own) is passed over by its frame alone, never parsed.
    // The rest of a line that goes on past the chunk is passed over as well.
    line_.clear();
    const size_t last = chunk.rfind('\n');
    draining_ = last == std::string_view::npos ? true : last + 1 < chunk.size();
    return true;
  }
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    if (!draining_) {
      if (line_.size() + piece.size() > options_.max_line_bytes) {
        draining_ = true;
        line_.clear();
        line_.shrink_to_fit();
        Deliver(Fail(fmt::format("mcp: message line longer than {} bytes", options_.max_line_bytes)));
      } else if (nl != std::string_view::npos && line_.empty()) {
        // A whole line in this chunk is parsed where it lies.
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) break;
    chunk.remove_prefix(nl + 1);
    if (draining_) {
      draining_ = false;
      continue;
    }
    std::string_view text = line_.empty() ? piece : std::string_view(line_);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    Result<nlohmann::json> msg = mavrel::json::Parse(text);
    line_.clear();
    if (msg && !msg->is_object()) msg = Fail("mcp: decode message: not a JSON object");
    Deliver(std::move(msg));
  }
  return true;
}

void Client::Deliver(Result<nlohmann::json> message) {
  std::lock_guard<std::mutex> lock(wait_mu_);
  if (waiting_id_ == 0 || response_.has_value()) return;
  if (message) {
    const nlohmann::json& m = *message;
    auto id = m.find("id");
    const nlohmann::json* idp = id == m.end() ? nullptr : &*id;
    // A notification from the server, a request of its own (never answered) or the answer to
    // an abandoned request.
    if (HasKey(m, "method") && idp == nullptr) return;
    if (!SameID(idp, waiting_id_)) return;
  }
  response_ = std::move(message);
  wait_cv_.notify_all();
}

Status Client::WriteFrame(const nlohmann::ordered_json& message) {
  std::string frame = mavrel::json::Marshal(message);
  frame += '\n';
  Pipe* in = process_->stdin_pipe();
  if (in == nullptr || in->fd() < 0) return Fail(kBrokenPipe);
  return in->Write(frame);
}

Result<nlohmann::json> Client::Call(const Context& ctx, std::string_view method,
                                    const nlohmann::json& params) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load()) return Fail(ClosedError());
  const int64_t id = ++next_id_;
  nlohmann::ordered_json req;
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = std::string(method);
  if (!params.is_null()) req["params"] = params;
  {
    std::lock_guard<std::mutex> w(wait_mu_);
    waiting_id_ = id;
    response_.reset();
  }
  auto stop_waiting = [this] {
    std::lock_guard<std::mutex> w(wait_mu_);
    waiting_id_ = 0;
    response_.reset();
    wait_cv_.notify_all();
  };
  if (Status st = WriteFrame(req); !st) {
    stop_waiting();
    return Fail(st.error());
  }
  const uint64_t cb = ctx.OnCancel([this] {
    {
      std::lock_guard<std::mutex> w(wait_mu_);
      wait_cv_.notify_all();
    }
    Signal(call_wake_fd_);
  });
  Result<nlohmann::json> msg = Fail("mcp: no response");
  {
    std::unique_lock<std::mutex> w(wait_mu_);
    for (;;) {
      if (response_.has_value() || stream_error_.has_value() || closed_.load() || ctx.Done()) break;
      if (read_role_ != ReadRole::kNone) {
        // The task is reading a chunk; it delivers the answer if the chunk holds it.
        wait_cv_.wait(w);
        continue;
      }
      read_role_ = ReadRole::kCaller;
      w.unlock();
      const bool readable = WaitReadable(call_wake_fd_);
      if (readable) (void)ReadAvailable();
      w.lock();
      read_role_ = ReadRole::kNone;
    }
    if (response_.has_value()) {
      msg = std::move(*response_);
    } else if (closed_.load()) {
      msg = Fail(ClosedError());
    } else if (ctx.Done()) {
      msg = Fail(ctx.Err().value_or(Error("context canceled")));
    } else {
      msg = Fail(*stream_error_);
    }
    waiting_id_ = 0;
    response_.reset();
    // The task reads again while no request waits.
    wait_cv_.notify_all();
  }
  ctx.RemoveCallback(cb);
  if (!msg) return Fail(msg.error());
  nlohmann::json& m = *msg;
  if (auto err = m.find("error"); err != m.end() && !err->is_null()) {
    std::string text;
    if (err->is_object()) {
      if (auto message = err->find("message"); message != err->end() && message->is_string()) {
        text = message->get<std::string>();
      }
    } else {
      return Fail("mcp: decode response: error is not an object");
    }
    return Fail(fmt::format("mcp {}: {}", method, text));
  }
  auto result = m.find("result");
  if (result == m.end()) return nlohmann::json();
  return std::move(*result);
}

Status Client::Notify(const Context& ctx, std::string_view method, const nlohmann::json& params) {
  (void)ctx;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load()) return Fail(ClosedError());
  nlohmann::ordered_json note;
  note["jsonrpc"] = "2.0";
  note["method"] = std::string(method);
  if (!params.is_null()) note["params"] = params;
  return WriteFrame(note);
}

Status Client::Initialize(const Context& ctx) {
  nlohmann::json params = {
      {"protocolVersion", kProtocolVersion},
      {"capabilities", nlohmann::json::object()},
      {"clientInfo", {{"name", "mavrel-core"}, {"version", "0.1"}}},
  };
  // The server's version, capabilities and information are not used.
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json ignored, Call(ctx, "initialize", params));
  (void)ignored;
  return Notify(ctx, "notifications/initialized", nlohmann::json::object());
}

Result<std::vector<MCPTool>> Client::ListTools(const Context& ctx) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json result, Call(ctx, "tools/list", nlohmann::json::object()));
  std::vector<MCPTool> out;
  if (result.is_null()) return out;
  if (!result.is_object()) return Fail("mcp: decode tools/list: result is not an object");
  auto list = result.find("tools");
  if (list == result.end() || list->is_null()) return out;
  if (!list->is_array()) return Fail("mcp: decode tools/list: tools is not an array");
  for (const auto& t : *list) {
    if (!t.is_object()) return Fail("mcp: decode tools/list: tool is not an object");
    MCPTool tool;
    auto read_string = [&](const char* key, std::string* dst) -> Status {
      auto v = t.find(key);
      if (v == t.end() || v->is_null()) return OK();
      if (!v->is_string()) return Fail(fmt::format("mcp: decode tools/list: {} is not a string", key));
      *dst = v->get<std::string>();
      return OK();
    };
    MAVREL_RETURN_IF_ERROR(read_string("name", &tool.name));
    MAVREL_RETURN_IF_ERROR(read_string("description", &tool.description));
    if (auto schema = t.find("inputSchema"); schema != t.end() && !schema->is_null()) {
      if (!schema->is_object()) return Fail("mcp: decode tools/list: inputSchema is not an object");
      tool.input_schema = *schema;
    }
    out.push_back(std::move(tool));
  }
  return out;
}

tools::ToolResult Client::CallTool(const Context& ctx, std::string_view name,
                                   const nlohmann::json& arguments) {
  nlohmann::json params = {{"name", std::string(name)}, {"arguments", arguments}};
  Result<nlohmann::json> result = Call(ctx, "tools/call", params);
  if (!result) return tools::Failed(result.error().message());
  std::string text;
  bool is_error = false;
  if (result->is_object()) {
    if (auto c = result->find("content"); c != result->end()) text = ContentText(*c);
    if (auto e = result->find("isError"); e != result->end() && e->is_boolean()) is_error = e->get<bool>();
  }
  if (text.empty() && !result->is_null()) text = mavrel::json::Marshal(*result);
  tools::ToolResult out;
  out.data = nlohmann::json::object();
  out.data["raw"] = std::move(*result);
  if (is_error) {
    out.success = false;
    out.error = std::move(text);
  } else {
    out.success = true;
    out.output = std::move(text);
  }
  return out;
}

Status Client::Close() {
  if (closed_.exchange(true)) return OK();
  {
    std::lock_guard<std::mutex> w(wait_mu_);
    wait_cv_.notify_all();
  }
  Signal(task_wake_fd_);
  Signal(call_wake_fd_);
  // Killing first unblocks a request stuck writing to or waiting on the server, so the lock
  // below is free soon after.
  (void)process_->Kill();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Pipe* in = process_->stdin_pipe()) in->Close();
  }
  if (reader_.joinable()) reader_.join();
  process_->Wait();
  {
    // The server is gone: what it wrote last is read to its end, unless something it left
    // behind holds the stream open.
    std::unique_lock<std::mutex> lock(err_mu_);
    err_cv_.wait_for(lock, kStderrEndWait, [&] { return err_ended_; });
  }
  Signal(err_wake_fd_);
  if (err_reader_.joinable()) err_reader_.join();
  return OK();
}

}  // namespace mavrel::mcpadapter
