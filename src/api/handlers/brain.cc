// Brain control, module switches, data reset and the event stream.
#include "src/api/handlers/internal.h"

namespace mavrel::handlers::internal {

void AddBrainHandlers(std::map<std::string, HandlerFactory, std::less<>>&) {}

}  // namespace mavrel::handlers::internal
