// The call-log view of the chain routes: one llm_call_logs row with its stored JSON decoded,
// its diagnostic fields filled in and a diagnosis of the call's outcome. Pure functions except
// LLMLogInfo, which may read the legacy model configuration for the model's name.
#ifndef MAVREL_API_HANDLERS_CALL_LOG_VIEW_H_
#define MAVREL_API_HANDLERS_CALL_LOG_VIEW_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/api/handlers/handlers.h"
#include "src/models/llm.h"

namespace mavrel::handlers {

// Fills the row's empty outcome, error code, timeout phase, response-started flag, received
// byte count and request mode from what else the row holds.
void NormalizeLLMLogDiagnostics(models::LLMCallLog& row);

struct LLMCallDiagnosis {
  std::string_view code;
  std::string_view text;
};
// The diagnosis of a normalised call by its outcome, timeout phase and whether a response began.
LLMCallDiagnosis DiagnoseLLMCall(std::string_view outcome, std::string_view timeout_phase,
                                 bool response_started);

// The prompt text of a call from its decoded request messages: the first message that carries
// the chain's markup, else the user messages joined by a blank line.
std::string ExtractRequestXML(const nlohmann::json& messages);
// The text of one message's decoded "content".
std::string RequestMessageContentText(const nlohmann::json& content);

// The view of one row (normalised here); `deps.db` may be null.
nlohmann::ordered_json LLMLogInfo(const Context& ctx, const AppDeps& deps, models::LLMCallLog row);

}  // namespace mavrel::handlers

#endif  // MAVREL_API_HANDLERS_CALL_LOG_VIEW_H_
