// The gateway's last guard on what leaves for a provider: every text of a request's messages
// (system prompt, user and assistant texts, tool results, tool-call arguments) passes the
// runtime's known secrets under the one redaction rule of src/base/redaction.h (which knows each
// secret also in the XML and JSON escapes the runtime writes) just before it is sent, so that a way into the prompt that no earlier door checked still carries no secret.
// Thread-safe (pure functions; the matcher is built once per thread and list).
#ifndef MAVREL_LLM_REQUEST_GUARD_H_
#define MAVREL_LLM_REQUEST_GUARD_H_

#include <string>
#include <vector>

#include "src/llm/types.h"
#include "src/logging/logging.h"

namespace mavrel::llm {

// Replaces every known secret in `messages` by "[redacted]" and returns the places it stood,
// one entry per message and field, e.g. "messages[0] system prompt" or "messages[4] tool
// result (call_7)"; empty when none did. Texts without one are left as they are.
std::vector<std::string> RedactMessageSecrets(std::vector<ModelMessage>* messages,
                                              const std::vector<std::string>& secrets);

// The guard of one attempt: `request`'s messages redacted (RedactMessageSecrets). A hit is
// logged as "llm.request_secret_redacted" with its places, never the secret, once per routed
// call: the attempts of one call share `options.route_call_id` and run one after another.
void GuardRequest(CompleteRequest* request, const std::vector<std::string>& secrets,
                  const CallOptions& options, const logging::Logger& log);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_REQUEST_GUARD_H_
