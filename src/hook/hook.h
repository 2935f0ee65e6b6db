// The hook vocabulary shared by every emitter and every hook owner: events, decisions, hook
// specs with their match conditions, the event-name glob, payload filters and the rule that
// folds the decisions of several handlers into one.
//
// Every type here is a plain value; copies are independent. The functions are pure and safe
// for concurrent use.
//
//   hook::Event ev{.name = "tool.pre_execute", .phase = hook::Phase::kBefore,
//                  .payload = {{"tool_name", "shell"}}};
//   hook::Decision d = dispatcher.EmitBefore(ctx, ev);
//   if (d.action == hook::Action::kDeny || d.action == hook::Action::kAbort) ...
#ifndef MAVREL_HOOK_HOOK_H_
#define MAVREL_HOOK_HOOK_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/context.h"

namespace mavrel::hook {

// When an event is emitted relative to the operation it describes.
enum class Phase { kBefore, kAfter };

// "before" or "after".
std::string_view PhaseName(Phase phase);

// What the emitter of a before event should do.
enum class Action { kAllow, kDeny, kAbort, kDefer, kModify };

// "allow", "deny", "abort", "defer" or "modify".
std::string_view ActionName(Action action);
// The action named by `word` exactly (lower case, no blanks), or nullopt.
std::optional<Action> ActionFromName(std::string_view word);

// The owner of a spec ("global", "plugin:<id>", "application:<key>", "skill:<chain>:<name>").
// As a match condition "chain" is used too.
using Scope = std::string;

inline constexpr char kScopeGlobal[] = "global";
inline constexpr char kScopeChain[] = "chain";

// The handler types.
inline constexpr char kHandlerCommand[] = "command";
inline constexpr char kHandlerHTTP[] = "http";
inline constexpr char kHandlerAgent[] = "agent";
inline constexpr char kHandlerMCP[] = "mcp";
inline constexpr char kHandlerApplication[] = "application";
inline constexpr char kHandlerInline[] = "inline";

// One emitted occurrence. Payload is a JSON object, or null when the event carries no data.
// A zero time (the epoch) is replaced by the dispatcher with the current time.
struct Event {
  std::string name;
  Phase phase = Phase::kBefore;
  nlohmann::json payload;
  std::string chain_id;
  std::string trace_id;
  std::chrono::system_clock::time_point time{};
};

// The outcome of one handler or of a whole before-emission. `modify` and `metadata` are JSON
// objects, or null for none; an empty object counts as none in the JSON form.
struct Decision {
  Action action = Action::kAllow;
  std::string reason;
  nlohmann::json modify;
  nlohmann::json metadata;
};

// The decision "allow" with nothing else.
inline Decision AllowDecision() { return Decision{}; }

// An in-process handler: serves hooks registered from code and named policies.
using InlineHandler = std::function<Decision(const Context& ctx, const Event& event)>;

// Conditions besides the event pattern; every condition that is set must hold.
struct Match {
  nlohmann::json payload_filter;  // object or null
  std::string chain_id;
  Scope scope;
  std::string skill_name;
  std::string plugin_id;
};

// What runs for a hook: the type names an executor; `config` (object or null) its settings.
struct HandlerSpec {
  std::string type = kHandlerInline;
  nlohmann::json config;
  InlineHandler inline_handler;  // hooks registered from code only; not in the JSON form
};

// One registered hook.
struct HookSpec {
  std::string id;
  std::string event_pattern;
  Match match;
  HandlerSpec handler;
  int priority = 100;  // lower runs first
  bool async = false;  // after events only: run in a background task
  std::chrono::nanoseconds timeout{0};  // 10 s once registered when zero
  Action on_timeout = Action::kAllow;
  Action on_error = Action::kAllow;
  Scope scope;
  bool enabled = true;
  std::string source;
};

// The default deadline of one handler run.
inline constexpr std::chrono::nanoseconds kDefaultHookTimeout = std::chrono::seconds(10);

// The most bytes of a response body read for a decision.
inline constexpr size_t kMaxDecisionBodyBytes = 1 << 20;

// The decision held by JSON text: the first JSON value must be an object whose "decision" or
// "action" member names an action (any other word gives allow). nullopt when the text holds
// no decision.
std::optional<Decision> ParseDecisionJSON(std::string_view text);

// ParseDecisionJSON over at most kMaxDecisionBodyBytes of `body`.
std::optional<Decision> DecodeDecisionBody(std::string_view body);

// The first value that is neither absent, null, empty nor "<nil>" in its trimmed text form.
std::string FirstDecisionString(std::initializer_list<const nlohmann::json*> values);

// Folds `next` into `current` (the result starts as a copy of `current`): deny and abort take
// over with their reason; defer and modify replace only an allow; modify maps deep-merge; an
// empty reason is filled from `next`; metadata stays that of `current`.
Decision MergeDecision(const Decision& current, const Decision& next);

// Merges `src` (an object; anything else adds nothing) into `*dst` in place: nested objects
// merge recursively, every other value replaces. A null `*dst` becomes an object first.
nlohmann::json& DeepMergeMap(nlohmann::json* dst, const nlohmann::json& src);

// Byte-wise, case-sensitive glob in which "*" matches any run of bytes.
bool MatchPattern(std::string_view pattern, std::string_view name);

// True when every member of `filter` holds for `payload`: a text filter value is a glob over the
// payload's text value (a non-text value counts as ""); other values must have the same kind and
// be equal (5 and 5.0 differ). A null or empty filter matches everything.
bool PayloadMatch(const nlohmann::json& filter, const nlohmann::json& payload);

// True when the conditions of `match` hold for `event` (chain id, scope, skill name, plug-in id,
// payload filter).
bool MatchEvent(const Match& match, const Event& event);

// The text form of a JSON value as the hook texts use it: a text unchanged, null as "<nil>",
// everything else in its default value form.
std::string ValueText(const nlohmann::json& value);

// The JSON text of an event: name, phase, payload, chain_id and trace_id (left out when
// empty), time (RFC 3339 with nanoseconds); object members in byte order.
std::string EventJSON(const Event& event);

// JSON forms as the control API lists them (members in declared order).
nlohmann::ordered_json DecisionToJSON(const Decision& decision);
nlohmann::ordered_json HookSpecToJSON(const HookSpec& spec);

}  // namespace mavrel::hook

#endif  // MAVREL_HOOK_HOOK_H_
