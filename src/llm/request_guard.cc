#include "src/llm/request_guard.h"

#include <type_traits>

#include <fmt/format.h>

#include "src/base/json.h"
#include "src/llm/text_util.h"

namespace mavrel::llm {
namespace {

std::string PlaceOf(const ModelMessage& m, size_t index, bool tool_calls) {
  std::string what;
  if (tool_calls) {
    what = "tool call arguments";
  } else if (m.role == "system") {
    what = "system prompt";
  } else if (m.role == "tool") {
    what = m.tool_call_id.empty() ? "tool result" : fmt::format("tool result ({})", m.tool_call_id);
  } else {
    what = fmt::format("{} message", m.role.empty() ? "untyped" : m.role);
  }
  return fmt::format("messages[{}] {}", index, what);
}

bool CallHoldsSecret(const ToolCall& c, const std::vector<std::string>& secrets) {
  return HoldsSecret(c.args_raw, secrets) || HoldsSecret(c.name, secrets) ||
         (!c.args.is_null() && HoldsSecret(mavrel::json::Marshal(c.args), secrets));
}

// Whether the content of `m` holds a secret; for a message that may change, that content is
// redacted as well.
template <class Message>
bool Content(Message& m, const std::vector<std::string>& secrets) {
  constexpr bool kRedact = !std::is_const_v<Message>;
  bool held = false;
  if (auto* text = std::get_if<std::string>(&m.content)) {
    if (HoldsSecret(*text, secrets)) {
      held = true;
      if constexpr (kRedact) *text = RedactSecrets(*text, secrets);
    }
  } else if (auto* parts = std::get_if<std::vector<ContentPart>>(&m.content)) {
    for (auto& p : *parts) {
      if (!HoldsSecret(p.text, secrets)) continue;
      held = true;
      if constexpr (kRedact) {
        p.text = RedactSecrets(p.text, secrets);
      } else {
        break;
      }
    }
  } else if (auto* j = std::get_if<nlohmann::json>(&m.content)) {
    if (HoldsSecret(mavrel::json::Marshal(*j), secrets)) {
      held = true;
      if constexpr (kRedact) RedactSecretsInJSON(j, secrets);
    }
  }
  return held;
}

template <class Message>
bool Calls(Message& m, const std::vector<std::string>& secrets) {
  bool held = false;
  for (auto& c : m.tool_calls) {
    if (!CallHoldsSecret(c, secrets)) continue;
    held = true;
    if constexpr (std::is_const_v<Message>) {
      break;
    } else {
      c.args_raw = RedactSecrets(c.args_raw, secrets);
      c.name = RedactSecrets(c.name, secrets);
      RedactSecretsInJSON(&c.args, secrets);
    }
  }
  return held;
}

template <class Messages>
std::vector<std::string> Walk(Messages& messages, const std::vector<std::string>& secrets) {
  std::vector<std::string> places;
  if (secrets.empty()) return places;
  for (size_t i = 0; i < messages.size(); ++i) {
    auto& m = messages[i];
    if (Content(m, secrets)) places.push_back(PlaceOf(m, i, false));
    if (Calls(m, secrets)) places.push_back(PlaceOf(m, i, true));
  }
  return places;
}

}  // namespace

std::vector<std::string> SecretPlaces(const std::vector<ModelMessage>& messages,
                                      const std::vector<std::string>& secrets) {
  return Walk(messages, secrets);
}

std::vector<std::string> RedactMessageSecrets(std::vector<ModelMessage>* messages,
                                              const std::vector<std::string>& secrets) {
  return Walk(*messages, secrets);
}

void GuardRequest(CompleteRequest* request, const std::vector<std::string>& secrets,
                  const CallOptions& options, const logging::Logger& log) {
  constexpr size_t kMaxLoggedPlaces = 16;
  std::vector<std::string> places = RedactMessageSecrets(&request->messages, secrets);
  if (places.empty()) return;
  thread_local std::string last_logged_call;
  if (!options.route_call_id.empty() && options.route_call_id == last_logged_call) return;
  last_logged_call = options.route_call_id;
  const size_t found = places.size();
  if (places.size() > kMaxLoggedPlaces) places.resize(kMaxLoggedPlaces);
  log.Warn("llm.request_secret_redacted", {{"places", places},
                                           {"found", found},
                                           {"model", request->model_id},
                                           {"chain_id", options.chain_id},
                                           {"node_id", options.node_id}});
}

}  // namespace mavrel::llm
