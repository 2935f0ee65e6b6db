// The administration token's life: resolved and seeded at start-up, reported, regenerated.
#include <cstdlib>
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

constexpr std::string_view kTokenSecret = "api_auth_token";
constexpr std::string_view kTokenRowKey = "secret.api_auth_token";

std::string TrimCopy(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

}  // namespace

std::string APIAuth::APIAuthToken() const {
  if (app_ == nullptr || !app_->api_token) return "";
  return TrimCopy(app_->api_token->Load());
}

bool APIAuth::APIAuthPersistAvailable() const { return app_ != nullptr && app_->db != nullptr; }

void APIAuth::ApplyLiveAPIAuthToken(std::string_view token) {
  std::string t = TrimCopy(token);
  std::lock_guard lock(app_->runtime_mu);
  if (!app_->api_token) app_->api_token = std::make_shared<APIAuthHolder>();
  app_->api_token->Store(t);
  app_->boot.api_auth_token = t;
}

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
  if (rows == 0) return std::pair<std::string, bool>{"", false};
  secret::Vault vault(app_->db.get(), app_->cipher.get());
  Result<std::string> value = vault.Get(ctx, kTokenSecret);
  if (!value) {
    return Fail(Error::Wrapped("load api auth token: " + value.error().message(), value.error()));
  }
  return std::pair<std::string, bool>{TrimCopy(*value), true};
}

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
  MAVREL_ASSIGN_OR_RETURN(auto stored, LoadPersistedAPIAuthToken(ctx));
  if (stored.second) {
    ApplyLiveAPIAuthToken(stored.first);
    return OK();
  }
  std::string boot = TrimCopy(app_->boot.api_auth_token);
  if (boot.empty()) return OK();
  ApplyLiveAPIAuthToken(boot);
  return PersistAPIAuthToken(ctx, boot);
}

Status APIAuth::SetAPIAuthToken(const Context& ctx, std::string_view token) {
  if (app_ == nullptr) return Fail(Error("application is nil"));
  std::string t = TrimCopy(token);
  MAVREL_RETURN_IF_ERROR(ValidateAPIAuthConfig(app_->boot.api_host, t));
  // Stored first: a token that only lives in memory would be lost at the next start, and a
  // failed store must leave the token the caller already holds in force.
  MAVREL_RETURN_IF_ERROR(PersistAPIAuthToken(ctx, t));
  ApplyLiveAPIAuthToken(t);
  return OK();
}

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
  if (TrimCopy(app_->boot.api_auth_token) == live) return "yaml";
  return "runtime";
}

Result<nlohmann::ordered_json> APIAuth::APIAuthStatus(bool reveal) {
  if (app_ == nullptr) return Fail(Error("application is nil"));
  std::string live = APIAuthToken();
  bool configured = !live.empty();
  nlohmann::ordered_json out;
  out["configured"] = configured;
  out["required"] = configured || !IsLoopbackBindHost(app_->boot.api_host);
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
