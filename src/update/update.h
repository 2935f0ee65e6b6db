// The update checker: compares the components recorded as installed on this machine
// ("installed.json") with the latest release that an update registry publishes for a release
// channel. It never replaces the running program; applying an update is left to the installer.
// A Checker keeps no state besides its options; it is safe for concurrent use.
#ifndef MAVREL_UPDATE_UPDATE_H_
#define MAVREL_UPDATE_UPDATE_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"

namespace mavrel::update {

struct Options {
  std::string installed_path;  // empty: DefaultInstalledPath()
  std::string registry_url;    // overrides what installed.json names
  std::string channel;         // overrides what installed.json names
  std::shared_ptr<HttpClient> http_client;  // null: a client with an 8 s whole-request limit
  std::function<std::chrono::system_clock::time_point()> now;  // null: the wall clock
  std::string current_version;  // empty: the build's version
  // The registry used when nothing else names one; empty unless the build sets one.
  std::optional<std::string> default_registry;
};

struct InstalledComponent {
  std::string name;
  std::string version;
};

struct InstalledMeta {
  std::string channel;
  std::string platform;
  std::string registry;
  InstalledComponent runtime;
  InstalledComponent tui;
  InstalledComponent plugin;
  std::string installed_at;
};

struct ChannelComponent {
  std::string name;
  std::string version;
};

struct ChannelLatest {
  std::string channel;
  std::string generated_at;
  // Key to component; an entry of null is kept as absent.
  std::map<std::string, std::optional<ChannelComponent>> components;
  std::string install_script_url;
};

struct ComponentDiff {
  std::string name;
  std::string current;
  std::string latest;
  bool update_available = false;
};

struct CheckResult {
  bool ok = false;
  std::string channel;
  std::string registry;
  std::string current;
  std::string latest;
  bool update_available = false;
  std::map<std::string, ComponentDiff> components;
  std::string checked_at;
  std::string installed_at;
  std::string install_script_url;
  std::string source;
  std::string error;
};

struct ApplyResult {
  std::string guidance;
  std::string channel;
  std::string registry;
  std::string install_script_url;
};

nlohmann::ordered_json ToJSON(const CheckResult& r);
nlohmann::ordered_json ToJSON(const ApplyResult& r);

// The registry address built into the program (empty unless the build names one).
std::string BuiltinRegistryURL();

std::string DefaultInstalledPath();
// (record, missing). A file that does not exist is not an error.
Result<std::pair<InstalledMeta, bool>> LoadInstalled(std::string_view path);

// Normalised equality: one leading "v" then one leading "V" dropped, case folded.
bool VersionsEqual(std::string_view a, std::string_view b);

class Checker {
 public:
  static Checker New(Options options);

  // The installed identity in effect and its source word ("installed.json" or "buildinfo").
  std::pair<InstalledMeta, std::string> ResolveIdentity() const;
  Result<ChannelLatest> FetchChannelLatest(const Context& ctx, std::string_view registry,
                                           std::string_view channel) const;
  CheckResult Check(const Context& ctx) const;
  ApplyResult ApplyGuidance(const Context& ctx) const;

 private:
  explicit Checker(Options o) : opts_(std::move(o)) {}
  Options opts_;
};

}  // namespace mavrel::update

#endif  // MAVREL_UPDATE_UPDATE_H_
