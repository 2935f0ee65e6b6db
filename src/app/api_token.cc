// The administration token's life: resolved and seeded at start-up, reported, regenerated.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <soci/soci.h>

#include "src/app/api_server.h"
#include "src/app/application_internal.h"
#include "src/base/utf8.h"
#include "src/config/bootstrap.h"
#include "src/db/database.h"
#include "src/models/config_entry.h"
#include "src/models/record.h"
#include "src/secret/vault.h"

namespace mavrel::app::internal {

namespace {

// Keeps one token in step across three places: the live holder that APIAuthToken reads, the copy
// in the boot settings and a sealed row in the database. At start-up a stored row wins, and
// otherwise the boot token is applied and stored. Later changes, generated ones included, pass
// through SetAPIAuthToken, which validates, stores and then applies. change_mu_ spans store and
// apply, and the locks for the live holder and the boot copy are taken inside it.
constexpr std::string_view kTokenSecret = "api_auth_token";
// The count and the delete address the row by this key, while the vault is given kTokenSecret.
// Both must lead to the same entry, or a stored token would be taken for absent.
constexpr std::string_view kTokenRowKey = "secret.api_auth_token";

std::string TrimCopy(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

}  // namespace

std::string APIAuth::APIAuthToken() const {
  // A missing holder and an empty token look alike to callers: both mean that no token is
  // configured.
  if (app_ == nullptr || !app_->api_token) return "";
  return TrimCopy(app_->api_token->Load());
}

bool APIAuth::APIAuthPersistAvailable() const { return app_ != nullptr && app_->db != nullptr; }

void APIAuth::ApplyLiveAPIAuthToken(std::string_view token) {
  std::string t = TrimCopy(token);
  std::lock_guard lock(app_->runtime_mu);
  if (!app_->api_token) app_->api_token = std::make_shared<APIAuthHolder>();
  // The existing holder is updated, not replaced, so whoever shares the pointer sees the new
  // token.
  app_->api_token->Store(t);
  std::lock_guard text_lock(app_->boot_token_mu);
  app_->boot.api_auth_token = t;
}

// The flag says whether a row exists, so a blank stored token ("", true) stays distinct from
// nothing stored ("", false).
Result<std::pair<std::string, bool>> APIAuth::LoadPersistedAPIAuthToken(const Context& ctx) {
  if (app_->db == nullptr) return std::pair<std::string, bool>{"", false};
  int64_t rows = 0;
  Status counted = app_->db->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(
        rows, models::Count<models::ConfigEntry>(
                  s, models::Query{.where = "\"key\" = ?", .args = {std::string(kTokenRowKey)}}));
    return OK();
  });
  if (!counted) {
    return Fail(Error::Wrapped("load api auth token: " + counted.error().message(), counted.error()));
  }
  // Counting first lets an absent row be a normal answer, while a failed query or vault read
  // reaches the caller as an error.
  if (rows == 0) return std::pair<std::string, bool>{"", false};
  secret::Vault vault(app_->db.get(), app_->cipher.get());
  Result<std::string> value = vault.Get(ctx, kTokenSecret);
  if (!value) {
    return Fail(Error::Wrapped("load api auth token: " + value.error().message(), value.error()));
  }
  return std::pair<std::string, bool>{TrimCopy(*value), true};
}

// An empty token means removal: "  " trims to "" and deletes the row. Without a database this
// succeeds and stores nothing, so callers that report persistence ask APIAuthPersistAvailable.
Status APIAuth::PersistAPIAuthToken(const Context& ctx, std::string_view token) {
  if (app_->db == nullptr) return OK();
  std::string t = TrimCopy(token);
  if (!t.empty()) {
    secret::Vault vault(app_->db.get(), app_->cipher.get());
    Status st = vault.Set(ctx, kTokenSecret, t);
    if (!st) return Fail(Error::Wrapped("persist api auth token: " + st.error().message(), st.error()));
    return OK();
  }
  Status st = app_->db->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(
        int64_t n, models::Delete<models::ConfigEntry>(
                       s, models::Query{.where = "\"key\" = ?", .args = {std::string(kTokenRowKey)}}));
    (void)n;
    return OK();
  });
  if (!st) return Fail(Error::Wrapped("clear api auth token: " + st.error().message(), st.error()));
  return OK();
}

Status APIAuth::ResolveAndSeedAPIAuthToken(const Context& ctx) {
  if (app_ == nullptr) return Fail(Error("application is nil"));
  if (app_->db == nullptr) return OK();
  std::lock_guard lock(change_mu_);
  MAVREL_ASSIGN_OR_RETURN(auto stored, LoadPersistedAPIAuthToken(ctx));
  // With "abc" stored and "xyz" in the boot settings, "abc" becomes live and overwrites the boot
  // copy.
  if (stored.second) {
    ApplyLiveAPIAuthToken(stored.first);
    return OK();
  }
  std::string boot = TrimCopy(app_->boot.api_auth_token);
  if (boot.empty()) return OK();
  // Applied before storing, unlike in SetAPIAuthToken: the boot token is in the holder since
  // construction, so a failed store returns an error but leaves it in force.
  ApplyLiveAPIAuthToken(boot);
  return PersistAPIAuthToken(ctx, boot);
}

void APIAuth::SetLoopbackExposure(std::function<bool()> exposed) {
  std::lock_guard lock(mu_);
  exposed_ = std::move(exposed);
}

bool APIAuth::LoopbackExposed() const {
  std::function<bool()> exposed;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called after its release, so the callback never runs while mu_ is
    // held. An unset callback counts as not exposed.
    exposed = exposed_;
  }
  return exposed && exposed();
}

Status APIAuth::EnsureAPIAuthTokenForExposure(const Context& ctx) {
  if (app_ == nullptr) return Fail(Error("application is nil"));
  // Held from the check to the store, so of two calls at once the second finds the first one's
  // token and creates none. SetAPIAuthToken takes change_mu_ inside this lock, never the other way
  // round.
  std::lock_guard lock(ensure_mu_);
  if (!APIAuthToken().empty()) return OK();
  if (!APIAuthPersistAvailable()) {
    return Fail(Error("an api_auth_token is required before joining a tailnet"));
  }
  MAVREL_ASSIGN_OR_RETURN(std::string token, GenerateAPIAuthToken());
  // Written for the operator first: a stored token they cannot read would lock them out.
  const std::filesystem::path path = std::filesystem::path(app_->boot.data_dir) / "api_auth_token";
  // In the same directory as the target, so the rename replaces it in one step and a reader never
  // sees a half-written token.
  const std::string tmp = path.string() + ".tmp";
  {
    // O_TRUNC reuses a leftover temporary file, O_NOFOLLOW refuses a symbolic link in its place,
    // and a newly created file is open to its owner alone.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(Errorf("write {}: {}", tmp, std::strerror(errno)));
    const std::string text = token + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Closed before either result is tested, so a short write does not leak the descriptor.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
      ::unlink(tmp.c_str());
      return Fail(Errorf("write {}: failed", tmp));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Fail(Errorf("rename {}: {}", tmp, std::strerror(errno)));
  }
  MAVREL_RETURN_IF_ERROR(SetAPIAuthToken(ctx, token));
  app_->log.Warn("api.auth_token_created",
                 {{"reason", "the host joins a tailnet, whose peers reach its loopback address"},
                  {"path", path.string()},
                  {"token_preview", MaskAPIAuthToken(token)}});
  return OK();
}

Status APIAuth::SetAPIAuthToken(const Context& ctx, std::string_view token) {
  if (app_ == nullptr) return Fail(Error("application is nil"));
  std::string t = TrimCopy(token);
  MAVREL_RETURN_IF_ERROR(ValidateAPIAuthConfig(app_->boot.api_host, t));
  // Clearing is refused even on a loopback bind address while that address can be reached from
  // outside.
  if (t.empty() && LoopbackExposed()) {
    return Fail(Error("api_auth_token is required while the host is on a tailnet"));
  }
  // Stored first: a token that only lives in memory would be lost at the next start, and a
  // failed store must leave the token the caller already holds in force. Store and apply are
  // one step for other changes: two at once (a double click) could otherwise store one token
  // and leave the other live, and the next start would lock out whoever holds the live one.
  std::lock_guard lock(change_mu_);
  MAVREL_RETURN_IF_ERROR(PersistAPIAuthToken(ctx, t));
  ApplyLiveAPIAuthToken(t);
  return OK();
}

// The source is worked out by comparing values, not remembered. The first match wins: a token both
// stored and set in the environment reports "db". A failed load only moves on to the next
// candidate.
std::string APIAuth::APIAuthTokenSource() {
  std::string live = APIAuthToken();
  if (live.empty()) return "none";
  if (app_->db != nullptr) {
    auto stored = LoadPersistedAPIAuthToken(Context::Background());
    if (stored && stored->second && stored->first == live) return "db";
  }
  // The variable is gone from the environment by now; its value at start-up is kept.
  std::string env_token = TrimCopy(config::SecretVariableAtStart("API_AUTH_TOKEN"));
  if (!env_token.empty() && env_token == live) return "env";
  std::string boot;
  {
    std::lock_guard lock(app_->boot_token_mu);
    boot = app_->boot.api_auth_token;
  }
  if (TrimCopy(boot) == live) return "yaml";
  return "runtime";
}

Result<nlohmann::ordered_json> APIAuth::APIAuthStatus(bool reveal) {
  if (app_ == nullptr) return Fail(Error("application is nil"));
  std::string live = APIAuthToken();
  bool configured = !live.empty();
  nlohmann::ordered_json out;
  out["configured"] = configured;
  // False only with no token, a loopback bind address and no exposure.
  out["required"] = configured || !IsLoopbackBindHost(app_->boot.api_host) || LoopbackExposed();
  out["bind_host"] = app_->boot.api_host;
  out["source"] = APIAuthTokenSource();
  out["persist_available"] = APIAuthPersistAvailable();
  if (configured) out["token_preview"] = MaskAPIAuthToken(live);
  if (configured && reveal) out["token"] = live;
  return out;
}

Result<nlohmann::ordered_json> APIAuth::RegenerateAPIAuthToken() {
  if (app_ == nullptr) return Fail(Error("application is nil"));
  MAVREL_ASSIGN_OR_RETURN(std::string token, GenerateAPIAuthToken());
  // Uses the run's context because this method is given none of its own. A failed store returns
  // here, before the new token is shown.
  MAVREL_RETURN_IF_ERROR(SetAPIAuthToken(app_->run_ctx, token));
  bool persisted = APIAuthPersistAvailable();
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["token"] = token;
  out["token_preview"] = MaskAPIAuthToken(token);
  out["configured"] = true;
  out["required"] = true;
  out["persisted"] = persisted;
  out["source"] = persisted ? "db" : "runtime";
  return out;
}

}  // namespace mavrel::app::internal
