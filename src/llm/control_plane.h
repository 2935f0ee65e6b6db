// The operator's records of the gateway: the inputs that create and change channels, channel
// models, groups and routes (decoded from the control API's JSON, keeping absent, null and
// given apart where it matters), the views answered for them, and the small pure helpers the
// control plane, model discovery and the legacy configuration share.
//
//   MAVREL_ASSIGN_OR_RETURN(ChannelInput in, DecodeChannelInput(body));
//   MAVREL_ASSIGN_OR_RETURN(ChannelView v, manager->CreateChannel(ctx, in));
//   std::string answer = mavrel::json::Marshal(ToJSON(v));
//
// Thread-safe (plain values and pure functions).
#ifndef MAVREL_LLM_CONTROL_PLANE_H_
#define MAVREL_LLM_CONTROL_PLANE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "src/models/llm.h"

namespace mavrel::llm {

// Largest control-plane request body the decoders accept.
inline constexpr size_t kMaxControlInputBytes = size_t{1} << 20;

// Validation texts of the control plane.
inline constexpr std::string_view kErrChannelRequired = "name, protocol and api_base are required";
inline constexpr std::string_view kErrModelRequired = "upstream_model_id and model_key are required";
inline constexpr std::string_view kErrGroupsMissing = "one or more groups do not exist";
inline constexpr std::string_view kErrGroupName = "group name is required";
inline constexpr std::string_view kErrRouteRequired =
    "purpose and at least one candidate are required";
inline constexpr std::string_view kErrPolicy = "unsupported all_cooling_policy";
inline constexpr std::string_view kErrHedgeDelay =
    "hedge_delay_seconds must be a number of seconds, 0 or more";
inline constexpr std::string_view kErrNoModels = "upstream returned no models";

// Sources of channel models.
inline constexpr std::string_view kSourceManualModel = "manual";
inline constexpr std::string_view kSourceDiscovered = "discovered";
inline constexpr std::string_view kSourceLegacy = "legacy";

// The marker of the one-time legacy configuration migration.
inline constexpr std::string_view kLegacyMigrationKey = "legacy_model_configs_v1";

// The stored protocol for a protocol text: trimmed, lower-cased and mapped to the adapter
// names ("openai", "openai_responses", "anthropic", "ollama"); other texts stay as cleaned.
std::string NormalizeProtocol(std::string_view protocol);
// The base address trimmed, every trailing "/" removed.
std::string CleanAPIBase(std::string_view base);
// The vault name of a channel's key made by the control plane.
std::string ChannelCredentialRef(int64_t channel_id);
// Zeros and repeats dropped, sorted ascending.
std::vector<int64_t> UniqueUintValues(const std::vector<int64_t>& ids);

// An optional id as the web console sends it: a number or a text of decimal digits; null, an
// empty value and "" are absent; "0" is the id 0.
struct FlexUint {
  std::optional<uint64_t> value;
  std::optional<int64_t> Ptr() const;
};
// Decodes one raw value; "invalid uint value: %s" for anything else.
Result<FlexUint> DecodeFlexUint(const nlohmann::json& raw);

struct ChannelInput {
  std::string name;
  std::string provider;
  std::string protocol;
  std::string api_base;
  std::string api_key;
  std::optional<bool> enabled;
  std::optional<bool> auto_health_enabled;
  int64_t health_check_interval_seconds = 0;
  int64_t health_check_timeout_seconds = 0;
  std::optional<nlohmann::json> extra;  // an object when given
  std::optional<std::vector<int64_t>> group_ids;
};

struct ChannelModelInput {
  std::string upstream_model_id;
  std::string model_key;
  std::string display_name;
  bool supports_tools = false;
  std::optional<bool> supports_vision;
  std::optional<bool> supports_streaming;
  int64_t context_window = 0;
  int64_t max_output_tokens = 0;
  std::optional<double> connect_timeout_seconds;
  std::optional<double> first_token_timeout_seconds;
  std::optional<double> read_idle_timeout_seconds;
  std::optional<double> total_timeout_seconds;
  std::optional<bool> enabled;
  std::optional<nlohmann::json> extra;
};

struct GroupMemberInput {
  int64_t channel_id = 0;
  int64_t priority = 0;
  int64_t weight = 0;
  std::optional<bool> enabled;
};

struct GroupInput {
  std::string name;
  std::string description;
  std::optional<bool> enabled;
  std::vector<GroupMemberInput> members;
};

struct RouteCandidateInput {
  std::string target_type;
  FlexUint group_id;
  FlexUint channel_id;
  FlexUint channel_model_id;
  std::string model_key;
};

struct RouteInput {
  bool use_streaming = false;
  int64_t max_attempts = 0;
  double total_budget_seconds = 0;
  std::optional<double> hedge_delay_seconds;  // absent: the gateway's default
  // The input does not name the hedge delay (a client that does not know it): a saved route
  // keeps the delay it has.
  bool keep_hedge_delay = false;
  std::string all_cooling_policy;
  std::optional<bool> enabled;
  std::vector<RouteCandidateInput> candidates;
};

// Decoders of the control API's bodies (at most kMaxControlInputBytes, bounded JSON reader).
// A key of the wrong type fails with "decode <record>: <key>: <reason>".
Result<ChannelInput> DecodeChannelInput(std::string_view body);
Result<ChannelModelInput> DecodeChannelModelInput(std::string_view body);
Result<GroupInput> DecodeGroupInput(std::string_view body);
Result<RouteInput> DecodeRouteInput(std::string_view body);
// The same over an already parsed value.
Result<ChannelInput> ChannelInputFromJSON(const nlohmann::json& j);
Result<ChannelModelInput> ChannelModelInputFromJSON(const nlohmann::json& j);
Result<GroupInput> GroupInputFromJSON(const nlohmann::json& j);
Result<RouteInput> RouteInputFromJSON(const nlohmann::json& j);

// Rows built from inputs, over the stored row when there is one.
Result<models::LLMChannel> ChannelFromInput(const ChannelInput& in,
                                            const models::LLMChannel* stored);
Result<models::LLMChannelModel> ChannelModelFromInput(int64_t channel_id,
                                                      const ChannelModelInput& in,
                                                      const models::LLMChannelModel* stored);

struct ChannelView {
  static constexpr std::string_view kTable = "llm_channels";
  models::LLMChannel row;
  bool credential_configured = false;
  int64_t model_count = 0;
  std::optional<std::vector<int64_t>> group_ids;  // JSON null when absent
  std::optional<models::LLMChannelRuntimeState> runtime;  // state as its label
  std::optional<double> recent_success_rate;
};

struct ChannelModelView {
  static constexpr std::string_view kTable = "llm_channel_models";
  models::LLMChannelModel row;
  std::string channel_name;
  std::string protocol;
  std::string channel_state;
  std::optional<models::LLMModelRuntimeState> runtime;  // state as its label
};

struct GroupView {
  static constexpr std::string_view kTable = "llm_channel_groups";
  models::LLMChannelGroup row;
  std::vector<models::LLMChannelGroupMembership> members;
};

struct RouteView {
  static constexpr std::string_view kTable = "llm_purpose_routes";
  models::LLMPurposeRoute row;
  std::vector<models::LLMRouteCandidate> candidates;
  // Attempts started beside a stalling one, among the call-log rows still kept.
  int64_t recent_hedges = 0;
};

struct HealthModelView {
  int64_t channel_model_id = 0;
  int64_t channel_id = 0;
  std::string channel_name;
  std::string model_key;
  std::string upstream_model_id;
  bool auto_health = false;
  models::LLMChannelRuntimeState channel_state;
  models::LLMModelRuntimeState model_state;
};

struct HealthEventView {
  models::LLMHealthEvent event;
  std::string channel_name;
  std::optional<std::string> model_key;
  std::optional<std::string> upstream_model_id;
};

struct OverviewView {
  int64_t channels = 0;
  int64_t models = 0;
  int64_t routes = 0;
  int64_t healthy_models = 0;
  int64_t cooling_models = 0;
  int64_t calls_24h = 0;
  int64_t success_24h = 0;
  double avg_latency_ms_24h = 0;
};

nlohmann::ordered_json ToJSON(const ChannelView& v);
nlohmann::ordered_json ToJSON(const ChannelModelView& v);
nlohmann::ordered_json ToJSON(const GroupView& v);
nlohmann::ordered_json ToJSON(const RouteView& v);
nlohmann::ordered_json ToJSON(const HealthModelView& v);
nlohmann::ordered_json ToJSON(const HealthEventView& v);
nlohmann::ordered_json ToJSON(const OverviewView& v);

// Legacy configuration: "llm.legacy." and 16 hex digits of SHA-256(provider NUL base NUL key).
std::string LegacyCredentialRef(const models::ModelConfig& record);
// "<provider or custom> · <host of the base or default> · <16 hex digits>".
std::string LegacyChannelName(const models::ModelConfig& record);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_CONTROL_PLANE_H_
