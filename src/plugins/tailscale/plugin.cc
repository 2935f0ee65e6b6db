/*
 * Keeps the plug-in's settings and at most one Node, and offers them as three tools for status,
 * login and configuration. Start registers the tools and, when a key is set, launches the node in
 * a background task; Login and Configure launch it on demand, and all of them go through
 * StartServer. Settings and the node pointer share one mutex, which is released while a node
 * starts, comes online or closes. A node whose daemon has ended is taken out of server_ by the
 * next status, login, configure or start call, which makes room for a new one.
 */
#include "src/plugins/tailscale/plugin.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "src/base/gofmt.h"
#include "src/base/json.h"

namespace mavrel::plugins::tailscale {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each entry built here is optional; Manifest adds extra marks such as "secret" to single entries
// afterwards.
json Setting(const char* type, json def, const char* description) {
  return json{{"type", type}, {"default", std::move(def)}, {"description", description},
              {"required", false}};
}

// A non-empty text argument, or nullopt.
std::optional<std::string> NonEmptyText(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  // The type check must come before get_ref, which throws on a value of another type. An empty
  // string counts as absent, so callers keep the value they already hold.
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Creates `dir` and its missing parents with mode 0755.
Status MakeDirs(const std::string& dir) {
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn; a level that already exists answers EEXIST
  // and is passed over.
  fs::path built;
  for (const auto& part : fs::path(dir)) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error(fmt::format("mkdir {}: {}", built.string(), std::strerror(errno))));
    }
  }
  // EEXIST is also what mkdir reports for a plain file, so the final path is checked here. stat
  // follows links, so a link to a directory is accepted. An empty path skips the loop and fails
  // here.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Error(fmt::format("{} is not a directory", dir)));
  }
  return OK();
}

// "[a b c]"
std::string Bracketed(const std::vector<std::string>& names) {
  // An empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

// Base of the three tools. It holds the plug-in weakly, so a tool still held by the registry does
// not keep the plug-in alive; a call that comes after the plug-in's end gets the answer of Gone.
class PluginTool : public tools::Tool {
 public:
  explicit PluginTool(std::weak_ptr<Plugin> plugin) : plugin_(std::move(plugin)) {}

 protected:
  std::shared_ptr<Plugin> plugin() const { return plugin_.lock(); }
  static Outcome Answer(tools::ToolResult r) { return Outcome{.result = std::move(r)}; }
  static Outcome Gone() { return Answer(tools::Failed("tailscale plugin unavailable")); }

 private:
  std::weak_ptr<Plugin> plugin_;
};

class StatusTool : public PluginTool {
 public:
  using PluginTool::PluginTool;
  tools::ToolDefinition Definition() const override {
    return {.name = kStatusTool,
            .description = "Get the current Tailscale node status including IP address, online "
                           "state, and configuration.",
            .source = tools::kSourceInProcess};
  }
  Outcome Execute(const Context&, const tools::Args&, const tools::ToolContext&) override {
    auto p = plugin();
    if (!p) return Gone();
    // One status object serves twice, as indented text and as structured data. Reading it can also
    // retire a node whose daemon has ended.
    json status = p->NodeStatus();
    return Answer(tools::Succeeded(mavrel::json::MarshalIndent(status, "", "  "), status));
  }
};

class LoginTool : public PluginTool {
 public:
  using PluginTool::PluginTool;
  tools::ToolDefinition Definition() const override {
    return {.name = kLoginTool,
            .description = "Login to Tailscale using an auth key. Starts the embedded node "
                           "server when it is not already running.",
            .parameters = {tools::Param("auth_key", "string",
                                        "Tailscale auth key for authentication")},
            .source = tools::kSourceInProcess};
  }
  Outcome Execute(const Context& ctx, const tools::Args& args,
                  const tools::ToolContext&) override {
    // The strong pointer keeps the plug-in alive until Login returns, even if its owner lets go of
    // it while the node is starting.
    auto p = plugin();
    if (!p) return Gone();
    return Answer(p->Login(ctx, args));
  }
};

class ConfigureTool : public PluginTool {
 public:
  using PluginTool::PluginTool;
  tools::ToolDefinition Definition() const override {
    tools::ToolParameter routes =
        tools::Param("routes", "array", "CIDR routes to route through TUN interface");
    // Providers that check tool schemas want an array's element type.
    routes.items = json{{"type", "string"}};
    return {.name = kConfigureTool,
            .description = "Configure the Tailscale node: set hostname, auth key, custom DERP "
                           "relay, TUN, and routes.",
            .parameters = {tools::Param("hostname", "string", "Hostname for this Tailscale node"),
                           tools::Param("auth_key", "string",
                                        "Tailscale auth key for authentication"),
                           tools::Param("derp_url", "string",
                                        "Custom DERP map URL for self-hosted relay nodes"),
                           tools::Param("tun", "boolean",
                                        "Enable TUN virtual network interface (default: true)"),
                           std::move(routes)},
            .source = tools::kSourceInProcess};
  }
  Outcome Execute(const Context& ctx, const tools::Args& args,
                  const tools::ToolContext&) override {
    auto p = plugin();
    if (!p) return Gone();
    return Answer(p->Configure(ctx, args));
  }
};

}  // namespace

json Manifest() {
  json schema = {
      {"hostname", Setting("string", kDefaultHostname, "Hostname for this Tailscale node")},
      {"auth_key", Setting("string", "", "Tailscale auth key for authentication")},
      {"state_dir", Setting("string", kDefaultStateDir,
                            "State directory of the embedded Tailscale node")},
      {"derp_url", Setting("string", "", "Custom DERP map URL")},
      {"tun", Setting("boolean", true, "Enable TUN virtual network interface")},
  };
  // The marks are set on the finished schema because Setting writes only the fields that all
  // entries share.
  schema["auth_key"]["secret"] = true;
  schema["state_dir"]["format"] = "directory";
  return json{
      {"id", kPluginID},
      {"name", kPluginID},
      {"version", kVersion},
      {"description", "Embedded Tailscale node, integrated through the node library"},
      {"author", "Mavrel"},
      {"type", "tool"},
      {"mode", "managed"},
      {"transport", "in-process"},
      {"trust", "builtin"},
      {"capabilities", {{"wants", {"tool.register"}}, {"provides", {"network.tailscale"}}}},
      {"config_schema", std::move(schema)},
  };
}

Plugin::Plugin(PluginOptions options)
    : options_(std::move(options)), log_(logging::Component("plugin.tailscale")) {}

// Tools get their pointer from weak_from_this, which is empty unless a shared_ptr owns the
// plug-in, so instances have to be created this way.
std::shared_ptr<Plugin> Plugin::NewInProcess(PluginOptions options) {
  return std::shared_ptr<Plugin>(new Plugin(std::move(options)));
}

Plugin::~Plugin() {
  // The background start task uses `this`, so it is stopped before the node is taken and the
  // members go away.
  tasks_.Stop();
  std::shared_ptr<Node> node;
  {
    std::lock_guard lock(mu_);
    node = std::move(server_);
  }
  if (node != nullptr) (void)node->Close();
}

json Plugin::Manifest() const { return tailscale::Manifest(); }

// Values of the wrong type are ignored, and an empty host name, key or state directory keeps the
// current one. A node already running is not touched: StartServer reads these fields when it
// builds the next one.
void Plugin::SetRuntimeConfig(const json& settings) {
  std::lock_guard lock(mu_);
  runtime_cfg_ = settings.is_object() ? settings : json::object();
  if (auto v = NonEmptyText(runtime_cfg_, "hostname")) hostname_ = *v;
  if (auto v = NonEmptyText(runtime_cfg_, "auth_key")) auth_key_ = *v;
  if (auto v = NonEmptyText(runtime_cfg_, "state_dir")) state_dir_ = *v;
  // Unlike the texts above, an empty string is accepted here and clears the stored URL.
  if (auto it = runtime_cfg_.find("derp_url"); it != runtime_cfg_.end() && it->is_string()) {
    derp_url_ = it->get<std::string>();
  }
  if (auto it = runtime_cfg_.find("tun"); it != runtime_cfg_.end() && it->is_boolean()) {
    tun_enabled_ = it->get<bool>();
  }
}

// Does nothing, as this plug-in uses neither manager.
void Plugin::Wire(perception::PerceptionManager*, perception::TransmissionManager*) {}

// The pointer is not owned. Start registers the tools in the registry set at that moment and Stop
// unregisters them from the one set when it runs, so it should not be exchanged in between.
void Plugin::SetToolRegistry(tools::Registry* registry) {
  std::lock_guard lock(mu_);
  tool_reg_ = registry;
}

void Plugin::RegisterTools(tools::Registry* registry) {
  std::weak_ptr<Plugin> self = weak_from_this();
  std::shared_ptr<tools::Tool> all[] = {std::make_shared<StatusTool>(self),
                                        std::make_shared<LoginTool>(self),
                                        std::make_shared<ConfigureTool>(self)};
  for (auto& tool : all) {
    // Read before the tool is moved into Register, because the warning below still needs the name.
    // One failed registration does not keep the others from being tried.
    std::string name = tool->Definition().name;
    if (Status st = registry->Register(std::move(tool)); !st) {
      log_.Warn("tailscale.tool_register_failed", {{"tool", name}, {"err", st.error()}});
    }
  }
}

Status Plugin::Start(const Context& ctx) {
  tools::Registry* registry = nullptr;
  bool has_key = false;
  std::string hostname;
  {
    std::lock_guard lock(mu_);
    if (started_) return OK();
    // Set under the same lock as the check, so of two concurrent calls only one registers tools
    // and launches the node.
    started_ = true;
    started_at_ = std::chrono::system_clock::now();
    registry = tool_reg_;
    has_key = !auth_key_.empty();
    hostname = hostname_;
  }
  // Tools are registered even without a key, since the login tool is a way to supply one. The
  // plug-in's lock is not held during the registry's calls.
  if (registry != nullptr) RegisterTools(registry);
  // StartServer can wait for the daemon and then for the network, so it runs as a task. Its
  // failure is only logged; Start has returned OK by then or will do so regardless.
  if (has_key) {
    // The start context bounds the node's start; the plug-in's end cancels it as well.
    tasks_.GoSafe("plugin.tailscale.start", [this, start_ctx = ctx](const Context& group) {
      auto [node_ctx, cancel] = WithCancel(start_ctx);
      // node_ctx descends from the start context alone; this hook links it to the task group. The
      // callback owns a copy of cancel, so it does not depend on this frame's variable.
      const uint64_t hook = group.OnCancel([cancel = cancel] { cancel(); });
      if (Status st = StartServer(node_ctx); !st) {
        log_.Warn("tailscale.start_failed", {{"err", st.error()}});
      }
      group.RemoveCallback(hook);
      cancel();
    });
  }
  log_.Info("tailscale.started", {{"hostname", hostname}, {"has_auth_key", has_key}});
  return OK();
}

// A call without a preceding Start, or a repeated one, returns OK at once. Taking the node out of
// server_ under the lock gives this call sole charge of closing it and lets a later start install
// a new one.
Status Plugin::Stop(const Context&) {
  tools::Registry* registry = nullptr;
  std::shared_ptr<Node> node;
  {
    std::lock_guard lock(mu_);
    if (!started_) return OK();
    started_ = false;
    node = std::move(server_);
    server_ = nullptr;
    registry = tool_reg_;
  }
  if (registry != nullptr) {
    registry->Unregister(kStatusTool);
    registry->Unregister(kLoginTool);
    registry->Unregister(kConfigureTool);
  }
  if (node != nullptr) {
    // If closing fails the error is returned, but the plug-in already counts as stopped, so
    // calling Stop again does not retry it.
    if (Status st = node->Close(); !st) {
      log_.Warn("tailscale.server_close_failed", {{"err", st.error()}});
      return st;
    }
  }
  log_.Info("tailscale.stopped");
  return OK();
}

// The caller holds mu_. It should let the returned node go only after unlocking, because its
// destructor runs Close. Null means there is no node or its daemon has not ended. Exited takes the
// node's own mutex, so the lock order is plug-in first, then node.
std::shared_ptr<Node> Plugin::TakeExitedNodeLocked() {
  if (server_ == nullptr || !server_->Exited()) return nullptr;
  log_.Warn("tailscale.node_exited", {{"hostname", hostname_}});
  return std::exchange(server_, nullptr);
}

// The caller holds mu_. The auth key must stay out of this object, which is handed to tool
// callers. "running" tells only that a node is installed: it is already true while the daemon
// starts and before an address is known. "routes" is null until Configure has stored a list, and
// [] after it stored an empty one.
json Plugin::NodeStatusLocked() const {
  json status = {
      {"plugin", kPluginID},
      {"version", kVersion},
      {"platform", "linux/amd64"},
      {"state_dir", state_dir_},
      {"hostname", hostname_},
      {"running", server_ != nullptr},
      {"ip_address", ip_address_},
      {"tun", tun_enabled_},
      {"routes", routes_ ? json(*routes_) : json(nullptr)},
      {"derp_url", derp_url_},
  };
  // This is the time of the plug-in's last Start, not the node's; the field is absent before the
  // first one.
  if (started_at_) status["started_at"] = gofmt::FormatRFC3339(*started_at_, true);
  return status;
}

json Plugin::NodeStatus() {
  // Declared before the lock so that it is destroyed after it: locals go in reverse order, so mu_
  // is free when the old node's destructor closes it.
  std::shared_ptr<Node> exited;
  std::lock_guard lock(mu_);
  exited = TakeExitedNodeLocked();
  return NodeStatusLocked();
}

// Lists only the key held now, not one that Login or Configure has replaced. Without a key the
// list is empty and does not contain an empty string.
std::vector<std::string> Plugin::HeldSecrets() const {
  std::lock_guard<std::mutex> l(mu_);
  if (auth_key_.empty()) return {};
  return {auth_key_};
}

// The names must match the daemon's state file and the key file written by Node::Up. Paths are
// given whether or not the files exist; the key file is there only while `up` runs.
std::vector<std::string> Plugin::SecretFiles() const {
  std::lock_guard<std::mutex> l(mu_);
  const std::filesystem::path dir(state_dir_);
  return {(dir / "tailscaled.state").string(), (dir / "authkey").string()};
}

bool Plugin::ExposesLoopback() const {
  std::lock_guard lock(mu_);
  // The second half covers the time between Start and the moment its background task installs the
  // node, when server_ is still null.
  return server_ != nullptr || (started_ && !auth_key_.empty());
}

void Plugin::SetJoinGuard(std::function<Status(const Context&)> guard) {
  std::lock_guard lock(mu_);
  join_guard_ = std::move(guard);
}

Status Plugin::StartServer(const Context& ctx) {
  std::function<Status(const Context&)> guard;
  {
    std::lock_guard lock(mu_);
    // Copied so that the guard runs without mu_ and may call back into the plug-in. A guard
    // exchanged later takes effect at the next start.
    guard = join_guard_;
  }
  if (guard) {
    // A refusal ends the start before a directory is created or a process spawned.
    if (Status st = guard(ctx); !st) return Fail(Wrap(st.error(), "tailscale node"));
  }
  std::shared_ptr<Node> node;
  std::shared_ptr<Node> exited;
  {
    std::lock_guard lock(mu_);
    exited = TakeExitedNodeLocked();
    // This check and the assignment to server_ below share one lock, so of two concurrent starters
    // the second is refused.
    if (server_ != nullptr) return Fail(Error("server already running"));
    if (Status st = MakeDirs(state_dir_); !st) {
      return Fail(Error::Wrapped("create state dir: " + st.error().message(), st.error()));
    }
    node = std::make_shared<Node>(NodeOptions{.state_dir = state_dir_,
                                              .hostname = hostname_,
                                              .auth_key = auth_key_,
                                              .search_path = options_.search_path,
                                              .ready_timeout = options_.ready_timeout,
                                              .close_grace = options_.close_grace});
    // Installed before it is started, so that Stop can find and close a node still waiting for its
    // socket; Node::Start then gives up.
    server_ = node;
  }
  if (Status st = node->Start(ctx); !st) {
    (void)node->Close();
    std::lock_guard lock(mu_);
    // Stop may have removed this node meanwhile, and another start may have installed its own;
    // only our own entry is cleared.
    if (server_ == node) server_ = nullptr;
    return Fail(Wrap(st.error(), "tailscale node"));
  }
  // One deadline covers both CLI calls inside Up. With a limit of 60 s, an `up` that takes 50 s
  // leaves 10 s for the status query.
  auto [up_ctx, cancel] = WithTimeout(ctx, options_.online_timeout);
  auto ips = node->Up(up_ctx);
  cancel();
  // The daemon stays installed when it does not come online, and the result is still OK. Callers
  // must not read OK as proof of an address.
  if (!ips) {
    log_.Warn("tailscale.up_failed", {{"err", ips.error()}});
    return OK();
  }
  std::string ip;
  std::string hostname;
  {
    std::lock_guard lock(mu_);
    // The node may report several addresses and the first is kept. With an empty list the previous
    // value stays, and front() is not called, which would be undefined.
    if (!ips->empty()) ip_address_ = ips->front();
    ip = ip_address_;
    hostname = hostname_;
  }
  log_.Info("tailscale.node_online", {{"hostname", hostname}, {"ip", ip}});
  return OK();
}

tools::ToolResult Plugin::Login(const Context& ctx, const json& args) {
  std::shared_ptr<Node> exited;
  {
    std::lock_guard lock(mu_);
    // The key is stored even if the node turns out to be running; it is then used by the next
    // start.
    if (auto key = NonEmptyText(args, "auth_key")) auth_key_ = *key;
    if (auth_key_.empty()) {
      return tools::Failed(
          "no auth_key provided; set it via tailscale_login or tailscale_configure");
    }
    exited = TakeExitedNodeLocked();
    if (server_ != nullptr) {
      return tools::Succeeded("Tailscale node is already running", NodeStatusLocked());
    }
  }
  // Closing the old node removes the socket file, whose path the new node shares if the state
  // directory is unchanged. It must therefore be gone before StartServer runs, and it is released
  // here, outside the lock.
  exited.reset();
  if (Status st = StartServer(ctx); !st) {
    return tools::Failed("failed to start: " + st.error().message());
  }
  json status = NodeStatus();
  return tools::Succeeded(fmt::format("Tailscale node started: hostname={}, ip={}",
                                      status["hostname"].get<std::string>(),
                                      status["ip_address"].get<std::string>()),
                          status);
}

// "changed" names each argument that was accepted, even when its value equals the old one;
// arguments of the wrong type are skipped silently. A node already running keeps the options it
// was built with.
tools::ToolResult Plugin::Configure(const Context& ctx, const json& args) {
  std::vector<std::string> changed;
  bool start = false;
  std::shared_ptr<Node> exited;
  {
    std::lock_guard lock(mu_);
    if (auto v = NonEmptyText(args, "hostname")) {
      hostname_ = *v;
      changed.push_back("hostname");
    }
    if (auto v = NonEmptyText(args, "auth_key")) {
      auth_key_ = *v;
      changed.push_back("auth_key");
    }
    if (auto v = NonEmptyText(args, "derp_url")) {
      derp_url_ = *v;
      changed.push_back("derp_url");
    }
    if (args.is_object()) {
      if (auto it = args.find("tun"); it != args.end() && it->is_boolean()) {
        tun_enabled_ = it->get<bool>();
        changed.push_back("tun");
      }
      if (auto it = args.find("routes"); it != args.end() && it->is_array()) {
        std::vector<std::string> routes;
        for (const auto& r : *it) {
          if (r.is_string()) routes.push_back(r.get<std::string>());
        }
        routes_ = std::move(routes);
        changed.push_back("routes");
      }
    }
    exited = TakeExitedNodeLocked();
    // Decided under the lock but acted on after it; StartServer repeats the check, so a start that
    // got in first makes this one fail.
    start = !auth_key_.empty() && server_ == nullptr;
  }
  if (start) {
    if (Status st = StartServer(ctx); !st) {
      tools::ToolResult r =
          tools::Failed("configuration saved but failed to start: " + st.error().message());
      // The new settings stay stored after a failed start, so the failure also carries the list of
      // what was changed.
      r.data = json{{"changed", changed}};
      return r;
    }
  }
  json status = NodeStatus();
  status["changed"] = changed;
  return tools::Succeeded("Configuration updated: " + Bracketed(changed), status);
}

}  // namespace mavrel::plugins::tailscale
