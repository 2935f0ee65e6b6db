// The LLM platform routes and the call dashboard.
#include "src/api/handlers/internal.h"

namespace mavrel::handlers::internal {

void AddLLMHandlers(std::map<std::string, HandlerFactory, std::less<>>&) {}

}  // namespace mavrel::handlers::internal
