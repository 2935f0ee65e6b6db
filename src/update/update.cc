/*
 * Compares the installed component versions with those a registry publishes for a channel, and
 * words the instructions for updating by hand. Check and ApplyGuidance both begin with
 * ResolveIdentity, which settles channel, registry and runtime version from several sources, and
 * pass the outcome to FetchChannelLatest. Lower-level failures travel upward as Result values;
 * those two absorb them, one as a failed report and the other by keeping a default installer
 * address. New fills in the path, clock and client that the methods rely on, and the ToJSON
 * functions shape the replies.
 */
#include "src/update/update.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "src/base/files.h"
#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/buildinfo/buildinfo.h"
#include "src/platform/platform.h"

#ifndef MAVREL_UPDATE_REGISTRY_URL
// Applies only when the build does not define the macro. ResolveIdentity consults it last, and
// only when the options carry no default registry of their own.
#define MAVREL_UPDATE_REGISTRY_URL ""
#endif

namespace mavrel::update {

namespace {

// 4 << 20 is 4,194,304 bytes. A longer registry reply is cut there while it streams, which bounds
// the memory one check can take.
constexpr size_t kMaxRegistryBody = 4 << 20;
constexpr size_t kMaxInstalledFile = 1 << 20;
constexpr std::chrono::seconds kRequestLimit{8};

// Ends the body read once the cap is reached; what was read so far is the body.
const Error kBodyCapReached("update: registry body cap reached");

std::string Trim(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// An unset variable and one holding only white space both read as "", so callers need only test
// for emptiness.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return Trim(v == nullptr ? "" : v);
}

// The result is an owned, trimmed copy. The views need to live only for the call, so temporaries
// such as Env(...) may stand in the braced list: they last until the full expression ends.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string s = Trim(t);
    if (!s.empty()) return s;
  }
  return "";
}

// " V1.2.0-RC1 " becomes "1.2.0-rc1". The lambda takes unsigned char because std::tolower is
// undefined for negative values other than EOF.
std::string NormalizeVersion(std::string_view v) {
  std::string s = Trim(v);
  if (s.starts_with('v')) s.erase(0, 1);
  if (s.starts_with('V')) s.erase(0, 1);
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Missing and null both read as "", while any other kind that is not a text throws. Call it only
// where the exception is caught, as the two decoders do to turn it into an Error.
std::string Str(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) throw nlohmann::json::type_error::create(302, fmt::format("{}: not a string", key), nullptr);
  return it->get<std::string>();
}

// A missing or null component comes back with empty name and version, which later code reads as
// "not known to be installed".
InstalledComponent Component(const nlohmann::json& obj, const char* key) {
  InstalledComponent c;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return c;
  if (!it->is_object()) throw nlohmann::json::type_error::create(302, fmt::format("{}: not an object", key), nullptr);
  c.name = Str(*it, "name");
  c.version = Str(*it, "version");
  return c;
}

Result<InstalledMeta> DecodeInstalled(std::string_view text) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json v, mavrel::json::Parse(text));
  if (!v.is_object()) return Fail(Error("installed.json is not an object"));
  // One member of the wrong kind rejects the whole document, so a half-filled record never leaves
  // the function. Unknown members are ignored.
  try {
    InstalledMeta m;
    m.channel = Str(v, "channel");
    m.platform = Str(v, "platform");
    m.registry = Str(v, "registry");
    m.runtime = Component(v, "runtime");
    m.tui = Component(v, "tui");
    m.plugin = Component(v, "plugin");
    m.installed_at = Str(v, "installed_at");
    return m;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<ChannelLatest> DecodeLatest(std::string_view text) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json v, mavrel::json::Parse(text));
  if (!v.is_object()) return Fail(Error("channel latest is not an object"));
  try {
    ChannelLatest l;
    l.channel = Str(v, "channel");
    l.generated_at = Str(v, "generated_at");
    l.install_script_url = Str(v, "install_script_url");
    if (auto it = v.find("components"); it != v.end() && !it->is_null()) {
      if (!it->is_object()) return Fail(Error("components: not an object"));
      for (const auto& [key, c] : it->items()) {
        // A null component keeps its key with no value, so it stays visible in the map.
        // DiffComponent treats it like a missing key.
        if (c.is_null()) {
          l.components[key] = std::nullopt;
          continue;
        }
        if (!c.is_object()) return Fail(Errorf("components.{}: not an object", key));
        l.components[key] = ChannelComponent{Str(c, "name"), Str(c, "version")};
      }
    }
    return l;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

ComponentDiff DiffComponent(std::string_view name, std::string_view current,
                            const ChannelLatest* latest, const std::string& key) {
  ComponentDiff d;
  d.name = std::string(name);
  d.current = Trim(current);
  if (latest == nullptr) return d;
  auto it = latest->components.find(key);
  if (it == latest->components.end() || !it->second) return d;
  // A component with no installed name borrows the registry's, so it can still be shown under a
  // name.
  if (d.name.empty()) d.name = it->second->name;
  d.latest = Trim(it->second->version);
  // Both versions must be known, so a component that is not installed never counts as updatable.
  // The test is for difference, not order: "v1.2.0" against "1.2.0" gives false, "1.2.0" against
  // "1.3.0" gives true, and so does the reverse.
  d.update_available = !d.latest.empty() && !d.current.empty() && !VersionsEqual(d.current, d.latest);
  return d;
}

// Stands in for the comparison when the registry gave no usable answer: no latest version and no
// update flag. The runtime is listed in every case, the other two only when a name or version is
// known; a successful check lists all three.
std::map<std::string, ComponentDiff> CurrentOnlyComponents(const InstalledMeta& m) {
  std::map<std::string, ComponentDiff> out;
  out["runtime"] = ComponentDiff{m.runtime.name, m.runtime.version, "", false};
  if (!Trim(m.tui.name).empty() || !Trim(m.tui.version).empty()) {
    out["tui"] = ComponentDiff{m.tui.name, m.tui.version, "", false};
  }
  if (!Trim(m.plugin.name).empty() || !Trim(m.plugin.version).empty()) {
    out["plugin"] = ComponentDiff{m.plugin.name, m.plugin.version, "", false};
  }
  return out;
}

}  // namespace

std::string BuiltinRegistryURL() { return MAVREL_UPDATE_REGISTRY_URL; }

std::string DefaultInstalledPath() {
  std::string home = Env("MAVREL_HOME");
  // With MAVREL_HOME set to /opt/m this gives /opt/m/code/installed.json.
  if (!home.empty()) return (std::filesystem::path(home) / "code" / "installed.json").string();
  return platform::MavrelPath({"code", "installed.json"});
}

// The bool is true when the file does not exist, which is a normal outcome with an empty record
// and not an error. Callers must look at it before using the record. A blank path means the
// default one.
Result<std::pair<InstalledMeta, bool>> LoadInstalled(std::string_view path_in) {
  std::string path = Trim(path_in);
  if (path.empty()) path = DefaultInstalledPath();
  // Only a regular file is read: a FIFO or a device named here is refused at once.
  Result<RegularFile> file = ReadRegularFile(Context::Background(), path, kMaxInstalledFile);
  if (!file) {
    const FileReadFailure* why = file.error().As<FileReadFailure>();
    // Only ENOENT from the open step means "not installed". A file that exists but cannot be read
    // must stay an error, or it would pass for a missing one.
    if (why != nullptr && why->kind == FileReadFailure::Kind::kOpen && why->err == ENOENT) {
      return std::pair<InstalledMeta, bool>{InstalledMeta{}, true};
    }
    if (why != nullptr && why->err != 0) return Fail(Errorf("open {}: cannot read", path));
    return Fail(Wrapf(file.error(), "read {}", path));
  }
  Result<InstalledMeta> m = DecodeInstalled(file->bytes);
  if (!m) return Fail(Error::Wrapped("parse installed.json: " + m.error().message(), m.error()));
  return std::pair<InstalledMeta, bool>{std::move(*m), false};
}

// Compares spelling after normalising, not meaning: "V2.0" equals "2.0", but "2.0" and "2.0.0"
// differ.
bool VersionsEqual(std::string_view a, std::string_view b) {
  return NormalizeVersion(a) == NormalizeVersion(b);
}

Checker Checker::New(Options o) {
  if (!o.http_client) {
    // The time limit applies only to a client made here; one given in the options is used as it
    // is. If creation fails, the client stays empty and FetchChannelLatest reports that on use.
    auto c = HttpClient::New({.total_timeout = kRequestLimit});
    if (c) o.http_client = std::move(*c);
  }
  if (Trim(o.installed_path).empty()) o.installed_path = DefaultInstalledPath();
  if (!o.now) o.now = [] { return std::chrono::system_clock::now(); };
  return Checker(std::move(o));
}

std::pair<InstalledMeta, std::string> Checker::ResolveIdentity() const {
  InstalledMeta m;
  std::string source = "buildinfo";
  auto loaded = LoadInstalled(opts_.installed_path);
  // A missing file and one that fails to load are handled alike: the load error is dropped and the
  // values come from the fallbacks below, so a damaged file does not stop a check.
  if (loaded && !loaded->second) {
    m = std::move(loaded->first);
    source = "installed.json";
  }
  // Options override what the file says. Only fields still blank after that go on to the
  // environment and then to the built-in value, so the environment cannot override installed.json.
  if (std::string c = Trim(opts_.channel); !c.empty()) m.channel = c;
  if (std::string r = Trim(opts_.registry_url); !r.empty()) m.registry = r;
  if (Trim(m.channel).empty()) m.channel = FirstNonEmpty({Env("MAVREL_CHANNEL"), "stable"});
  if (Trim(m.registry).empty()) {
    std::string builtin = opts_.default_registry ? *opts_.default_registry : BuiltinRegistryURL();
    m.registry = FirstNonEmpty({Env("MAVREL_REGISTRY_URL"), builtin});
  }
  // The version alone decides. A name without a version is kept, and the version then comes from
  // the options, the build or "dev", so the runtime version is never blank after this.
  if (Trim(m.runtime.version).empty()) {
    m.runtime.name = FirstNonEmpty({m.runtime.name, "mavreld"});
    m.runtime.version = FirstNonEmpty({opts_.current_version, buildinfo::Current().version, "dev"});
  }
  return {std::move(m), std::move(source)};
}

Result<ChannelLatest> Checker::FetchChannelLatest(const Context& ctx, std::string_view registry_in,
                                                  std::string_view channel_in) const {
  // Trailing slashes are removed so that the join below yields a single one: "host//" and "stable"
  // give "host/v1/channels/stable/latest".
  std::string registry = Trim(registry_in);
  while (!registry.empty() && registry.back() == '/') registry.pop_back();
  if (registry.empty()) return Fail(Error("registry URL is empty"));
  std::string channel = Trim(channel_in);
  if (channel.empty()) channel = "stable";
  if (!opts_.http_client) return Fail(Error("update: no HTTP client"));
  std::string url = fmt::format("{}/v1/channels/{}/latest", registry, channel);
  HttpRequest req{.method = "GET", .url = url};
  req.headers.Set("Accept", "application/json");
  std::string body;
  // Recorded from the headers because a read stopped at the cap ends in an error and leaves no
  // response to take the status from.
  int status = 0;
  HttpCallHooks hooks;
  hooks.on_headers = [&status](const HttpResponse& head) -> Status {
    status = head.status;
    return OK();
  };
  hooks.on_chunk = [&body](std::string_view chunk) -> Status {
    // The subtraction cannot wrap, since the body never grows past the cap. With 10 bytes of room
    // and a 16-byte chunk, 10 bytes are appended and the read is stopped.
    size_t room = kMaxRegistryBody - body.size();
    body.append(chunk.substr(0, room));
    if (body.size() >= kMaxRegistryBody) return Fail(kBodyCapReached);
    return OK();
  };
  Result<HttpResponse> resp = opts_.http_client->Stream(ctx, req, hooks);
  // Reaching the cap is the one failure let through; the status then decides whether the bytes
  // read so far go to the decoder or into the error text.
  if (!resp && !Is(resp.error(), kBodyCapReached)) return Fail(resp.error());
  if (resp) status = resp->status;
  if (status >= 200 && status <= 299) {
    Result<ChannelLatest> l = DecodeLatest(body);
    if (!l) return Fail(Error::Wrapped("decode channel latest: " + l.error().message(), l.error()));
    // A reply that does not name its channel is labelled with the one asked for.
    if (Trim(l->channel).empty()) l->channel = channel;
    return l;
  }
  std::string text = Trim(body);
  if (text.size() > 200) text = text.substr(0, 200) + "\u2026";
  return Fail(Errorf("registry {}: HTTP {}: {}", url, status, text));
}

CheckResult Checker::Check(const Context& ctx) const {
  // Taken before the request, so checked_at marks the start of the check and not the arrival of
  // the answer.
  auto now = opts_.now();
  auto [id, source] = ResolveIdentity();
  CheckResult r;
  r.ok = true;
  r.channel = id.channel;
  r.registry = id.registry;
  r.current = id.runtime.version;
  r.checked_at = gofmt::FormatRFC3339Nano(now, true);
  r.installed_at = id.installed_at;
  r.source = source;
  Result<ChannelLatest> latest = FetchChannelLatest(ctx, id.registry, id.channel);
  // The failure is reported inside the result, so the caller still learns the channel, the
  // registry and the installed versions.
  if (!latest) {
    r.ok = false;
    r.error = latest.error().message();
    r.components = CurrentOnlyComponents(id);
    return r;
  }
  r.install_script_url = latest->install_script_url;
  // A null or blank published version leaves r.latest as it was, and ToJSON omits an empty one.
  if (auto it = latest->components.find("runtime");
      it != latest->components.end() && it->second && !Trim(it->second->version).empty()) {
    r.latest = it->second->version;
  }
  r.components["runtime"] = DiffComponent(id.runtime.name, id.runtime.version, &*latest, "runtime");
  r.components["tui"] = DiffComponent(id.tui.name, id.tui.version, &*latest, "tui");
  r.components["plugin"] = DiffComponent(id.plugin.name, id.plugin.version, &*latest, "plugin");
  // One updatable component is enough to set the overall flag.
  for (const auto& [k, d] : r.components) r.update_available = r.update_available || d.update_available;
  if (!r.update_available && !r.latest.empty()) r.update_available = !VersionsEqual(r.current, r.latest);
  return r;
}

ApplyResult Checker::ApplyGuidance(const Context& ctx) const {
  auto [id, source] = ResolveIdentity();
  (void)source;
  std::string base = id.registry;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string installer = base + "/install.sh";
  // A failed fetch is tolerated here: the installer under the registry's base address stays in
  // place. A published script address replaces it only when it is not blank.
  if (auto latest = FetchChannelLatest(ctx, id.registry, id.channel)) {
    if (std::string u = Trim(latest->install_script_url); !u.empty()) installer = u;
  }
  ApplyResult a;
  a.guidance = fmt::format(
      "Stop the Mavrel runtime, then re-run the installer noninteractively, for example:\n"
      "  MAVREL_CHANNEL={} MAVREL_REGISTRY_URL={} MAVREL_NONINTERACTIVE=1 curl -fsSL {} | bash\n"
      "After install completes, start the runtime again.",
      id.channel, id.registry, installer);
  a.channel = id.channel;
  a.registry = id.registry;
  a.install_script_url = installer;
  return a;
}

nlohmann::ordered_json ToJSON(const CheckResult& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j["channel"] = r.channel;
  j["registry"] = r.registry;
  j["current"] = r.current;
  // Optional texts are left out when empty, so a missing key tells the reader that the value is
  // unknown.
  if (!r.latest.empty()) j["latest"] = r.latest;
  j["update_available"] = r.update_available;
  nlohmann::ordered_json comps = nlohmann::ordered_json::object();
  for (const auto& [k, d] : r.components) {
    nlohmann::ordered_json c;
    if (!d.name.empty()) c["name"] = d.name;
    c["current"] = d.current;
    if (!d.latest.empty()) c["latest"] = d.latest;
    c["update_available"] = d.update_available;
    comps[k] = std::move(c);
  }
  j["components"] = std::move(comps);
  j["checked_at"] = r.checked_at;
  if (!r.installed_at.empty()) j["installed_at"] = r.installed_at;
  if (!r.install_script_url.empty()) j["install_script_url"] = r.install_script_url;
  if (!r.source.empty()) j["source"] = r.source;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

nlohmann::ordered_json ToJSON(const ApplyResult& r) {
  nlohmann::ordered_json j;
  // These values are fixed because nothing is installed here; the reply only carries guidance, and
  // a reader must not take it for a completed update.
  j["ok"] = false;
  j["supported"] = false;
  j["restart_required"] = true;
  j["message"] = "in-process update apply is not supported; self-replacing the running runtime is unsafe";
  j["guidance"] = r.guidance;
  if (!r.channel.empty()) j["channel"] = r.channel;
  if (!r.registry.empty()) j["registry"] = r.registry;
  if (!r.install_script_url.empty()) j["install_script_url"] = r.install_script_url;
  return j;
}

}  // namespace mavrel::update
