#include "src/mcpadapter/client.h"

#include <charconv>
#include <cmath>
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

std::string SortedCompact(const nlohmann::json& v) { return json::Marshal(v); }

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
  spawn.stderr_mode = StdioMode::kInherit;
  spawn.new_process_group = true;
  MAVREL_ASSIGN_OR_RETURN(std::unique_ptr<Process> process, Process::Spawn(spawn));
  std::shared_ptr<Client> client(new Client(cfg, std::move(process), options));
  Client* raw = client.get();
  client->reader_ = std::thread([raw] { RunGuarded("mcp.reader", [raw] { raw->ReadLoop(); }); });
  return client;
}

Client::Client(ServerConfig cfg, std::unique_ptr<Process> process, Options options)
    : cfg_(std::move(cfg)), options_(options), process_(std::move(process)) {}

Client::~Client() { Close(); }

pid_t Client::pid() const { return process_->pid(); }

void Client::ReadLoop() {
  Pipe* out = process_->stdout_pipe();
  std::string line;
  bool draining = false;  // inside a line past the cap
  char buf[4096];
  for (;;) {
    Result<size_t> n = out->Read(buf, sizeof buf);
    if (!n || *n == 0) {
      Error err = n ? Error("mcp: unexpected end of server output") : Wrap(n.error(), "mcp: read");
      std::lock_guard<std::mutex> lock(wait_mu_);
      stream_error_ = err;
      wait_cv_.notify_all();
      return;
    }
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!draining) {
        if (line.size() + piece.size() > options_.max_line_bytes) {
          draining = true;
          line.clear();
          line.shrink_to_fit();
          Deliver(Fail(fmt::format("mcp: message line longer than {} bytes", options_.max_line_bytes)));
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (draining) {
        draining = false;
        continue;
      }
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      Result<nlohmann::json> msg = json::Parse(line);
      line.clear();
      if (msg && !msg->is_object()) msg = Fail("mcp: decode message: not a JSON object");
      Deliver(std::move(msg));
    }
  }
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
  std::string frame = json::Marshal(message);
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
  };
  if (Status st = WriteFrame(req); !st) {
    stop_waiting();
    return Fail(st.error());
  }
  const uint64_t cb = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> w(wait_mu_);
    wait_cv_.notify_all();
  });
  Result<nlohmann::json> msg = Fail("mcp: no response");
  {
    std::unique_lock<std::mutex> w(wait_mu_);
    wait_cv_.wait(w, [&] {
      return response_.has_value() || stream_error_.has_value() || closed_.load() || ctx.Done();
    });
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
  }
  ctx.RemoveCallback(cb);
  if (!msg) return Fail(msg.error());
  const nlohmann::json& m = *msg;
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
  return *result;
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
  nlohmann::json content;
  bool is_error = false;
  if (result->is_object()) {
    if (auto c = result->find("content"); c != result->end() && c->is_array()) content = *c;
    if (auto e = result->find("isError"); e != result->end() && e->is_boolean()) is_error = e->get<bool>();
  }
  std::string text = ContentText(content);
  if (text.empty() && !result->is_null()) text = json::Marshal(*result);
  nlohmann::json data = {{"raw", *result}};
  tools::ToolResult out;
  out.data = std::move(data);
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
  // Killing first unblocks a request stuck writing to or waiting on the server, so the lock
  // below is free soon after.
  (void)process_->Kill();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Pipe* in = process_->stdin_pipe()) in->Close();
  }
  if (reader_.joinable()) reader_.join();
  process_->Wait();
  return OK();
}

}  // namespace mavrel::mcpadapter
