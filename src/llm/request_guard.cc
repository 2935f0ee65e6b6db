/*
 * Redacts known secrets in a request's messages in place and warns about where they stood.
 * GuardRequest hands the messages to RedactMessageSecrets, which fetches one matcher for the
 * secret list and runs each message's content, then its tool calls, through it. The helpers answer
 * whether they changed something, and that answer alone decides if PlaceOf names the message. The
 * only state kept between calls here is the id of the last logged call, one per thread.
 */
#include "src/llm/request_guard.h"

#include <fmt/format.h>

#include "src/llm/text_util.h"

namespace mavrel::llm {
namespace {

// Names a place by index, field and role, never by content: a message at index 2 with no role
// gives "messages[2] untyped message".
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

// Redacts `text` when it holds a secret; whether it did. One search finds the ranges that are
// replaced.
bool RedactText(std::string* text, const SecretMatcher& matcher) {
  const std::vector<TextRange> ranges = matcher.Find(*text);
  if (ranges.empty()) return false;
  *text = ReplaceRanges(*text, ranges);
  return true;
}

// Redacts every string of `v` (keys included) that holds a secret; whether one did. The strings
// are searched as they are, not in the marshalled text, whose escapes would hide a secret that
// holds a quote or a backslash.
bool RedactJSONValue(nlohmann::json* v, const SecretMatcher& matcher) {
  if (v->is_null()) return false;
  return matcher.RedactJSON(v);
}

bool RedactContent(MessageContent* content, const SecretMatcher& matcher) {
  if (auto* text = std::get_if<std::string>(content)) return RedactText(text, matcher);
  bool held = false;
  if (auto* parts = std::get_if<std::vector<ContentPart>>(content)) {
    // RedactText stands left of `||` on purpose: with `held` first, the short circuit would skip
    // every part after the first hit.
    for (ContentPart& p : *parts) held = RedactText(&p.text, matcher) || held;
  } else if (auto* j = std::get_if<nlohmann::json>(content)) {
    held = RedactJSONValue(j, matcher);
  }
  return held;
}

// The raw and the decoded arguments are separate copies, so each is redacted on its own.
bool RedactCalls(std::vector<ToolCall>* calls, const SecretMatcher& matcher) {
  bool held = false;
  for (ToolCall& c : *calls) {
    held = RedactText(&c.args_raw, matcher) || held;
    held = RedactText(&c.name, matcher) || held;
    held = RedactJSONValue(&c.args, matcher) || held;
  }
  return held;
}

}  // namespace

std::vector<std::string> RedactMessageSecrets(std::vector<ModelMessage>* messages,
                                              const std::vector<std::string>& secrets) {
  std::vector<std::string> places;
  if (secrets.empty()) return places;
  const SecretMatcher& matcher = KnownSecretMatcher(secrets);
  // A list that is not empty can still give an empty matcher, when the rule protects none of its
  // entries.
  if (matcher.empty()) return places;
  for (size_t i = 0; i < messages->size(); ++i) {
    ModelMessage& m = (*messages)[i];
    if (RedactContent(&m.content, matcher)) places.push_back(PlaceOf(m, i, false));
    if (RedactCalls(&m.tool_calls, matcher)) places.push_back(PlaceOf(m, i, true));
  }
  return places;
}

void GuardRequest(CompleteRequest* request, const std::vector<std::string>& secrets,
                  const CallOptions& options, const logging::Logger& log) {
  constexpr size_t kMaxLoggedPlaces = 16;
  std::vector<std::string> places = RedactMessageSecrets(&request->messages, secrets);
  if (places.empty()) return;
  thread_local std::string last_logged_call;
  // Reached only after the redaction, so a skipped warning never skips a replacement. Calls
  // without an id are logged on every hit.
  if (!options.route_call_id.empty() && options.route_call_id == last_logged_call) return;
  last_logged_call = options.route_call_id;
  // Counted before the cut: 20 places are logged as 16 entries with `found` 20.
  const size_t found = places.size();
  if (places.size() > kMaxLoggedPlaces) places.resize(kMaxLoggedPlaces);
  log.Warn("llm.request_secret_redacted", {{"places", places},
                                           {"found", found},
                                           {"model", request->model_id},
                                           {"chain_id", options.chain_id},
                                           {"node_id", options.node_id}});
}

}  // namespace mavrel::llm
