// LLMManager: the gateway through which every part of the runtime reaches a language model. A
// caller names a purpose and gets one answer (Complete, Call) or a chunk queue (Stream); the
// manager resolves the purpose's route, fails over between its candidates under the failure
// decisions, keeps one provider client per channel, and logs every attempt that reached a
// provider.
//
//   auto llm = LLMManager::NewManager(db, settings, {.cipher = cipher});
//   MAVREL_RETURN_IF_ERROR(llm->Initialize(ctx));
//   MAVREL_ASSIGN_OR_RETURN(ModelResponse r, llm->Complete(ctx, "brain_thinking", messages));
//   ...
//   llm->Shutdown();
//
// Thread safety: every public method may be called from any thread once NewManager returned;
// calls run on the caller's thread with no queue or limit (a stream adds one forwarder task).
// The database, settings reader, cipher and clock are not owned and must outlive the manager.
#ifndef MAVREL_LLM_MANAGER_H_
#define MAVREL_LLM_MANAGER_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/task.h"
#include "src/llm/call_log.h"
#include "src/llm/control_plane.h"
#include "src/llm/health.h"
#include "src/llm/health_probe.h"
#include "src/llm/pace.h"
#include "src/llm/routing.h"
#include "src/llm/settings_reader.h"
#include "src/llm/timeouts.h"
#include "src/llm/types.h"
#include "src/logging/logging.h"
#include "src/models/llm.h"

namespace mavrel::db {
class Database;
}
namespace mavrel::secret {
class Cipher;
class Vault;
}  // namespace mavrel::secret

namespace mavrel::llm {

namespace provider {
class Registry;
}

// The factory registered for a protocol name, or an empty function when there is none.
using ProviderLookup = std::function<ProviderFactory(std::string_view protocol)>;

// How long an attempt may go without content before the next candidate is started beside it,
// when the route sets nothing.
inline constexpr std::chrono::milliseconds kDefaultHedgeDelay{30000};

class LLMManager {
 public:
  struct Options {
    // Opens the sealed channel keys of the vault; nullptr: no vault, channel keys stay empty.
    const secret::Cipher* cipher = nullptr;
    // nullptr: the real clock.
    const Clock* clock = nullptr;
    // Provider factories by protocol; empty: the built-in adapters.
    ProviderLookup providers;
    // The one-time legacy configuration migration run first by Initialize (and before the
    // first snapshot); empty: none.
    std::function<Status(const Context&)> legacy_migration;
    // Pass interval of the health worker.
    std::chrono::milliseconds health_tick{5000};
    // Rows of the call log waiting for the writer.
    size_t call_log_queue = 1024;
    // The limits of an attempt where neither the settings, the model nor the call name one.
    LLMTimeoutConfig default_limits = kDefaultLimits;
    // How long an attempt may go without content before the route's next candidate is started
    // beside it, for routes that set no delay of their own.
    std::chrono::milliseconds default_hedge_delay = kDefaultHedgeDelay;
    // First rung of the cool-down of a model whose call attempt timed out, of the time a model
    // that lost a race is asked after the others, and of the spacing of probes a model does not
    // answer; zero or less: 30 s.
    std::chrono::milliseconds timeout_cooldown{0};
    // The most text and tool-call bytes a streamed answer may gather (the adapters stop a
    // stream at kMaxAnswerBytes whatever this says).
    size_t max_answer_bytes = kMaxAnswerBytes;
    // The runtime's known secrets (admin token, store passwords, the vault key, channel keys),
    // asked for at every call: none of them is kept in what a provider's answer leaves behind
    // (the returned answer, error texts, call-log rows, health records). Empty: none.
    std::function<std::vector<std::string>()> secrets;
  };

  // A new manager with empty caches; builds nothing else and starts nothing. `database` and
  // `settings` may be null (then nothing is loaded or logged, and defaults apply).
  static std::unique_ptr<LLMManager> NewManager(db::Database* database,
                                                const SettingsReader* settings,
                                                Options options);
  static std::unique_ptr<LLMManager> NewManager(db::Database* database,
                                                const SettingsReader* settings) {
    return NewManager(database, settings, Options{});
  }
  ~LLMManager();  // Shutdown()
  LLMManager(const LLMManager&) = delete;
  LLMManager& operator=(const LLMManager&) = delete;

  // With a database: legacy migration, health state, routing snapshot, health worker, in this
  // order; the first failure ends the sequence. Without one: nothing.
  Status Initialize(const Context& ctx);
  // Stops the health worker, writes the queued call-log rows, closes and forgets every cached
  // provider client. Idempotent.
  void Shutdown();

  // One answer: through Stream and the collector when the purpose's route streams, else Call.
  Result<ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                 const std::vector<ModelMessage>& messages,
                                 const std::vector<CallOption>& options = {});
  // The plain call with fail-over over the purpose's candidates.
  Result<ModelResponse> Call(const Context& ctx, std::string_view purpose,
                             const std::vector<ModelMessage>& messages,
                             const std::vector<CallOption>& options = {});
  // The streamed call: fails over until a candidate produced its first chunk with content;
  // the queue (room for 16) then carries the rest and is closed by the forwarder.
  Result<std::shared_ptr<ChunkQueue>> Stream(const Context& ctx, std::string_view purpose,
                                             const std::vector<ModelMessage>& messages,
                                             const std::vector<CallOption>& options = {});

  // The context window of the purpose's first candidate, else `fallback`.
  int64_t ContextWindowForPurpose(const Context& ctx, std::string_view purpose,
                                  int64_t fallback);

  // Links the call-log row of the attempt that last answered a call of the chain and purpose
  // to `node_id` (after the rows still queued are written); when no such answer is known, the
  // newest unlinked row of the chain and purpose.
  Status LinkLatestCallLog(const Context& ctx, std::string_view chain_id, std::string_view node_id,
                           std::string_view purpose);

  // Default routes of the built-in purposes, then a snapshot rebuild.
  Status EnsureDefaultAssignments(const Context& ctx);
  // Rebuilds the routing snapshot (after every configuration write), then calls the hook of
  // SetRoutingReloadedHook.
  Status ReloadRoutingSnapshot(const Context& ctx);
  // Called on the writer's thread after each rebuild of ReloadRoutingSnapshot that succeeded;
  // must not block. Replaces the one before; empty: none.
  void SetRoutingReloadedHook(std::function<void()> hook);

  // The cached or a new client for the candidate; nullptr when its protocol has no factory or
  // the factory gives none.
  std::shared_ptr<ModelClient> GetOrCreateClient(const models::ModelConfig& candidate);
  // Closes and forgets every cached client (channel writes call it).
  void InvalidateAllClients();
  size_t CachedClientCount() const;

  // Control plane: channels and channel models. Every write ends with a snapshot rebuild;
  // channel updates and deletes first drop every cached client. Views never carry a key.
  Result<std::vector<ChannelView>> ListChannels(const Context& ctx);
  Result<ChannelView> CreateChannel(const Context& ctx, const ChannelInput& input);
  Result<ChannelView> UpdateChannel(const Context& ctx, int64_t id, const ChannelInput& input);
  Status DeleteChannel(const Context& ctx, int64_t id);
  Result<std::vector<ChannelModelView>> ListChannelModels(const Context& ctx,
                                                          std::optional<int64_t> channel_id);
  Result<ChannelModelView> CreateChannelModel(const Context& ctx, int64_t channel_id,
                                              const ChannelModelInput& input);
  Result<ChannelModelView> UpdateChannelModel(const Context& ctx, int64_t id,
                                              const ChannelModelInput& input);
  Status DeleteChannelModel(const Context& ctx, int64_t id);

  // Control plane: groups and purpose routes.
  Result<std::vector<GroupView>> ListGroups(const Context& ctx);
  Result<GroupView> SaveGroup(const Context& ctx, std::optional<int64_t> id,
                              const GroupInput& input);
  Status DeleteGroup(const Context& ctx, int64_t id);
  Result<std::vector<RouteView>> ListRoutes(const Context& ctx);
  Result<RouteView> SaveRoute(const Context& ctx, std::string_view purpose,
                              const RouteInput& input);

  // Health rows per channel model, the newest health events (1..500, else 100) and the
  // dashboard totals.
  Result<std::vector<HealthModelView>> ListHealth(const Context& ctx);
  Result<std::vector<HealthEventView>> ListHealthEvents(const Context& ctx, int64_t limit);
  Result<OverviewView> Overview(const Context& ctx);

  // Brings the channel's models in step with the provider's model list.
  Result<std::vector<ChannelModelView>> SyncChannelModels(const Context& ctx, int64_t channel_id);
  // The model ids the provider lists for the channel (GET <base>/models), in its order.
  Result<std::vector<std::string>> DiscoverModelIDs(const Context& ctx, std::string_view api_key,
                                                    const models::LLMChannel& channel);

  // The one-time migration of the flat legacy model configuration (a marker row makes every
  // later run a no-op), and the import of one legacy record.
  Status MigrateLegacyConfiguration(const Context& ctx);
  Result<models::LLMChannelModel> ImportLegacyModel(const Context& ctx,
                                                    const models::ModelConfig& record);
  // A hook for Options::legacy_migration that runs MigrateLegacyConfiguration of the manager
  // that `*owner` holds when the hook runs (the owner is set before Initialize).
  static std::function<Status(const Context&)> LegacyMigrationOf(
      const std::unique_ptr<LLMManager>* owner);

  // The legacy model configuration API over channel models and direct routes. Legacy ids are
  // a model's legacy_model_config_id, else its own id.
  Result<models::ModelConfig> AddModelConfig(const Context& ctx, const models::ModelConfig& config);
  Result<models::ModelConfig> UpdateModelConfig(const Context& ctx, int64_t legacy_id,
                                                const models::ModelConfig& config);
  Status DeleteModelConfig(const Context& ctx, int64_t legacy_id);
  Result<std::vector<models::ModelConfig>> ListModelConfigs(const Context& ctx);
  Result<std::vector<models::ModelAssignment>> ListAssignments(const Context& ctx);
  Status SetAssignmentListWithStreaming(const Context& ctx, std::string_view purpose,
                                        const std::vector<int64_t>& legacy_ids,
                                        std::optional<bool> use_streaming);
  Result<int64_t> CompatChannelModelID(const Context& ctx, int64_t legacy_id);
  Result<int64_t> CompatModelViewID(const Context& ctx, int64_t channel_model_id);

  // The gateway's own tasks (attempts raced beside others, stream forwarders, probes): how
  // many run and how many have finished so far. Lets a test that moves a simulated clock know
  // when the gateway has done what the last move allowed.
  struct TaskCounts {
    size_t running = 0;
    size_t finished = 0;
    bool operator==(const TaskCounts&) const = default;
  };
  TaskCounts Tasks() const;

  Router& router() { return *router_; }
  HealthStore& health() { return *health_; }
  HealthProber& prober() { return *prober_; }
  PaceBoard& pace() { return *pace_; }
  CallLogWriter& call_log() { return *call_log_; }
  db::Database* database() const { return db_; }

 private:
  struct StreamState;
  // What the attempts of one call report to its loop (see call_path.cc).
  struct Race;
  // The executor of one call's race over its candidates (see call_path.cc).
  class CandidateRun;

  LLMManager(db::Database* database, const SettingsReader* settings, Options options);

  // One attempt on a candidate as the candidate loop hands it to a call path. Lives for that
  // attempt only.
  struct Attempt {
    const models::ModelConfig& candidate;
    CallOptions options;  // the call's, numbered for this attempt
    // Shared so that a stream can keep its client alive after a channel edit dropped it from
    // the cache.
    std::shared_ptr<ModelClient> client;
    CompleteRequest request;
    bool text_mode = false;
    Context ctx;  // the attempt's own, under its total limit; the attempt ends it
    CancelFunc end_attempt;
    // The call's budget: an attempt that answers ends it or hands it on.
    CancelFunc end_budget;
    std::chrono::steady_clock::time_point start;
    // Tells the call that the attempt brought work that is no answer yet (reasoning, tool-call
    // arguments on their way); set by the call before the attempt runs.
    std::function<void()> worked;
  };
  // A failed attempt as the call path gives it back to the loop.
  struct FailedAttempt {
    Error error;
    std::optional<ModelResponse> answer;  // an answer that was refused, for the call log
    int64_t elapsed_ms = 0;
  };
  // What an attempt brought once it has content: a plain call's checked answer, or a stream
  // with its first chunk that has content.
  struct Opened {
    std::optional<ModelResponse> answer;
    std::shared_ptr<ChunkQueue> provider;
    std::optional<StreamChunk> first;
    int64_t elapsed_ms = 0;
  };
  // Runs an attempt until it has content or fails; may run beside another attempt of the same
  // call, on a task of its own. It ends the attempt's context whenever it fails.
  using OpenFn = std::function<std::expected<Opened, FailedAttempt>(Attempt&)>;
  // Makes the one attempt that won the call answer it (on the caller's thread).
  using WinFn = std::function<void(Attempt&, Opened&)>;

  // Writes one attempt's row (off the caller's path) unless logging is switched off.
  void LogCall(std::string_view purpose, const ModelResponse* answer,
               const std::optional<Error>& err, const CallOptions& options,
               const models::ModelConfig& candidate, const CompleteRequest& request,
               int64_t latency_ms);
  // Candidate list of the route after the vision filter.
  Result<ResolvedRoute> ResolveCandidates(const Context& ctx, std::string_view purpose,
                                          const std::vector<ModelMessage>& messages);
  // The fail-over loop of both call paths (a CandidateRun): numbers and runs an attempt on
  // each available candidate of `route` in order, under the route's budget, until one
  // answers. When the call's CallRace says so (an attempt silent for its race delay, or at
  // work without an answer for its work bound), the next candidate is started beside it; the
  // first with content wins and the others are cancelled; one that fails without fail-over
  // while another runs takes only itself out. Every attempt's end is settled by
  // SettleCall (under the caller's `ctx`) and then logged; a candidate without a client is
  // settled only. OK once an attempt answered; else the call's error.
  Status TryCandidates(const Context& ctx, std::string_view purpose, const ResolvedRoute& route,
                       const std::vector<ModelMessage>& messages, bool stream, CallOptions& opts,
                       const OpenFn& open, const WinFn& win);
  // After a call found no available candidate: probes the cooled models of the purpose's
  // route at once, so the first call after an outage need not wait for a cool-down's end.
  void ProbeAfterNoCandidate(const Context& ctx, std::string_view purpose, const Error& err);
  // The attempt's request for `candidate`; sets `text_mode`.
  CompleteRequest BuildRequest(const models::ModelConfig& candidate,
                               const std::vector<ModelMessage>& messages,
                               const CallOptions& options, const LLMTimeoutConfig& limits,
                               bool stream, bool* text_mode) const;
  void ForwardStream(const Context& task_ctx, std::shared_ptr<StreamState> state);
  void FinishStreamLog(const ModelResponse* answer, std::optional<Error> err,
                       const StreamState& state);
  // The limits a call of `purpose` on `candidate` has when nothing of the call names one (for
  // probes); an empty purpose: the global settings'.
  LLMTimeoutConfig TrafficLimitsOf(const models::ModelConfig& candidate,
                                   std::string_view purpose) const;
  // A probe of the model was answered: every call that waits on silent attempts only hears of
  // it and may start a new attempt on it.
  void ProbeAnswered(int64_t channel_model_id);
  // What secrets() knows now.
  std::vector<std::string> KnownSecrets() const;
  // The answer and the error with every known secret replaced (see Options::secrets).
  void ScrubAnswer(ModelResponse* answer, const std::vector<std::string>& secrets) const;
  Error ScrubError(const Error& err, const std::vector<std::string>& secrets) const;
  const SettingsReader& settings() const;
  // The key texts stored under `refs` (one query; unreadable entries count as empty).
  std::map<std::string, bool> StoredKeys(const Context& ctx, const std::vector<std::string>& refs);
  // Recent success rate per channel over its newest call-log rows (one query).
  std::map<int64_t, double> RecentSuccessRates(const Context& ctx);
  Result<ChannelModelView> ModelViewOf(const Context& ctx, int64_t channel_id, int64_t id);
  Result<models::ModelConfig> LegacyViewOf(const Context& ctx, int64_t channel_model_id);
  // Refuses a legacy id that would name one model through the legacy mapping while another
  // model carries it as its own id ("ambiguous legacy model id %d"). Imports nothing.
  Status RefuseAmbiguousLegacyID(const Context& ctx, int64_t legacy_id);
  Result<models::LLMChannelModel> ImportLegacyModelLocked(const Context& ctx,
                                                          const models::ModelConfig& record,
                                                          bool during_migration);

  std::mutex reloaded_mu_;
  std::function<void()> reloaded_hook_;  // GUARDED_BY(reloaded_mu_)

  db::Database* const db_;
  const SettingsReader* const settings_;
  const Clock* const clock_;
  const logging::Logger log_;
  std::unique_ptr<provider::Registry> builtin_;  // when no lookup was given
  ProviderLookup providers_;
  const std::function<Status(const Context&)> legacy_migration_;
  const LLMTimeoutConfig default_limits_;
  const std::chrono::milliseconds default_hedge_delay_;
  const size_t max_answer_bytes_;
  const std::function<std::vector<std::string>()> secrets_;
  std::unique_ptr<secret::Vault> vault_;
  const secret::Cipher* const cipher_;
  std::mutex migration_mu_;  // serialises legacy migration runs

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ModelClient>> clients_;  // GUARDED_BY(mu_)

  // The call-log row id of the attempt that last answered, by (chain id, purpose), until a node
  // is linked to it.
  std::mutex answered_mu_;
  std::map<std::pair<std::string, std::string>, std::string> answered_;  // GUARDED_BY(answered_mu_)

  std::unique_ptr<PaceBoard> pace_;
  // Calls whose attempts have all gone silent, waiting for a probe's answer.
  std::mutex watch_mu_;
  std::vector<std::shared_ptr<Race>> watchers_;  // GUARDED_BY(watch_mu_)
  std::unique_ptr<HealthStore> health_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HealthProber> prober_;
  std::unique_ptr<CallLogWriter> call_log_;
  TaskGroup attempts_;  // attempts that race another one; each call joins its own
  TaskGroup streams_;  // forwarders; last: joined before the rest goes away
};

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_MANAGER_H_
