// The one declaration of the schema: every table's columns beside the record members.
#include "src/models/tables.h"

#include "src/models/application.h"
#include "src/models/chain.h"
#include "src/models/config_entry.h"
#include "src/models/llm.h"
#include "src/models/memory.h"
#include "src/models/persona.h"
#include "src/models/plugin.h"
#include "src/models/routing.h"

namespace mavrel::models {

namespace {
// Short names that let a column declaration fit on one row. kInt maps to bigint on PostgreSQL, or
// bigserial for an auto-increment key, and kFloat to double precision, so numbers are 64 bits wide
// there.
constexpr ColumnType kUuid = ColumnType::kUuid;
constexpr ColumnType kText = ColumnType::kText;
constexpr ColumnType kJSON = ColumnType::kJSON;
constexpr ColumnType kInt = ColumnType::kInteger;
constexpr ColumnType kFloat = ColumnType::kFloat;
constexpr ColumnType kBool = ColumnType::kBoolean;
constexpr ColumnType kTime = ColumnType::kTimestamp;
constexpr ColumnType kBytes = ColumnType::kBytes;
}  // namespace

// Like the other Schema() methods below, builds its mapping in a function-local static: the first
// call constructs it, concurrent first calls wait for that, and later calls return the same
// object. An entry pairs a column with the member that holds its value. Entry order matters,
// because it sets the column order in CREATE TABLE and the positions in a Row.
const Mapping<Chain>& Chain::Schema() {
  using R = Chain;
  // Size(20) with the default "active" becomes varchar(20) DEFAULT 'active', and Index() names the
  // index idx_chains_status. parent_chain_id is NULL for a chain without a parent. Column has no
  // foreign-key setting, so the DDL does not tie it to an existing chain.
  static const Mapping<R> m("chains", {
      {Col("id", kUuid).PrimaryKey(), &R::id},
      {Col("parent_chain_id", kUuid).Optional().Index().OmitEmpty(), &R::parent_chain_id},
      {Col("is_main", kBool).Default("false"), &R::is_main},
      {Col("status", kText).Size(20).Index().Default("active"), &R::status},
      {Col("purpose", kText).Optional().OmitEmpty(), &R::purpose},
      {Col("next_sequence", kInt).Default("0"), &R::next_sequence},
      {Col("node_count", kInt).Default("0"), &R::node_count},
      {Col("last_sequence", kInt).Default("0"), &R::last_sequence},
      {Col("created_at", kTime).Created(), &R::created_at},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<ChainNode>& ChainNode::Schema() {
  using R = ChainNode;
  // Two columns name idx_chain_nodes_chain_seq, which gives one index on (chain_id, sequence);
  // with chain_id first it serves reading one chain in sequence order. It is not unique, so the
  // database does not refuse a repeated sequence. Under the insert rules an importance_score of 0
  // is left out and stored as 0.5, while an empty content document is written as NULL and refused
  // by NOT NULL.
  static const Mapping<R> m("chain_nodes", {
      {Col("id", kUuid).PrimaryKey(), &R::id},
      {Col("chain_id", kUuid).NotNull().Index("idx_chain_nodes_chain_seq"), &R::chain_id},
      {Col("sequence", kInt).NotNull().Index("idx_chain_nodes_chain_seq"), &R::sequence},
      {Col("node_type", kText).Size(30).NotNull().Index(), &R::node_type},
      {Col("role", kText).Size(20).NotNull(), &R::role},
      {Col("content", kJSON).NotNull(), &R::content},
      {Col("metadata", kJSON).Default("{}"), &R::metadata},
      {Col("importance_score", kFloat).Default("0.5"), &R::importance_score},
      {Col("assessed_at", kTime).Optional().Index().OmitEmpty(), &R::assessed_at},
      {Col("is_compressed", kBool).Index("idx_chain_nodes_visible").Default("false"), &R::is_compressed},
      {Col("compressed_by", kUuid).Optional().OmitEmpty(), &R::compressed_by},
      {Col("parent_node_id", kUuid).Optional().Index().OmitEmpty(), &R::parent_node_id},
      {Col("created_at", kTime).Created().Index(), &R::created_at},
  });
  return m;
}

const Mapping<ModelConfig>& ModelConfig::Schema() {
  using R = ModelConfig;
  // The entries from channel_id down are JSON-only: they get no database column, yet they take up
  // positions in columns(), so code that indexes a Row must use IndexOf and not count stored
  // columns. api_key is the reverse case, stored but kept out of JSON. The four timeouts are
  // nullable, which keeps an unset timeout apart from 0, and lacking OmitEmpty() they stay in the
  // JSON even when unset.
  static const Mapping<R> m("model_configs", {
      {Col("id", kInt).AutoIncrement(), &R::id},
      {Col("provider", kText).NotNull(), &R::provider},
      {Col("model_id", kText).NotNull(), &R::model_id},
      {Col("api_base", kText), &R::api_base},
      {Col("api_key", kText).NoJSON(), &R::api_key},
      {Col("supports_tools", kBool).Default("false"), &R::supports_tools},
      {Col("priority", kInt).Default("0"), &R::priority},
      {Col("connect_timeout_seconds", kFloat).Optional(), &R::connect_timeout_seconds},
      {Col("first_token_timeout_seconds", kFloat).Optional(), &R::first_token_timeout_seconds},
      {Col("read_idle_timeout_seconds", kFloat).Optional(), &R::read_idle_timeout_seconds},
      {Col("total_timeout_seconds", kFloat).Optional(), &R::total_timeout_seconds},
      {Col("extra", kJSON).Default("{}"), &R::extra},
      {Col("enabled", kBool).Index().Default("true"), &R::enabled},
      {Col("created_at", kTime).Created(), &R::created_at},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
      {Col("channel_id", kInt).JSONOnly(), &R::channel_id},
      {Col("channel_model_id", kInt).JSONOnly(), &R::channel_model_id},
      {Col("channel_name", kText).JSONOnly(), &R::channel_name},
      {Col("auto_health_enabled", kBool).JSONOnly(), &R::auto_health_enabled},
      {Col("route_candidate_position", kInt).JSONOnly(), &R::route_candidate_position},
      {Col("route_target_type", kText).JSONOnly(), &R::route_target_type},
      {Col("route_group_id", kInt).JSONOnly(), &R::route_group_id},
      {Col("route_group_name", kText).JSONOnly(), &R::route_group_name},
  });
  return m;
}

const Mapping<ModelAssignment>& ModelAssignment::Schema() {
  using R = ModelAssignment;
  // model_config_id and fallback_id are plain integers to the database, so deleting a row they
  // point to is not blocked. fallback_id is NULL when there is no fallback, not 0. Because enabled
  // defaults to true, an inserted false is stored as false instead of being left out for the
  // default.
  static const Mapping<R> m("model_assignments", {
      {Col("id", kInt).AutoIncrement(), &R::id},
      {Col("purpose", kText).NotNull().Index(), &R::purpose},
      {Col("model_config_id", kInt).NotNull().Index(), &R::model_config_id},
      {Col("fallback_id", kInt).Optional().Index().OmitEmpty(), &R::fallback_id},
      {Col("priority", kInt).Index().Default("0"), &R::priority},
      {Col("use_streaming", kBool).Default("false"), &R::use_streaming},
      {Col("enabled", kBool).Index().Default("true"), &R::enabled},
      {Col("created_at", kTime).Created(), &R::created_at},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<LLMChannel>& LLMChannel::Schema() {
  using R = LLMChannel;
  // The defaults also replace zero values on insert: an empty provider becomes "custom", an
  // interval of 0 becomes 300 and a timeout of 0 becomes 15. Storing a real 0 there takes a later
  // update. protocol has no default, so an empty string is stored as it is; NOT NULL refuses only
  // NULL.
  static const Mapping<R> m("llm_channels", {
      {Col("id", kInt).AutoIncrement(), &R::id},
      {Col("name", kText).NotNull(), &R::name},
      {Col("provider", kText).NotNull().Default("custom"), &R::provider},
      {Col("protocol", kText).NotNull().Index(), &R::protocol},
      {Col("api_base", kText).NotNull(), &R::api_base},
      {Col("credential_ref", kText).OmitEmpty(), &R::credential_ref},
      {Col("enabled", kBool).Index().Default("true"), &R::enabled},
      {Col("auto_health_enabled", kBool).Index().Default("false"), &R::auto_health_enabled},
      {Col("health_check_interval_seconds", kInt).Default("300"), &R::health_check_interval_seconds},
      {Col("health_check_timeout_seconds", kInt).Default("15"), &R::health_check_timeout_seconds},
      {Col("extra", kJSON).Default("{}"), &R::extra},
      {Col("created_at", kTime).Created(), &R::created_at},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<LLMChannelGroup>& LLMChannelGroup::Schema() {
  using R = LLMChannelGroup;
  // Unique() creates the unique index idx_llm_channel_groups_name, so a second group with the same
  // name fails with the duplicate-key error. The comparison is exact under the default collations,
  // so names that differ only in case can both exist.
  static const Mapping<R> m("llm_channel_groups", {
      {Col("id", kInt).AutoIncrement(), &R::id},
      {Col("name", kText).NotNull().Unique(), &R::name},
      {Col("description", kText), &R::description},
      {Col("enabled", kBool).Index().Default("true"), &R::enabled},
      {Col("created_at", kTime).Created(), &R::created_at},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<LLMChannelGroupMembership>& LLMChannelGroupMembership::Schema() {
  using R = LLMChannelGroupMembership;
  // The shared name idx_llm_group_channel gives one unique index on (group_id, channel_id): a
  // channel can be in several groups but only once in the same one. That index cannot serve a
  // search by channel_id alone, since channel_id is its second column; the separate Index() on it
  // does. An inserted weight of 0 is stored as 1.
  static const Mapping<R> m("llm_channel_group_memberships", {
      {Col("id", kInt).AutoIncrement(), &R::id},
      {Col("group_id", kInt).NotNull().UniqueIndex("idx_llm_group_channel").Index(), &R::group_id},
      {Col("channel_id", kInt).NotNull().UniqueIndex("idx_llm_group_channel").Index(), &R::channel_id},
      {Col("priority", kInt).Index().Default("0"), &R::priority},
      {Col("weight", kInt).Default("1"), &R::weight},
      {Col("enabled", kBool).Index().Default("true"), &R::enabled},
      {Col("created_at", kTime).Created(), &R::created_at},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<LLMChannelModel>& LLMChannelModel::Schema() {
  using R = LLMChannelModel;
  // idx_llm_channel_model makes (channel_id, upstream_model_id) unique, so two channels may offer
  // the same upstream model but one channel cannot list it twice. supports_vision and
  // supports_streaming are nullable, which keeps "not known" apart from false, while
  // supports_tools falls back to false. legacy_model_config_id has to be nullable too: a unique
  // index accepts many NULLs in both engines, whereas a second 0 would be a duplicate.
  static const Mapping<R> m("llm_channel_models", {
      {Col("id", kInt).AutoIncrement(), &R::id},
      {Col("channel_id", kInt).NotNull().UniqueIndex("idx_llm_channel_model").Index(), &R::channel_id},
      {Col("upstream_model_id", kText).NotNull().UniqueIndex("idx_llm_channel_model"), &R::upstream_model_id},
      {Col("model_key", kText).NotNull().Index(), &R::model_key},
      {Col("display_name", kText), &R::display_name},
      {Col("source", kText).NotNull().Default("manual"), &R::source},
      {Col("supports_tools", kBool).Default("false"), &R::supports_tools},
      {Col("supports_vision", kBool).Optional().OmitEmpty(), &R::supports_vision},
      {Col("supports_streaming", kBool).Optional().OmitEmpty(), &R::supports_streaming},
      {Col("context_window", kInt).Default("0"), &R::context_window},
      {Col("max_output_tokens", kInt).Default("0"), &R::max_output_tokens},
      {Col("connect_timeout_seconds", kFloat).Optional().OmitEmpty(), &R::connect_timeout_seconds},
      {Col("first_token_timeout_seconds", kFloat).Optional().OmitEmpty(), &R::first_token_timeout_seconds},
      {Col("read_idle_timeout_seconds", kFloat).Optional().OmitEmpty(), &R::read_idle_timeout_seconds},
      {Col("total_timeout_seconds", kFloat).Optional().OmitEmpty(), &R::total_timeout_seconds},
      {Col("legacy_model_config_id", kInt).Optional().Unique().OmitEmpty(), &R::legacy_model_config_id},
      {Col("last_seen_at", kTime).Optional().OmitEmpty(), &R::last_seen_at},
      {Col("stale", kBool).Index().Default("false"), &R::stale},
      {Col("enabled", kBool).Index().Default("true"), &R::enabled},
      {Col("extra", kJSON).Default("{}"), &R::extra},
      {Col("created_at", kTime).Created(), &R::created_at},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<LLMPurposeRoute>& LLMPurposeRoute::Schema() {
  using R = LLMPurposeRoute;
  // The unique purpose allows one route per purpose, so changing a route means updating its row,
  // not adding another. An inserted max_attempts of 0 is stored as 8 and an empty
  // all_cooling_policy as "fail_fast", while total_budget_seconds stays 0 because its default is 0
  // as well. hedge_delay_seconds is NULL when unset, which is different from a delay of 0.
  static const Mapping<R> m("llm_purpose_routes", {
      {Col("id", kInt).AutoIncrement(), &R::id},
      {Col("purpose", kText).NotNull().Unique(), &R::purpose},
      {Col("use_streaming", kBool).Default("false"), &R::use_streaming},
      {Col("max_attempts", kInt).Default("8"), &R::max_attempts},
      {Col("total_budget_seconds", kFloat).Default("0"), &R::total_budget_seconds},
      {Col("hedge_delay_seconds", kFloat).Optional(), &R::hedge_delay_seconds},
      {Col("all_cooling_policy", kText).NotNull().Default("fail_fast"), &R::all_cooling_policy},
      {Col("enabled", kBool).Index().Default("true"), &R::enabled},
      {Col("created_at", kTime).Created(), &R::created_at},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<LLMRouteCandidate>& LLMRouteCandidate::Schema() {
  using R = LLMRouteCandidate;
  // idx_llm_route_position lets a position occur once within a route. Both engines check a unique
  // index row by row during an update, so swapping positions 1 and 2 needs a free position in
  // between, or deleting and inserting the rows again. position has no default, so a 0 is stored
  // as given. The three target ids are NULL when they do not apply, whereas an unused model_key is
  // an empty string.
  static const Mapping<R> m("llm_route_candidates", {
      {Col("id", kInt).AutoIncrement(), &R::id},
      {Col("purpose_route_id", kInt).NotNull().UniqueIndex("idx_llm_route_position").Index(), &R::purpose_route_id},
      {Col("position", kInt).NotNull().UniqueIndex("idx_llm_route_position"), &R::position},
      {Col("target_type", kText).NotNull(), &R::target_type},
      {Col("group_id", kInt).Optional().Index().OmitEmpty(), &R::group_id},
      {Col("channel_id", kInt).Optional().Index().OmitEmpty(), &R::channel_id},
      {Col("channel_model_id", kInt).Optional().Index().OmitEmpty(), &R::channel_model_id},
      {Col("model_key", kText).Index().OmitEmpty(), &R::model_key},
      {Col("enabled", kBool).Index().Default("true"), &R::enabled},
      {Col("created_at", kTime).Created(), &R::created_at},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

namespace {

// The columns shared by both runtime-state tables, after their key.
template <typename R>
std::vector<Field<R>> RuntimeStateFields(Field<R> key) {
  // The key comes first, so it is column 0 in both tables. The other entries take members of R by
  // name, so a record type that lacks one of them, or has it with an unsuitable type, does not
  // compile. A change here alters both tables. An empty state is inserted as "unknown", and
  // last_error_code is cut to 64 characters while last_error has no limit.
  return {
      key,
      {Col("state", kText).NotNull().Index().Default("unknown"), &R::state},
      {Col("failure_streak", kInt).Default("0"), &R::failure_streak},
      {Col("cooldown_until", kTime).Optional().Index().OmitEmpty(), &R::cooldown_until},
      {Col("next_probe_at", kTime).Optional().Index().OmitEmpty(), &R::next_probe_at},
      {Col("last_success_at", kTime).Optional().OmitEmpty(), &R::last_success_at},
      {Col("last_failure_at", kTime).Optional().OmitEmpty(), &R::last_failure_at},
      {Col("last_probe_at", kTime).Optional().OmitEmpty(), &R::last_probe_at},
      {Col("last_error_code", kText).Size(64).OmitEmpty(), &R::last_error_code},
      {Col("last_error", kText).OmitEmpty(), &R::last_error},
      {Col("last_latency_ms", kInt).OmitEmpty(), &R::last_latency_ms},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  };
}

}  // namespace

// Keyed by channel_id, which allows one state row per channel. The key is not auto-increment, so
// the caller supplies it, and an upsert on it creates the row the first time and changes it
// afterwards.
const Mapping<LLMChannelRuntimeState>& LLMChannelRuntimeState::Schema() {
  using R = LLMChannelRuntimeState;
  // The shared fields cause no clash of index names, because the table name is part of them: state
  // gives idx_llm_channel_runtime_states_state here and idx_llm_model_runtime_states_state in the
  // other table.
  static const Mapping<R> m("llm_channel_runtime_states",
                            RuntimeStateFields<R>({Col("channel_id", kInt).PrimaryKey(), &R::channel_id}));
  return m;
}

const Mapping<LLMModelRuntimeState>& LLMModelRuntimeState::Schema() {
  using R = LLMModelRuntimeState;
  // The same fields as the channel states, keyed by channel_model_id. The two tables are separate,
  // so writing a model's state leaves the state of its channel untouched.
  static const Mapping<R> m(
      "llm_model_runtime_states",
      RuntimeStateFields<R>({Col("channel_model_id", kInt).PrimaryKey(), &R::channel_model_id}));
  return m;
}

const Mapping<LLMHealthEvent>& LLMHealthEvent::Schema() {
  using R = LLMHealthEvent;
  // An empty id gets a random UUID on insert, so the ids say nothing about order; created_at is
  // indexed and gives the order in time. channel_model_id is NULL for an event that names no
  // model. Text longer than its declared size is cut, for example error_code to 64 characters, but
  // message is stored whole.
  static const Mapping<R> m("llm_health_events", {
      {Col("id", kUuid).PrimaryKey(), &R::id},
      {Col("channel_id", kInt).Index(), &R::channel_id},
      {Col("channel_model_id", kInt).Optional().Index().OmitEmpty(), &R::channel_model_id},
      {Col("source", kText).Size(32).Index(), &R::source},
      {Col("from_state", kText).Size(32), &R::from_state},
      {Col("to_state", kText).Size(32).Index(), &R::to_state},
      {Col("error_code", kText).Size(64).OmitEmpty(), &R::error_code},
      {Col("message", kText).OmitEmpty(), &R::message},
      {Col("created_at", kTime).Created().Index(), &R::created_at},
  });
  return m;
}

const Mapping<LLMMigration>& LLMMigration::Schema() {
  using R = LLMMigration;
  // The text key is the whole identity of a row, and no key is generated for text columns, so the
  // caller must set it. Inserting a key that is already there fails with the duplicate-key error.
  // applied_at is filled at insert when it is zero.
  static const Mapping<R> m("llm_migrations", {
      {Col("key", kText).PrimaryKey(), &R::key},
      {Col("applied_at", kTime).Created(), &R::applied_at},
  });
  return m;
}

const Mapping<LLMCallLog>& LLMCallLog::Schema() {
  using R = LLMCallLog;
  // idx_llm_call_logs_channel_created takes its columns in declared order, so channel_id has to
  // stay above created_at; the other way round, the index could not walk one channel's rows by
  // time. connect_ms, first_response_ms and last_activity_ms are nullable, which keeps a moment
  // that was never reached apart from 0 ms. success and connected have no default, so a false is
  // stored as given. Empty JSON documents such as request_tools become NULL. The many OmitEmpty()
  // calls shape only the JSON, not what is stored.
  static const Mapping<R> m("llm_call_logs", {
      {Col("id", kUuid).PrimaryKey(), &R::id},
      {Col("purpose", kText).Index(), &R::purpose},
      {Col("model_config_id", kInt), &R::model_config_id},
      // The composite index serves the channel list's newest-rows-per-channel walk.
      {Col("channel_id", kInt).Index().Index("idx_llm_call_logs_channel_created").OmitEmpty(),
       &R::channel_id},
      {Col("channel_model_id", kInt).Index().OmitEmpty(), &R::channel_model_id},
      {Col("route_call_id", kUuid).Optional().Index().OmitEmpty(), &R::route_call_id},
      {Col("candidate_position", kInt).OmitEmpty(), &R::candidate_position},
      {Col("attempt_number", kInt).OmitEmpty(), &R::attempt_number},
      {Col("trigger", kText).Size(24).Index().OmitEmpty(), &R::trigger},
      {Col("target_type", kText).Size(16).Index().OmitEmpty(), &R::target_type},
      {Col("group_id", kInt).Index().OmitEmpty(), &R::group_id},
      {Col("group_name", kText).OmitEmpty(), &R::group_name},
      {Col("model_name", kText).OmitEmpty(), &R::model_name},
      {Col("chain_id", kUuid).Optional().Index().OmitEmpty(), &R::chain_id},
      {Col("node_id", kUuid).Optional().OmitEmpty(), &R::node_id},
      {Col("input_tokens", kInt), &R::input_tokens},
      {Col("output_tokens", kInt), &R::output_tokens},
      {Col("cached_input_tokens", kInt), &R::cached_input_tokens},
      {Col("reasoning_tokens", kInt), &R::reasoning_tokens},
      {Col("latency_ms", kInt), &R::latency_ms},
      {Col("success", kBool), &R::success},
      {Col("error", kText).Optional().OmitEmpty(), &R::error},
      {Col("outcome", kText).Size(30).OmitEmpty(), &R::outcome},
      {Col("error_code", kText).Size(50).OmitEmpty(), &R::error_code},
      {Col("timeout_phase", kText).Size(30).OmitEmpty(), &R::timeout_phase},
      {Col("timeout_ms", kInt).OmitEmpty(), &R::timeout_ms},
      {Col("request_mode", kText).Size(20).OmitEmpty(), &R::request_mode},
      {Col("connected", kBool), &R::connected},
      {Col("connect_ms", kInt).Optional().OmitEmpty(), &R::connect_ms},
      {Col("response_started", kBool), &R::response_started},
      {Col("first_response_ms", kInt).Optional().OmitEmpty(), &R::first_response_ms},
      {Col("last_activity_ms", kInt).Optional().OmitEmpty(), &R::last_activity_ms},
      {Col("received_bytes", kInt), &R::received_bytes},
      {Col("tool_format", kText).OmitEmpty(), &R::tool_format},
      {Col("request_messages", kJSON).OmitEmpty(), &R::request_messages},
      {Col("request_tools", kJSON).OmitEmpty(), &R::request_tools},
      {Col("response_content", kText).Optional().OmitEmpty(), &R::response_content},
      {Col("response_tool_calls", kJSON).OmitEmpty(), &R::response_tool_calls},
      {Col("response_raw", kJSON).OmitEmpty(), &R::response_raw},
      {Col("token_usage", kJSON).OmitEmpty(), &R::token_usage},
      {Col("created_at", kTime).Created().Index().Index("idx_llm_call_logs_channel_created"),
       &R::created_at},
  });
  return m;
}

const Mapping<TokenUsageLog>& TokenUsageLog::Schema() {
  using R = TokenUsageLog;
  // The token counts and cost have no default, so a zero is stored as zero. created_at has its own
  // index for selecting by time, and so do purpose and model_config_id. No index combines them, so
  // a filter on purpose and time together has only single-column indexes to work with.
  static const Mapping<R> m("token_usage_logs", {
      {Col("id", kInt).AutoIncrement(), &R::id},
      {Col("model_config_id", kInt).Index(), &R::model_config_id},
      {Col("purpose", kText).Index(), &R::purpose},
      {Col("input_tokens", kInt), &R::input_tokens},
      {Col("output_tokens", kInt), &R::output_tokens},
      {Col("cost", kFloat), &R::cost},
      {Col("created_at", kTime).Created().Index(), &R::created_at},
  });
  return m;
}

const Mapping<PersonaVersion>& PersonaVersion::Schema() {
  using R = PersonaVersion;
  // extra_traits and profile combine NOT NULL with the default "{}": on insert an empty document
  // is left out and stored as {}, while an update that writes it as NULL is refused. "values" is
  // an SQL keyword and works as a column name only because QuoteIdent puts it in quotes, so a
  // condition written by hand must quote it too. supersedes_persona_id is NULL for a version that
  // replaces none.
  static const Mapping<R> m("persona_versions", {
      {Col("id", kUuid).PrimaryKey(), &R::id},
      {Col("name", kText).Size(64).NotNull(), &R::name},
      {Col("traits", kText).NotNull(), &R::traits},
      {Col("speaking_style", kText).NotNull(), &R::speaking_style},
      {Col("values", kText).NotNull(), &R::values},
      {Col("extra_traits", kJSON).NotNull().Default("{}"), &R::extra_traits},
      {Col("profile", kJSON).NotNull().Default("{}"), &R::profile},
      {Col("change_reason", kText).Optional().OmitEmpty(), &R::change_reason},
      {Col("changed_by", kText).Size(64).NotNull(), &R::changed_by},
      {Col("source_chain_id", kUuid).Optional().OmitEmpty(), &R::source_chain_id},
      {Col("source_tool_call_id", kText).Size(128).Optional().OmitEmpty(), &R::source_tool_call_id},
      {Col("supersedes_persona_id", kUuid).Optional().OmitEmpty(), &R::supersedes_persona_id},
      {Col("created_at", kTime).Created().Index(), &R::created_at},
  });
  return m;
}

const Mapping<ConfigEntry>& ConfigEntry::Schema() {
  using R = ConfigEntry;
  // Text keys are exempt from the cutting of long values, because two cut keys could become equal.
  // A key of more than 255 characters is therefore refused by PostgreSQL, while SQLite does not
  // enforce varchar lengths. value has no default, so an empty document is written as NULL and NOT
  // NULL refuses it.
  static const Mapping<R> m("mavrel_config", {
      {Col("key", kText).Size(255).PrimaryKey(), &R::key},
      {Col("value", kJSON).NotNull(), &R::value},
      {Col("value_type", kText).Size(20), &R::value_type},
      {Col("module", kText).Size(64).Index(), &R::module},
      {Col("is_secret", kBool).Default("false"), &R::is_secret},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<EpisodicMemoryRecord>& EpisodicMemoryRecord::Schema() {
  using R = EpisodicMemoryRecord;
  // user_id is text here, not a uuid column, so it accepts ids of any form. The four columns from
  // vector_refused to vector_refusals are stored but kept out of JSON. event_time has no Created()
  // or Updated() mark, so the storage layer does not fill it and the caller has to. An inserted
  // importance_score of 0 is stored as 0.5.
  static const Mapping<R> m("episodic_memories", {
      {Col("id", kUuid).PrimaryKey(), &R::id},
      {Col("content", kText).NotNull(), &R::content},
      {Col("user_id", kText).Optional().Index().OmitEmpty(), &R::user_id},
      {Col("user_name", kText).Optional().OmitEmpty(), &R::user_name},
      {Col("importance_score", kFloat).Default("0.5"), &R::importance_score},
      {Col("access_count", kInt).Default("0"), &R::access_count},
      {Col("vector_synced", kBool).Default("false"), &R::vector_synced},
      {Col("source_chain_id", kUuid).Optional().Index().OmitEmpty(), &R::source_chain_id},
      {Col("category", kText).Size(64).Optional().Index().OmitEmpty(), &R::category},
      {Col("vector_refused", kText).Optional().NoJSON(), &R::vector_refused},
      {Col("vector_retry_at", kTime).Optional().NoJSON(), &R::vector_retry_at},
      {Col("vector_refused_key", kText).Size(64).Optional().NoJSON(), &R::vector_refused_key},
      {Col("vector_refusals", kInt).Default("0").NoJSON(), &R::vector_refusals},
      {Col("event_time", kTime), &R::event_time},
      {Col("created_at", kTime).Created().Index(), &R::created_at},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<CognitiveNode>& CognitiveNode::Schema() {
  using R = CognitiveNode;
  // Inserting strength or confidence as 0 gives 0.5, so a node that should start at zero needs an
  // update after the insert. The success and failure counts default to 0, where leaving the value
  // out makes no difference. The vector retry columns are declared as in episodic_memories and
  // stay out of JSON as well.
  static const Mapping<R> m("cognitive_nodes", {
      {Col("id", kUuid).PrimaryKey(), &R::id},
      {Col("node_type", kText).NotNull().Index(), &R::node_type},
      {Col("title", kText), &R::title},
      {Col("content", kText), &R::content},
      {Col("strength", kFloat).Default("0.5"), &R::strength},
      {Col("confidence", kFloat).Default("0.5"), &R::confidence},
      {Col("success_count", kInt).Default("0"), &R::success_count},
      {Col("failure_count", kInt).Default("0"), &R::failure_count},
      {Col("vector_synced", kBool).Default("false"), &R::vector_synced},
      {Col("source_chain_id", kUuid).Optional().Index().OmitEmpty(), &R::source_chain_id},
      {Col("vector_refused", kText).Optional().NoJSON(), &R::vector_refused},
      {Col("vector_retry_at", kTime).Optional().NoJSON(), &R::vector_retry_at},
      {Col("vector_refused_key", kText).Size(64).Optional().NoJSON(), &R::vector_refused_key},
      {Col("vector_refusals", kInt).Default("0").NoJSON(), &R::vector_refusals},
      {Col("created_at", kTime).Created(), &R::created_at},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<CognitiveEdge>& CognitiveEdge::Schema() {
  using R = CognitiveEdge;
  // The two index names differ on purpose: source_id and target_id get an index each, so edges can
  // be found from either end. With one shared name they would merge into a composite index that
  // does not help a search by target_id alone. No unique index covers the pair, so two nodes may
  // be joined by several edges, for example with different relations.
  static const Mapping<R> m("cognitive_edges", {
      {Col("id", kUuid).PrimaryKey(), &R::id},
      {Col("source_id", kUuid).NotNull().Index("idx_edge_source"), &R::source_id},
      {Col("target_id", kUuid).NotNull().Index("idx_edge_target"), &R::target_id},
      {Col("relation", kText).Size(64).NotNull(), &R::relation},
      {Col("weight", kFloat).Default("0.5"), &R::weight},
      {Col("milvus_synced", kBool).Default("false"), &R::milvus_synced},
      {Col("created_at", kTime).Created(), &R::created_at},
  });
  return m;
}

const Mapping<MemoryLearningState>& MemoryLearningState::Schema() {
  using R = MemoryLearningState;
  // The caller must set chain_id before an insert: an empty uuid key is replaced by a random one,
  // and the row would then belong to no existing chain. The three sequence columns start at 0 and
  // are independent to the database, which does not check that one stays at or below another.
  static const Mapping<R> m("memory_learning_state", {
      {Col("chain_id", kUuid).PrimaryKey(), &R::chain_id},
      {Col("episodic_last_learned_sequence", kInt).Default("0"), &R::episodic_last_learned_sequence},
      {Col("cognition_last_learned_sequence", kInt).Default("0"), &R::cognition_last_learned_sequence},
      {Col("last_learned_sequence", kInt).Default("0"), &R::last_learned_sequence},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<VectorSyncState>& VectorSyncState::Schema() {
  using R = VectorSyncState;
  // backend is the key, so there is one fingerprint per backend, and an upsert replaces the old
  // one. A fingerprint over 64 characters is cut when written, so comparing a longer value with
  // the stored one in memory would never match; a query for equality cuts its argument the same
  // way.
  static const Mapping<R> m("vector_sync_states", {
      {Col("backend", kText).Size(32).PrimaryKey(), &R::backend},
      {Col("fingerprint", kText).Size(64).NotNull(), &R::fingerprint},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<User>& User::Schema() {
  using R = User;
  // name is nullable and has no unique index, so several users may have the same name or none.
  // Only id identifies a user; an empty one gets a random UUID on insert.
  static const Mapping<R> m("users", {
      {Col("id", kUuid).PrimaryKey(), &R::id},
      {Col("name", kText).Size(128).Optional().OmitEmpty(), &R::name},
      {Col("created_at", kTime).Created(), &R::created_at},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<UserIdentity>& UserIdentity::Schema() {
  using R = UserIdentity;
  // idx_user_identity_platform covers (platform, platform_user_id) in that order, so a lookup
  // should give the platform as well; platform_user_id alone cannot use it well. The index is not
  // unique, so it speeds up the search but does not make the database refuse a repeated pair.
  // Several rows may share a user_id, one for each identity of the user.
  static const Mapping<R> m("user_identities", {
      {Col("id", kInt).AutoIncrement(), &R::id},
      {Col("user_id", kUuid).NotNull().Index(), &R::user_id},
      {Col("platform", kText).Size(64).NotNull().Index("idx_user_identity_platform"), &R::platform},
      {Col("platform_user_id", kText).Size(128).NotNull().Index("idx_user_identity_platform"), &R::platform_user_id},
      {Col("platform_user_name", kText).Size(128).Optional().OmitEmpty(), &R::platform_user_name},
      {Col("created_at", kTime).Created(), &R::created_at},
  });
  return m;
}

const Mapping<PluginState>& PluginState::Schema() {
  using R = PluginState;
  // The key is text, and only empty uuid keys are generated, so the caller supplies id. An empty
  // manifest is stored as NULL because it has no default, while an empty config is inserted as {}.
  // An empty status becomes "unloaded". type, mode, transport and trust are cut to 16 characters,
  // so a new constant for them must not be longer.
  static const Mapping<R> m("plugin_states", {
      {Col("id", kText).Size(128).PrimaryKey(), &R::id},
      {Col("name", kText).Size(128), &R::name},
      {Col("version", kText).Size(64), &R::version},
      {Col("type", kText).Size(16), &R::type},
      {Col("mode", kText).Size(16), &R::mode},
      {Col("transport", kText).Size(16), &R::transport},
      {Col("trust", kText).Size(16).Default("builtin"), &R::trust},
      {Col("manifest", kJSON), &R::manifest},
      {Col("config", kJSON).Default("{}"), &R::config},
      {Col("enabled", kBool).Index().Default("false"), &R::enabled},
      {Col("status", kText).Size(20).Index().Default("unloaded"), &R::status},
      {Col("error_msg", kText).Optional().OmitEmpty(), &R::error_msg},
      {Col("loaded_at", kTime).Optional().OmitEmpty(), &R::loaded_at},
      {Col("last_error", kText).Optional().OmitEmpty(), &R::last_error},
      {Col("created_at", kTime).Created(), &R::created_at},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<PluginStorageEntry>& PluginStorageEntry::Schema() {
  using R = PluginStorageEntry;
  // Three PrimaryKey() marks form one composite key, PRIMARY KEY ("plugin_id", "namespace",
  // "key"), so the same key may occur again under another namespace or plugin. An upsert has to
  // match on all three columns. The order also lets the key's index serve a listing by plugin_id,
  // or by plugin_id and namespace. The member is called namespace_ because namespace is a C++
  // keyword, while the column keeps the plain name.
  static const Mapping<R> m("plugin_storage", {
      {Col("plugin_id", kText).Size(128).PrimaryKey(), &R::plugin_id},
      {Col("namespace", kText).Size(128).PrimaryKey(), &R::namespace_},
      {Col("key", kText).Size(512).PrimaryKey(), &R::key},
      {Col("value", kJSON).NotNull(), &R::value},
      {Col("created_at", kTime).Created(), &R::created_at},
      {Col("updated_at", kTime).Updated().Index(), &R::updated_at},
  });
  return m;
}

const Mapping<ApplicationState>& ApplicationState::Schema() {
  using R = ApplicationState;
  // A row that does not set enabled gets true from the database, yet an inserted false is kept,
  // because false in a boolean column whose default is true is not left out. Without that
  // exception an application could not be created disabled.
  static const Mapping<R> m("application_states", {
      {Col("application_id", kText).Size(128).PrimaryKey(), &R::application_id},
      {Col("enabled", kBool).NotNull().Index().Default("true"), &R::enabled},
      {Col("config", kJSON).Default("{}"), &R::config},
      {Col("created_at", kTime).Created(), &R::created_at},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<ApplicationIndexRecord>& ApplicationIndexRecord::Schema() {
  using R = ApplicationIndexRecord;
  // One row per application. embedding holds raw bytes, bytea on PostgreSQL and blob on SQLite,
  // and is kept out of JSON; dimensions is a separate column that the database does not check
  // against the length of the bytes. embedding_key is cut to 512 characters and fingerprint to 64,
  // while search_text has no limit.
  static const Mapping<R> m("application_index", {
      {Col("application_id", kText).Size(128).PrimaryKey(), &R::application_id},
      {Col("fingerprint", kText).Size(64).NotNull().Index(), &R::fingerprint},
      {Col("embedding_key", kText).Size(512).NotNull(), &R::embedding_key},
      {Col("search_text", kText).NotNull(), &R::search_text},
      {Col("embedding", kBytes).NoJSON(), &R::embedding},
      {Col("dimensions", kInt).NotNull().Default("0"), &R::dimensions},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

const Mapping<SensoryBufferEntry>& SensoryBufferEntry::Schema() {
  using R = SensoryBufferEntry;
  // Unlike in the config and routing tables, key is not the primary key here: several entries may
  // share one, and the index only speeds up finding them. As a non-key column it is cut to 128
  // characters, so two longer keys with the same first 128 become equal. chain_id is NULL for an
  // entry tied to no chain.
  static const Mapping<R> m("sensory_buffer", {
      {Col("id", kUuid).PrimaryKey(), &R::id},
      {Col("chain_id", kUuid).Optional().Index().OmitEmpty(), &R::chain_id},
      {Col("key", kText).Size(128).Index(), &R::key},
      {Col("content", kText), &R::content},
      {Col("priority", kInt).Default("0"), &R::priority},
      {Col("consumed", kBool).Index().Default("false"), &R::consumed},
      {Col("created_at", kTime).Created().Index(), &R::created_at},
  });
  return m;
}

const Mapping<RoutingEntry>& RoutingEntry::Schema() {
  using R = RoutingEntry;
  // With key as the primary key, a key leads to exactly one chain, and an upsert moves it to
  // another. Several keys may lead to the same chain; the index on chain_id finds them.
  static const Mapping<R> m("perception_routes", {
      {Col("key", kText).Size(255).PrimaryKey(), &R::key},
      {Col("chain_id", kUuid).NotNull().Index(), &R::chain_id},
      {Col("updated_at", kTime).Updated(), &R::updated_at},
  });
  return m;
}

// The list behind FindTable. A new record type has to be added here by hand, since nothing
// registers a mapping by itself; without an entry its table is not found by name.
const std::vector<const Table*>& AllTables() {
  // Building the list calls the Schema() methods and so constructs the mappings. They are complete
  // before the list is, and statics are destroyed in reverse order, so the pointers stay valid as
  // long as the list exists. The order of entries does not matter for creating the tables, because
  // the DDL has no foreign keys.
  static const std::vector<const Table*> tables = {
      &Chain::Schema().table(),
      &ChainNode::Schema().table(),
      &ModelConfig::Schema().table(),
      &ModelAssignment::Schema().table(),
      &LLMChannel::Schema().table(),
      &LLMChannelGroup::Schema().table(),
      &LLMChannelGroupMembership::Schema().table(),
      &LLMChannelModel::Schema().table(),
      &LLMPurposeRoute::Schema().table(),
      &LLMRouteCandidate::Schema().table(),
      &LLMChannelRuntimeState::Schema().table(),
      &LLMModelRuntimeState::Schema().table(),
      &LLMHealthEvent::Schema().table(),
      &LLMMigration::Schema().table(),
      &LLMCallLog::Schema().table(),
      &TokenUsageLog::Schema().table(),
      &PersonaVersion::Schema().table(),
      &ConfigEntry::Schema().table(),
      &EpisodicMemoryRecord::Schema().table(),
      &CognitiveNode::Schema().table(),
      &CognitiveEdge::Schema().table(),
      &MemoryLearningState::Schema().table(),
      &VectorSyncState::Schema().table(),
      &User::Schema().table(),
      &UserIdentity::Schema().table(),
      &PluginState::Schema().table(),
      &PluginStorageEntry::Schema().table(),
      &ApplicationState::Schema().table(),
      &ApplicationIndexRecord::Schema().table(),
      &SensoryBufferEntry::Schema().table(),
      &RoutingEntry::Schema().table(),
  };
  return tables;
}

// Compares the exact table name, case included: "mavrel_config" finds the table of ConfigEntry,
// while "ConfigEntry" gives nullptr. Callers must check for nullptr. The search is linear, which
// is cheap for a list this short.
const Table* FindTable(std::string_view name) {
  for (const Table* t : AllTables()) {
    if (t->name() == name) return t;
  }
  return nullptr;
}

}  // namespace mavrel::models
