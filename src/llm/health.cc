/*
 * Turns the outcomes of calls and probes into channel and model records that decide whether a
 * candidate may be used. A change is made to the record in memory under the exclusive lock, and a
 * copy is saved once the lock is gone, followed by an event if the state moved. Availability is
 * answered from memory alone, so a slow or failing database does not change routing. A failure
 * charges one record, while a success clears both. A probe is bracketed by MarkProbing and its
 * outcome, and the marks show whether something else changed a record in between.
 */
#include "src/llm/health.h"

#include <string>
#include <utility>
#include <vector>

#include "src/base/utf8.h"
#include "src/llm/errors.h"
#include "src/llm/text_util.h"
#include "src/models/record.h"

namespace mavrel::llm {
namespace {

using TimePoint = std::chrono::system_clock::time_point;
// One budget covers a record's upsert and its event, because both run under the same context: an
// upsert that takes 4 seconds leaves about 1 for the event.
constexpr std::chrono::seconds kSaveLimit{5};

// True for an empty string too, since the search then finds nothing; WriteHealthEvent relies on
// that for records that had no state yet.
bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Every column but the key: a whole-record replace must also write values that equal a
// column default (a streak back to 0), which a plain upsert would leave out.
template <typename R>
std::vector<std::string> NonKeyColumns() {
  std::vector<std::string> out;
  for (const auto& c : R::Schema().table().columns()) {
    if (!c.stored || c.primary_key) continue;
    out.push_back(c.name);
  }
  return out;
}

template <typename R>
bool Blocks(const R& r, bool auto_health, TimePoint now) {
  // Healthy, unknown and empty states pass whatever their other fields say, so leftover times or
  // error codes on such a record cannot block it.
  if (r.state != kStateCooling && r.state != kStateProbing) return false;
  // A model that stalled a call would stall the next one that finds its cool-down over: it
  // waits for a probe, with or without auto-health.
  if (CooledForTimeout(r)) return true;
  // With auto-health the end of the cool-down readmits nothing; the state itself has to change.
  // Without it, traffic returns at the very instant of `cooldown_until`, because the comparison is
  // strict. A missing end time blocks until the state changes.
  return auto_health || !r.cooldown_until.has_value() || now < *r.cooldown_until;
}

template <typename R>
void MarkHealthy(R& r, int64_t latency_ms, TimePoint now) {
  // Streak and last error code are wiped here, so a caller that wants to keep them must read them
  // first, as RecordSuccess does. `last_failure_at` is left alone as a trace of the past.
  r.state = std::string(kStateHealthy);
  r.failure_streak = 0;
  r.cooldown_until.reset();
  r.next_probe_at.reset();
  r.last_success_at = now;
  r.last_latency_ms = latency_ms;
  r.last_error_code.clear();
  r.last_error.clear();
  r.updated_at = now;
}

// `timeout_cooldown`: the first rung of the time-out ladder; zero for a failure that is no
// traffic time-out.
template <typename R>
void MarkFailed(R& r, const FailureDecision& d, const std::string& text, bool auto_health,
                TimePoint now, std::chrono::milliseconds timeout_cooldown = {}) {
  const bool timed_out = timeout_cooldown.count() > 0;
  // The streak grows before the ladder is read, so a first failure asks for rung 1. A third
  // failure in a row cools for 10 minutes, while a third time-out with a first rung of 30 seconds
  // cools for 120 seconds.
  r.failure_streak += 1;
  const std::chrono::milliseconds cool = timed_out
                                             ? TimeoutCooldownFor(r.failure_streak, timeout_cooldown)
                                             : CooldownFor(r.failure_streak);
  // Counted from now, so a new failure replaces the earlier end time instead of adding to it. The
  // probe may fall due long before it: with auto-health and streak 3 the cool-down lasts 10
  // minutes, but the probe is due after 45 to 50 seconds.
  r.cooldown_until = now + cool;
  r.state = std::string(kStateCooling);
  r.last_failure_at = now;
  r.last_error_code = d.code;
  r.last_error = text;
  // A time-out's probe waits for the cool-down's end, so the ladder paces the retries.
  r.next_probe_at = now + (timed_out ? cool : ProbeDelay(auto_health, r.failure_streak));
  r.updated_at = now;
}

template <typename R>
void MarkProbeStart(R& r, TimePoint now) {
  // Only a record that is already held back turns to "probing"; a healthy one keeps its state and
  // goes on taking traffic while it is probed. Streak, end time and last error code stay as they
  // are, so Blocks judges the record by the same facts during the probe.
  if (r.state == kStateCooling || r.state == kStateProbing) {
    r.state = std::string(kStateProbing);
  } else if (r.state.empty()) {
    r.state = std::string(kStateUnknown);
  }
  r.last_probe_at = now;
  r.updated_at = now;
}

}  // namespace

HealthStore::HealthStore(Options options)
    : db_(options.database),
      clock_(options.clock != nullptr ? options.clock : Clock::Real()),
      log_(options.log.has_value() ? *options.log : logging::Component("llm")),
      timeout_cooldown_(options.timeout_cooldown.count() > 0 ? options.timeout_cooldown
                                                             : kTimeoutCooldown) {}

TimePoint HealthStore::Now() const { return clock_->Now(); }

Status HealthStore::Load(const Context& ctx) {
  if (db_ == nullptr) return OK();
  std::vector<models::LLMChannelRuntimeState> channels;
  std::vector<models::LLMModelRuntimeState> model_rows;
  // Both lists are read into locals before the lock is taken, so readers do not wait for the
  // database and a failed second read leaves no half-loaded state.
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(channels, models::List<models::LLMChannelRuntimeState>(s));
    MAVREL_ASSIGN_OR_RETURN(model_rows, models::List<models::LLMModelRuntimeState>(s));
    return OK();
  }));
  std::unique_lock lock(mu_);
  // A loaded row replaces the entry with the same id, and entries without a row stay. Marks do not
  // move here, so a probe already running would not notice the load and could restore its older
  // copy over it; load before probes start.
  for (auto& r : channels) channels_[r.channel_id] = std::move(r);
  for (auto& r : model_rows) models_[r.channel_model_id] = std::move(r);
  return OK();
}

// Works in three steps: decide, charge the record of the decision's scope under the lock, then
// save the copy. The error text is redacted before it is cut to length, because cutting first
// could leave part of a key that the redaction no longer recognises.
FailureDecision HealthStore::HandleModelFailure(const Context& ctx,
                                                const std::optional<Error>& err,
                                                std::string_view source,
                                                const models::ModelConfig& candidate) {
  FailureDecision d = DecideFailure(ctx, err);
  // A call's attempt that timed out moves on without cooling anything by the decision table;
  // a model whose attempts keep timing out would then hold every later call of its purpose
  // for the whole limit. It cools instead (TimeoutCooldownFor), comes back through a probe, and
  // only a call's success clears its streak. Probes keep the table's rule: a probe that times
  // out leaves the records as they were.
  const bool timed_out = d.code == kCodeTimeout && source == kSourceTraffic;
  // The change goes into the returned decision as well, so the caller sees `cooldown` set and
  // scope "model" where the table alone gives no cool-down. A cancelled call has the code
  // "canceled" and does not get here.
  if (timed_out) {
    d.cooldown = true;
    d.scope = std::string(kScopeModel);
  }
  // This also covers the case of no error, whose decision does not cool; that is what makes the
  // later `err->message()` valid.
  if (!d.cooldown || candidate.channel_id == 0) return d;
  // Every scope other than "channel" is charged to the model.
  const bool model_scope = d.scope != kScopeChannel;
  if (model_scope && candidate.channel_model_id == 0) return d;

  const TimePoint now = Now();
  // Adapters redact their errors already; a record and its event never hold the key either way.
  const std::string text =
      utf8::CutBytes(RedactCredentials(err->message(), candidate.api_key), kMaxHealthErrorBytes);
  if (!model_scope) {
    models::LLMChannelRuntimeState copy;
    std::string from;
    {
      std::unique_lock lock(mu_);
      // The lookup creates an empty record on the first failure, which is why its id is filled in
      // below. The old state has to be read before MarkFailed overwrites it, as the event needs
      // both ends of the change.
      auto& r = channels_[candidate.channel_id];
      from = r.state;
      r.channel_id = candidate.channel_id;
      MarkFailed(r, d, text, candidate.auto_health_enabled, now);
      // The new mark tells a probe running at this moment that its snapshot is out of date, so
      // RestoreProbeState will not undo this failure.
      channel_marks_[candidate.channel_id] = NextMarkLocked();
      copy = r;
    }
    PersistChannelState(source, from, text, copy);
  } else {
    models::LLMModelRuntimeState copy;
    std::string from;
    {
      std::unique_lock lock(mu_);
      auto& r = models_[candidate.channel_model_id];
      from = r.state;
      r.channel_model_id = candidate.channel_model_id;
      // A non-zero last argument is what selects the time-out ladder; any other failure passes
      // zero and gets the ordinary one.
      MarkFailed(r, d, text, candidate.auto_health_enabled, now,
                 timed_out ? timeout_cooldown_ : std::chrono::milliseconds{});
      model_marks_[candidate.channel_model_id] = NextMarkLocked();
      copy = r;
    }
    PersistModelState(candidate.channel_id, source, from, text, copy);
  }
  return d;
}

void HealthStore::RecordModelSuccess(std::string_view source, int64_t latency_ms,
                                     const models::ModelConfig& candidate) {
  RecordSuccess(source, latency_ms, candidate, /*probe=*/false);
}

void HealthStore::RecordProbeSuccess(std::string_view source, int64_t latency_ms,
                                     const models::ModelConfig& candidate) {
  RecordSuccess(source, latency_ms, candidate, /*probe=*/true);
}

void HealthStore::RecordSuccess(std::string_view source, int64_t latency_ms,
                                const models::ModelConfig& candidate, bool probe) {
  if (candidate.channel_id == 0 || candidate.channel_model_id == 0) return;
  const TimePoint now = Now();
  models::LLMChannelRuntimeState channel;
  models::LLMModelRuntimeState model;
  std::string channel_from, model_from;
  {
    // Both records change under one lock, so Available cannot see the channel healthy while the
    // model still shows its old cool-down.
    std::unique_lock lock(mu_);
    auto& c = channels_[candidate.channel_id];
    channel_from = c.state;
    c.channel_id = candidate.channel_id;
    MarkHealthy(c, latency_ms, now);
    channel_marks_[candidate.channel_id] = NextMarkLocked();
    channel = c;
    auto& m = models_[candidate.channel_model_id];
    model_from = m.state;
    m.channel_model_id = candidate.channel_model_id;
    // A short probe answer says nothing of the long calls that timed out: the model is used
    // again, but its streak stands until a call succeeds, so the next time-out cools longer.
    const bool keep_streak = probe && m.last_error_code == kCodeTimeout;
    // Saved now because MarkHealthy sets it to 0.
    const int64_t streak = m.failure_streak;
    MarkHealthy(m, latency_ms, now);
    // Take a model with three time-outs: after a good probe it is "healthy" with streak 3, so the
    // next time-out makes it 4 and cools for 240 seconds with the default first rung, not 30. The
    // kept "timeout" code does not block it, as Blocks looks at the state first.
    if (keep_streak) {
      m.failure_streak = streak;
      m.last_error_code = std::string(kCodeTimeout);
    }
    model_marks_[candidate.channel_model_id] = NextMarkLocked();
    model = m;
  }
  // Only a change to healthy is written out. On a record that was healthy already, the new latency
  // and success time stay in memory, which spares the database a write for each good call.
  if (channel_from != kStateHealthy) PersistChannelState(source, channel_from, "", channel);
  if (model_from != kStateHealthy) {
    PersistModelState(candidate.channel_id, source, model_from, "", model);
  }
}

bool HealthStore::ModelConfigAvailable(const models::ModelConfig& candidate) const {
  if (candidate.channel_id == 0 || candidate.channel_model_id == 0) return true;
  return Available(candidate.channel_id, candidate.channel_model_id,
                   candidate.auto_health_enabled);
}

bool HealthStore::Available(int64_t channel_id, int64_t channel_model_id,
                            bool auto_health) const {
  const TimePoint now = Now();
  std::optional<models::LLMChannelRuntimeState> channel;
  std::optional<models::LLMModelRuntimeState> model;
  {
    // Both records are copied under one shared lock, so they belong to the same moment. `find` is
    // used because `[]` could insert, which a shared lock does not allow; an id without a record
    // simply does not block.
    std::shared_lock lock(mu_);
    if (auto it = channels_.find(channel_id); it != channels_.end()) channel = it->second;
    if (auto it = models_.find(channel_model_id); it != models_.end()) model = it->second;
  }
  if (channel && Blocks(*channel, auto_health, now)) return false;
  if (model && Blocks(*model, auto_health, now)) return false;
  return true;
}

// Both ids must be set, since they are used as map keys without a check. The result belongs to
// this one probe and is meant to be handed to RestoreProbeState if the probe proves nothing.
HealthStore::ProbeRecords HealthStore::MarkProbing(std::string_view source,
                                                   const models::ModelConfig& candidate) {
  const TimePoint now = Now();
  ProbeRecords before;
  models::LLMChannelRuntimeState channel;
  models::LLMModelRuntimeState model;
  {
    std::unique_lock lock(mu_);
    auto& c = channels_[candidate.channel_id];
    // The snapshot is taken before the id and the new state are written. For a record created just
    // now it therefore has an empty state, which RestoreProbeState uses to recognise that case.
    before.channel = c;
    c.channel_id = candidate.channel_id;
    MarkProbeStart(c, now);
    // The same mark goes into the map and the snapshot; as long as the two agree, nothing that
    // takes a mark has touched the record since.
    before.channel_mark = channel_marks_[candidate.channel_id] = NextMarkLocked();
    channel = c;
    auto& m = models_[candidate.channel_model_id];
    before.model = m;
    m.channel_model_id = candidate.channel_model_id;
    MarkProbeStart(m, now);
    before.model_mark = model_marks_[candidate.channel_model_id] = NextMarkLocked();
    model = m;
  }
  // A healthy record is saved for its new `last_probe_at` but gets no event, as its state did not
  // move.
  PersistChannelState(source, before.channel.state, "", channel);
  PersistModelState(candidate.channel_id, source, before.model.state, "", model);
  return before;
}

void HealthStore::RestoreProbeState(std::string_view source,
                                    const models::ModelConfig& candidate, ProbeRecords before) {
  // There was no record before this probe, so putting the snapshot back as it is would leave one
  // without id or state. It becomes "unknown" instead, which does not block.
  if (before.channel.state.empty()) {
    before.channel.channel_id = candidate.channel_id;
    before.channel.state = std::string(kStateUnknown);
  }
  if (before.model.state.empty()) {
    before.model.channel_model_id = candidate.channel_model_id;
    before.model.state = std::string(kStateUnknown);
  }
  bool channel_back = false, model_back = false;
  {
    // Channel and model are judged separately. If the probe marked the model 8 and a failed call
    // has since marked it 9, the model keeps the failure, while an untouched channel still goes
    // back to its snapshot.
    std::unique_lock lock(mu_);
    // What a call wrote while the probe ran is newer than the probe's mark: it stays.
    if (channel_marks_[candidate.channel_id] == before.channel_mark) {
      channels_[candidate.channel_id] = before.channel;
      // Restoring takes a new mark as well, so a second restore from the same snapshot finds a
      // mismatch and does nothing.
      channel_marks_[candidate.channel_id] = NextMarkLocked();
      channel_back = true;
    }
    if (model_marks_[candidate.channel_model_id] == before.model_mark) {
      models_[candidate.channel_model_id] = before.model;
      model_marks_[candidate.channel_model_id] = NextMarkLocked();
      model_back = true;
    }
  }
  if (channel_back) {
    PersistChannelState(source, kStateProbing, kProbeRestoreMessage, before.channel);
  }
  if (model_back) {
    PersistModelState(candidate.channel_id, source, kStateProbing, kProbeRestoreMessage,
                      before.model);
  }
}

void HealthStore::DeferProbe(const models::ModelConfig& candidate, TimePoint at) {
  if (candidate.channel_id == 0 || candidate.channel_model_id == 0) return;
  std::optional<models::LLMChannelRuntimeState> channel;
  std::optional<models::LLMModelRuntimeState> model;
  // Returns whether the record changed; only then is a copy taken and saved. No new mark is drawn,
  // so a RestoreProbeState that came afterwards would still match and bring back the earlier
  // `next_probe_at`. Restore first, then defer.
  auto defer = [&](auto& r) {
    if (r.state != kStateCooling && r.state != kStateProbing) return false;
    if (r.next_probe_at.has_value() && *r.next_probe_at >= at) return false;
    r.next_probe_at = at;
    return true;
  };
  {
    std::unique_lock lock(mu_);
    if (auto it = channels_.find(candidate.channel_id); it != channels_.end()) {
      if (defer(it->second)) channel = it->second;
    }
    if (auto it = models_.find(candidate.channel_model_id); it != models_.end()) {
      if (defer(it->second)) model = it->second;
    }
  }
  // Passing the record's own state as the old one means the row is saved without an event.
  if (channel) PersistChannelState(kSourceScheduler, channel->state, "", *channel);
  if (model) PersistModelState(candidate.channel_id, kSourceScheduler, model->state, "", *model);
}

void HealthStore::ReleaseTimeoutBlock(std::string_view source,
                                      const models::ModelConfig& candidate,
                                      std::string_view code, std::string_view message) {
  if (candidate.channel_id == 0 || candidate.channel_model_id == 0) return;
  models::LLMModelRuntimeState copy;
  std::string from;
  {
    std::unique_lock lock(mu_);
    auto it = models_.find(candidate.channel_model_id);
    // Anything but a time-out hold is left alone, so an ordinary cool-down keeps its own error
    // code.
    if (it == models_.end() || !CooledForTimeout(it->second)) return;
    models::LLMModelRuntimeState& r = it->second;
    from = r.state;
    r.state = std::string(kStateCooling);
    // The error code is what holds the model, so replacing it ends the hold, provided `code` is
    // not "timeout" itself. Streak and `cooldown_until` stay: if the cool-down ends in 3 minutes
    // and auto-health is off, traffic returns in 3 minutes.
    r.last_error_code = code.empty() ? std::string(kDecisionTransport) : std::string(code);
    r.updated_at = Now();
    // With this mark a later RestoreProbeState leaves the model as it is now and does not bring
    // the hold back.
    model_marks_[candidate.channel_model_id] = NextMarkLocked();
    copy = r;
  }
  // The message goes to the event only, not to the record's `last_error`. If the model was
  // "cooling" already, the state has not moved and an event is written only for a manual source.
  PersistModelState(candidate.channel_id, source, from,
                    utf8::CutBytes(RedactCredentials(message, candidate.api_key),
                                   kMaxHealthErrorBytes),
                    copy);
}

std::optional<models::LLMChannelRuntimeState> HealthStore::ChannelState(
    int64_t channel_id) const {
  std::shared_lock lock(mu_);
  auto it = channels_.find(channel_id);
  if (it == channels_.end()) return std::nullopt;
  return it->second;
}

std::optional<models::LLMModelRuntimeState> HealthStore::ModelState(
    int64_t channel_model_id) const {
  std::shared_lock lock(mu_);
  auto it = models_.find(channel_model_id);
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

// A full copy, so callers can walk it without the lock. This and ModelStates lock separately, so
// the two maps may show different moments.
std::map<int64_t, models::LLMChannelRuntimeState> HealthStore::ChannelStates() const {
  std::shared_lock lock(mu_);
  return channels_;
}

std::map<int64_t, models::LLMModelRuntimeState> HealthStore::ModelStates() const {
  std::shared_lock lock(mu_);
  return models_;
}

void HealthStore::PersistChannelState(std::string_view source, std::string_view from_state,
                                      std::string_view message,
                                      const models::LLMChannelRuntimeState& record) {
  if (db_ == nullptr) return;
  // Built on the background context and not on the caller's: a call that was cancelled or ran out
  // of time must still be able to save its outcome.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSaveLimit);
  static const std::vector<std::string> kColumns = NonKeyColumns<models::LLMChannelRuntimeState>();
  models::LLMChannelRuntimeState row = record;
  Status st = db_->With(ctx, [&](soci::session& s) -> Status {
    return models::Upsert(s, row, kColumns, clock_);
  });
  // No event is written for a record that could not be saved, so the history does not run ahead of
  // the table.
  if (!st) {
    cancel();
    log_.Warn("llm.health.channel_persist_failed",
              {{"channel_id", record.channel_id}, {"err", st.error()}});
    return;
  }
  WriteHealthEvent(ctx, record.channel_id, std::nullopt, source, from_state, record.state,
                   record.last_error_code, message);
  cancel();
}

// `channel_id` is needed for the event alone; the row itself is saved from `record`. The event
// carries both ids, whereas one about a channel has no model id.
void HealthStore::PersistModelState(int64_t channel_id, std::string_view source,
                                    std::string_view from_state, std::string_view message,
                                    const models::LLMModelRuntimeState& record) {
  if (db_ == nullptr) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSaveLimit);
  static const std::vector<std::string> kColumns = NonKeyColumns<models::LLMModelRuntimeState>();
  models::LLMModelRuntimeState row = record;
  Status st = db_->With(ctx, [&](soci::session& s) -> Status {
    return models::Upsert(s, row, kColumns, clock_);
  });
  if (!st) {
    cancel();
    log_.Warn("llm.health.model_persist_failed",
              {{"channel_model_id", record.channel_model_id}, {"err", st.error()}});
    return;
  }
  WriteHealthEvent(ctx, channel_id, record.channel_model_id, source, from_state, record.state,
                   record.last_error_code, message);
  cancel();
}

void HealthStore::WriteHealthEvent(const Context& ctx, int64_t channel_id,
                                   std::optional<int64_t> channel_model_id,
                                   std::string_view source, std::string_view from_state,
                                   std::string_view to_state, std::string_view error_code,
                                   std::string_view message) {
  if (db_ == nullptr) return;
  // Repeated failures, "cooling" to "cooling", update the row but add no event. The raw texts are
  // compared before a blank one is replaced below, so a new record going from "" to "unknown" does
  // get an event.
  if (from_state == to_state && source != kSourceManual) return;
  models::LLMHealthEvent event;
  event.channel_id = channel_id;
  event.channel_model_id = channel_model_id;
  event.source = std::string(source);
  event.from_state = IsBlank(from_state) ? std::string(kStateUnknown) : std::string(from_state);
  event.to_state = std::string(to_state);
  event.error_code = std::string(error_code);
  // Cut here again because this method can be called directly with a text of any length.
  event.message = utf8::CutBytes(message, kMaxHealthErrorBytes);
  event.created_at = Now();
  Status st = db_->With(ctx, [&](soci::session& s) -> Status {
    return models::Insert(s, event, clock_);
  });
  // A lost event is only logged; the record saved before it stands.
  if (!st) log_.Warn("llm.health.event_persist_failed", {{"err", st.error()}});
}

}  // namespace mavrel::llm
