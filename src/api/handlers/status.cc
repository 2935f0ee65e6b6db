// Health, status and update routes.
#include "src/api/handlers/internal.h"

namespace mavrel::handlers::internal {

void AddStatusHandlers(std::map<std::string, HandlerFactory, std::less<>>&) {}

}  // namespace mavrel::handlers::internal
