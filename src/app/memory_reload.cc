// Run-time reload of the memory and application-search back ends.
#include "src/app/application_internal.h"

namespace mavrel::app::internal {

// Not wired yet: the back-end switch while running comes with the vector-database work.
Status ReloadMemoryBackends(AppCore&, const Context&) {
  return Fail("memory back-end reload is not available in this build");
}

Status ReloadApplicationSearchWithEmbedding(AppCore&, const Context&) {
  return Fail("application search reload is not available in this build");
}

}  // namespace mavrel::app::internal
