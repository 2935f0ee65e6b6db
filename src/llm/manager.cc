/*
 * Builds the gateway's parts, starts and stops them, caches provider clients, and turns attempts
 * into call-log rows. The constructor makes the parts in order of need, and later ones hold raw
 * pointers to earlier ones. Initialize loads state before the health worker starts; the destructor
 * ends the tasks that can still log before the log is flushed and stopped. LogCall and
 * LinkLatestCallLog share a map from chain and purpose to the row that answered, so a node can be
 * linked to that row later. The client cache, that map and the reload hook each have a mutex of
 * their own.
 */
#include "src/llm/manager.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "src/base/json.h"
#include "src/base/uuid.h"
#include "src/db/database.h"
#include "src/llm/call_path.h"
#include "src/llm/default_routes.h"
#include "src/llm/provider/provider.h"
#include "src/llm/text_util.h"
#include "src/secret/vault.h"

namespace mavrel::llm {
namespace {

// The answer that finds 4096 entries clears the whole map and is then its only one; a chain
// forgotten this way is linked through its newest unlinked row instead.
constexpr size_t kMaxRememberedAnswers = 4096;

// Settings for a manager made without a settings reader: only registered-default fallbacks.
class NoSettings : public SettingsReader {
 public:
  std::optional<nlohmann::json> Get(std::string_view) const override { return std::nullopt; }
  std::optional<nlohmann::json> GetExplicit(std::string_view) const override {
    return std::nullopt;
  }
};

const NoSettings kNoSettings;

bool ToolCallsHoldSecret(const std::vector<ToolCall>& calls,
                         const std::vector<std::string>& secrets) {
  for (const ToolCall& c : calls) {
    // The parsed arguments are checked besides the raw text, because a secret written with JSON
    // escapes in the raw text may show only after decoding.
    if (HoldsSecret(c.args_raw, secrets) || HoldsSecret(c.name, secrets) ||
        (!c.args.is_null() && HoldsSecret(mavrel::json::Marshal(c.args), secrets))) {
      return true;
    }
  }
  return false;
}

void RedactToolCalls(std::vector<ToolCall>* calls, const std::vector<std::string>& secrets) {
  for (ToolCall& c : *calls) {
    c.args_raw = RedactSecrets(c.args_raw, secrets);
    c.name = RedactSecrets(c.name, secrets);
    RedactSecretsInJSON(&c.args, secrets);
  }
}

}  // namespace

std::vector<std::string> LLMManager::KnownSecrets() const {
  return secrets_ ? secrets_() : std::vector<std::string>{};
}

// Works in place, so a caller that must keep the original text has to copy it first, as LogCall
// does. With no secrets it changes nothing.
void LLMManager::ScrubAnswer(ModelResponse* answer, const std::vector<std::string>& secrets) const {
  if (secrets.empty()) return;
  if (HoldsSecret(answer->content, secrets)) answer->content = RedactSecrets(answer->content, secrets);
  if (HoldsSecret(answer->raw_response, secrets)) {
    answer->raw_response = RedactSecrets(answer->raw_response, secrets);
  }
  if (ToolCallsHoldSecret(answer->tool_calls, secrets)) RedactToolCalls(&answer->tool_calls, secrets);
}

Error LLMManager::ScrubError(const Error& err, const std::vector<std::string>& secrets) const {
  return RedactErrorSecrets(err, secrets);
}

std::unique_ptr<LLMManager> LLMManager::NewManager(db::Database* database,
                                                   const SettingsReader* settings,
                                                   Options options) {
  return std::unique_ptr<LLMManager>(new LLMManager(database, settings, std::move(options)));
}

LLMManager::LLMManager(db::Database* database, const SettingsReader* settings, Options options)
    : db_(database),
      settings_(settings),
      clock_(options.clock != nullptr ? options.clock : Clock::Real()),
      log_(logging::Component("llm")),
      providers_(std::move(options.providers)),
      legacy_migration_(std::move(options.legacy_migration)),
      default_limits_(options.default_limits),
      default_hedge_delay_(options.default_hedge_delay),
      max_answer_bytes_(options.max_answer_bytes),
      secrets_(std::move(options.secrets)),
      cipher_(options.cipher) {
  // The initializer list has moved providers, legacy_migration and secrets out of options, so from
  // here on only the members may be read for them.
  if (!providers_) {
    builtin_ = std::make_unique<provider::Registry>();
    provider::RegisterBuiltinProviders(*builtin_);
    provider::Registry* reg = builtin_.get();
    providers_ = [reg](std::string_view protocol) { return reg->Lookup(protocol); };
  }
  CredentialReader credentials;
  if (db_ != nullptr && options.cipher != nullptr) {
    vault_ = std::make_unique<secret::Vault>(db_, options.cipher, options.clock);
    secret::Vault* vault = vault_.get();
    credentials = [vault](const Context& ctx, std::string_view name) {
      return vault->Get(ctx, name);
    };
  }
  pace_ = std::make_unique<PaceBoard>(PaceBoard::Options{
      .first_rung = options.timeout_cooldown.count() > 0 ? options.timeout_cooldown
                                                         : kTimeoutCooldown,
      .clock = options.clock});
  health_ = std::make_unique<HealthStore>(HealthStore::Options{.database = db_,
                                                               .clock = options.clock,
                                                               .log = log_,
                                                               .timeout_cooldown =
                                                                   options.timeout_cooldown});
  // The router gets the migration hook that Initialize also runs, so the hook must bear more than
  // one run.
  router_ = std::make_unique<Router>(Router::Options{
      .database = db_,
      .credentials = std::move(credentials),
      .health = health_.get(),
      .clock = options.clock,
      .before_first_build = legacy_migration_,
  });
  // Several of these callbacks capture this, so the prober must be stopped before the manager's
  // members are torn down; the destructor does so through Shutdown.
  prober_ = std::make_unique<HealthProber>(HealthProber::Options{
      .router = router_.get(),
      .health = health_.get(),
      .clients = [this](const models::ModelConfig& c) { return GetOrCreateClient(c); },
      .merge_extra = [](const std::string& extra) { return MergeExtra(extra, nullptr); },
      .clock = options.clock,
      .tick = options.health_tick,
      .pace = pace_.get(),
      .traffic_limits = [this](const models::ModelConfig& c,
                               std::string_view purpose) { return TrafficLimitsOf(c, purpose); },
      .on_answer = [this](int64_t channel_model_id) { ProbeAnswered(channel_model_id); },
  });
  call_log_ = std::make_unique<CallLogWriter>(
      db_, settings_,
      CallLogWriter::Options{.queue_capacity = options.call_log_queue, .clock = options.clock});
}

LLMManager::TaskCounts LLMManager::Tasks() const {
  const auto [probes, probes_done] = prober_->ProbeTasks();
  return {.running = attempts_.Running() + streams_.Running() + probes,
          .finished = attempts_.Finished() + streams_.Finished() + probes_done};
}

LLMManager::~LLMManager() {
  // Forwarders and raced attempts may still log and use clients, so they end first; Shutdown then
  // flushes their rows, and the log's writer stops last.
  streams_.Stop();
  attempts_.Stop();
  Shutdown();
  call_log_->Stop();
}

const SettingsReader& LLMManager::settings() const {
  return settings_ != nullptr ? *settings_ : kNoSettings;
}

Status LLMManager::Initialize(const Context& ctx) {
  if (db_ == nullptr) return OK();
  if (legacy_migration_) MAVREL_RETURN_IF_ERROR(legacy_migration_(ctx));
  MAVREL_RETURN_IF_ERROR(health_->Load(ctx));
  MAVREL_RETURN_IF_ERROR(router_->Reload(ctx));
  // Started last, so a failure above returns with no worker started here, and the worker finds
  // health and routes loaded.
  prober_->Start(ctx);
  return OK();
}

void LLMManager::Shutdown() {
  // Stopped before the cache is emptied, since the prober gets its clients from GetOrCreateClient
  // and could fill it again.
  prober_->Stop();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  call_log_->Flush(ctx);
  cancel();
  InvalidateAllClients();
}

Status LLMManager::EnsureDefaultAssignments(const Context& ctx) {
  return llm::EnsureDefaultAssignments(ctx, db_, *router_, log_);
}

Status LLMManager::ReloadRoutingSnapshot(const Context& ctx) {
  MAVREL_RETURN_IF_ERROR(router_->Reload(ctx));
  std::function<void()> hook;
  {
    // The hook is copied and then called without the lock, so it may itself call
    // SetRoutingReloadedHook; one that is replaced in between can still run once more.
    std::lock_guard<std::mutex> lock(reloaded_mu_);
    hook = reloaded_hook_;
  }
  if (hook) hook();
  return OK();
}

void LLMManager::SetRoutingReloadedHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(reloaded_mu_);
  reloaded_hook_ = std::move(hook);
}

Status LLMManager::LinkLatestCallLog(const Context& ctx, std::string_view chain_id,
                                     std::string_view node_id, std::string_view purpose) {
  if (db_ == nullptr) return OK();
  call_log_->Flush(ctx);
  std::optional<std::string> answered;
  // The map is searched by the id as ParseUUID gives it; an id that does not parse skips the map.
  // The entry is taken out when found, so a second link for the same chain and purpose falls back
  // to the newest unlinked row unless another answer came in between.
  if (Result<std::string> chain = ParseUUID(chain_id)) {
    std::lock_guard<std::mutex> lock(answered_mu_);
    auto it = answered_.find({*chain, std::string(purpose)});
    if (it != answered_.end()) {
      answered = std::move(it->second);
      answered_.erase(it);
    }
  }
  // The answering row is never dropped, so when it is known, it alone may be linked: the newest
  // row may be a failed attempt written after it.
  if (answered) return llm::LinkCallLog(db_, ctx, *answered, node_id);
  return llm::LinkLatestCallLog(db_, ctx, chain_id, node_id, purpose);
}

std::shared_ptr<ModelClient> LLMManager::GetOrCreateClient(const models::ModelConfig& c) {
  std::string key = ClientCacheKey(c);
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = clients_.find(key);
    if (it != clients_.end()) return it->second;
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Another thread may have made this client between the two locks; without the second look it
  // would be built twice. The factory runs under the exclusive lock, so other lookups wait for it.
  auto it = clients_.find(key);
  if (it != clients_.end()) return it->second;
  ProviderFactory factory = providers_(c.provider);
  if (!factory) return nullptr;
  nlohmann::json extra = nlohmann::json::object();
  if (!c.extra.empty()) {
    auto parsed = mavrel::json::Parse(c.extra);
    if (parsed && parsed->is_object()) extra = std::move(*parsed);
  }
  std::unique_ptr<ModelClient> made;
  try {
    made = factory(c.api_base, c.api_key, extra);
  } catch (const std::exception& e) {
    log_.Warn("llm.client_create_failed", {{"provider", c.provider}, {"err", e.what()}});
    return nullptr;
  }
  if (made == nullptr) return nullptr;
  std::shared_ptr<ModelClient> client(std::move(made));
  clients_.emplace(std::move(key), client);
  return client;
}

void LLMManager::InvalidateAllClients() {
  // Declared outside the locked block, so the references held here are dropped, and clients nobody
  // else uses destroyed, after the lock is released. A call that still holds a client keeps the
  // object alive, though closed.
  std::map<std::string, std::shared_ptr<ModelClient>> old;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    old.swap(clients_);
    for (auto& [key, client] : old) (void)client->Close();
  }
}

size_t LLMManager::CachedClientCount() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return clients_.size();
}

void LLMManager::LogCall(std::string_view purpose, const ModelResponse* answer,
                         const std::optional<Error>& err, const CallOptions& options,
                         const models::ModelConfig& candidate, const CompleteRequest& request,
                         int64_t latency_ms) {
  if (db_ == nullptr) return;
  CallLogSettings limits = CallLogSettings::Read(settings_);
  if (!limits.enabled) return;
  // The row keeps no known secret: the answer's are replaced here, and the request's messages
  // were when the attempt was built (BuildRequest's guard).
  const std::vector<std::string> secrets = KnownSecrets();
  std::optional<ModelResponse> clean_answer;
  if (answer != nullptr) {
    clean_answer = *answer;
    ScrubAnswer(&*clean_answer, secrets);
  }
  std::optional<Error> clean_err;
  if (err) clean_err = ScrubError(*err, secrets);
  models::LLMCallLog row = BuildCallLogRow(
      purpose, clean_answer ? &*clean_answer : nullptr, clean_err, options,
      {.candidate = &candidate,
       .request = &request,
       .latency_ms = latency_ms},
      limits);
  // A refused answer arrives together with its error and counts as failed: its row is queued but
  // not remembered, so the map never points a node to it.
  if (answer == nullptr || err) {
    call_log_->Enqueue(std::move(row));
    return;
  }
  // The id is chosen here and not left to the writer, because the map needs it before the row is
  // stored.
  row.id = NewUUID();
  if (row.chain_id) {
    std::lock_guard<std::mutex> lock(answered_mu_);
    // Bounded by the chains that make calls; a chain whose answers are never linked keeps one.
    if (answered_.size() >= kMaxRememberedAnswers) answered_.clear();
    // A later answer of the same chain and purpose overwrites the id, so a link goes to the last
    // one. This has to happen before the row is moved away below.
    answered_[{*row.chain_id, std::string(purpose)}] = row.id;
  }
  call_log_->EnqueueOrWrite(std::move(row));
}

}  // namespace mavrel::llm
