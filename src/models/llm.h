// Records of the LLM gateway: legacy model configurations and assignments, channels, groups,
// memberships, channel models, purpose routes and candidates, health states and events,
// data migrations, call logs and token usage.
#ifndef MAVREL_MODELS_LLM_H_
#define MAVREL_MODELS_LLM_H_

#include "src/models/record.h"

namespace mavrel::models {

// Table model_configs (legacy model API). api_key is never written to JSON; the eight fields
// after updated_at are not stored and appear in JSON only, each omitted when empty.
struct ModelConfig {
  int64_t id = 0;
  std::string provider;
  std::string model_id;
  std::string api_base;
  std::string api_key;
  bool supports_tools = false;
  int64_t priority = 0;
  std::optional<double> connect_timeout_seconds;
  std::optional<double> first_token_timeout_seconds;
  std::optional<double> read_idle_timeout_seconds;
  std::optional<double> total_timeout_seconds;
  std::string extra;  // JSON, default {}
  bool enabled = true;
  Time created_at{};
  Time updated_at{};
  // Presentation-only fields.
  int64_t channel_id = 0;
  int64_t channel_model_id = 0;
  std::string channel_name;
  bool auto_health_enabled = false;
  int64_t route_candidate_position = 0;
  std::string route_target_type;
  int64_t route_group_id = 0;
  std::string route_group_name;

  static const Mapping<ModelConfig>& Schema();
};

// Table model_assignments.
struct ModelAssignment {
  int64_t id = 0;
  std::string purpose;
  int64_t model_config_id = 0;
  std::optional<int64_t> fallback_id;
  int64_t priority = 0;
  bool use_streaming = false;
  bool enabled = true;
  Time created_at{};
  Time updated_at{};

  static const Mapping<ModelAssignment>& Schema();
};

// Table llm_channels: credential_ref names the vault entry holding the key.
struct LLMChannel {
  int64_t id = 0;
  std::string name;
  std::string provider;  // default "custom"
  std::string protocol;
  std::string api_base;
  std::string credential_ref;
  bool enabled = true;
  bool auto_health_enabled = false;
  int64_t health_check_interval_seconds = 0;  // default 300
  int64_t health_check_timeout_seconds = 0;   // default 15
  std::string extra;  // JSON, default {}
  Time created_at{};
  Time updated_at{};

  static const Mapping<LLMChannel>& Schema();
};

// Table llm_channel_groups: names are unique.
struct LLMChannelGroup {
  int64_t id = 0;
  std::string name;
  std::string description;
  bool enabled = true;
  Time created_at{};
  Time updated_at{};

  static const Mapping<LLMChannelGroup>& Schema();
};

// Table llm_channel_group_memberships: (group_id, channel_id) is unique.
struct LLMChannelGroupMembership {
  int64_t id = 0;
  int64_t group_id = 0;
  int64_t channel_id = 0;
  int64_t priority = 0;
  int64_t weight = 0;  // default 1
  bool enabled = true;
  Time created_at{};
  Time updated_at{};

  static const Mapping<LLMChannelGroupMembership>& Schema();
};

// Table llm_channel_models: (channel_id, upstream_model_id) is unique.
struct LLMChannelModel {
  int64_t id = 0;
  int64_t channel_id = 0;
  std::string upstream_model_id;
  std::string model_key;
  std::string display_name;
  std::string source;  // default "manual"
  bool supports_tools = false;
  std::optional<bool> supports_vision;
  std::optional<bool> supports_streaming;
  int64_t context_window = 0;
  int64_t max_output_tokens = 0;
  std::optional<double> connect_timeout_seconds;
  std::optional<double> first_token_timeout_seconds;
  std::optional<double> read_idle_timeout_seconds;
  std::optional<double> total_timeout_seconds;
  std::optional<int64_t> legacy_model_config_id;
  std::optional<Time> last_seen_at;
  bool stale = false;
  bool enabled = true;
  std::string extra;  // JSON, default {}
  Time created_at{};
  Time updated_at{};

  static const Mapping<LLMChannelModel>& Schema();
};

// Table llm_purpose_routes: one row per purpose.
struct LLMPurposeRoute {
  int64_t id = 0;
  std::string purpose;
  bool use_streaming = false;
  int64_t max_attempts = 0;          // default 8
  double total_budget_seconds = 0;
  // Seconds an attempt may go without content before the next candidate is started beside it;
  // unset: the gateway's default (30 s); 0: never.
  std::optional<double> hedge_delay_seconds;
  std::string all_cooling_policy;    // default "fail_fast"
  bool enabled = true;
  Time created_at{};
  Time updated_at{};

  static const Mapping<LLMPurposeRoute>& Schema();
};

// Table llm_route_candidates: (purpose_route_id, position) is unique.
struct LLMRouteCandidate {
  int64_t id = 0;
  int64_t purpose_route_id = 0;
  int64_t position = 0;
  std::string target_type;
  std::optional<int64_t> group_id;
  std::optional<int64_t> channel_id;
  std::optional<int64_t> channel_model_id;
  std::string model_key;
  bool enabled = true;
  Time created_at{};
  Time updated_at{};

  static const Mapping<LLMRouteCandidate>& Schema();
};

// Table llm_channel_runtime_states: keyed by the channel id.
struct LLMChannelRuntimeState {
  int64_t channel_id = 0;
  std::string state;  // default "unknown"
  int64_t failure_streak = 0;
  std::optional<Time> cooldown_until;
  std::optional<Time> next_probe_at;
  std::optional<Time> last_success_at;
  std::optional<Time> last_failure_at;
  std::optional<Time> last_probe_at;
  std::string last_error_code;
  std::string last_error;
  int64_t last_latency_ms = 0;
  Time updated_at{};

  static const Mapping<LLMChannelRuntimeState>& Schema();
};

// Table llm_model_runtime_states: keyed by the channel model id.
struct LLMModelRuntimeState {
  int64_t channel_model_id = 0;
  std::string state;  // default "unknown"
  int64_t failure_streak = 0;
  std::optional<Time> cooldown_until;
  std::optional<Time> next_probe_at;
  std::optional<Time> last_success_at;
  std::optional<Time> last_failure_at;
  std::optional<Time> last_probe_at;
  std::string last_error_code;
  std::string last_error;
  int64_t last_latency_ms = 0;
  Time updated_at{};

  static const Mapping<LLMModelRuntimeState>& Schema();
};

// Table llm_health_events: one health state transition.
struct LLMHealthEvent {
  std::string id;
  int64_t channel_id = 0;
  std::optional<int64_t> channel_model_id;
  std::string source;
  std::string from_state;
  std::string to_state;
  std::string error_code;
  std::string message;
  Time created_at{};

  static const Mapping<LLMHealthEvent>& Schema();
};

// Table llm_migrations: one applied data migration, by key.
struct LLMMigration {
  std::string key;
  Time applied_at{};

  static const Mapping<LLMMigration>& Schema();
};

// Table llm_call_logs: one attempt of a model call.
struct LLMCallLog {
  std::string id;
  std::string purpose;
  int64_t model_config_id = 0;
  int64_t channel_id = 0;
  int64_t channel_model_id = 0;
  std::optional<std::string> route_call_id;
  int64_t candidate_position = 0;
  int64_t attempt_number = 0;
  std::string trigger;
  std::string target_type;
  int64_t group_id = 0;
  std::string group_name;
  std::string model_name;
  std::optional<std::string> chain_id;
  std::optional<std::string> node_id;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t latency_ms = 0;
  bool success = false;
  std::optional<std::string> error;
  std::string outcome;
  std::string error_code;
  std::string timeout_phase;
  int64_t timeout_ms = 0;
  std::string request_mode;
  bool connected = false;
  std::optional<int64_t> connect_ms;
  bool response_started = false;
  std::optional<int64_t> first_response_ms;
  std::optional<int64_t> last_activity_ms;
  int64_t received_bytes = 0;
  std::string tool_format;
  std::string request_messages;     // JSON
  std::string request_tools;        // JSON
  std::optional<std::string> response_content;
  std::string response_tool_calls;  // JSON
  std::string response_raw;         // JSON
  std::string token_usage;          // JSON
  Time created_at{};

  static const Mapping<LLMCallLog>& Schema();
};

// Table token_usage_logs.
struct TokenUsageLog {
  int64_t id = 0;
  int64_t model_config_id = 0;
  std::string purpose;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  double cost = 0;
  Time created_at{};

  static const Mapping<TokenUsageLog>& Schema();
};

}  // namespace mavrel::models

#endif  // MAVREL_MODELS_LLM_H_
