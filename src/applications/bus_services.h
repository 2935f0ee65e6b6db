// The rules of the subjects instances call on the manager's bus: which capabilities a hello
// may be granted, and how a hook definition of an instance becomes a dispatcher spec. Pure
// functions: thread-safe.
#ifndef MAVREL_APPLICATIONS_BUS_SERVICES_H_
#define MAVREL_APPLICATIONS_BUS_SERVICES_H_

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/hook/hook.h"
#include "src/pluginbus/payload.h"

namespace mavrel::applications {

// True when `allowed` holds the subject or "*", or an entry ending in "*" whose text before
// that star begins the subject.
bool CapabilityAllowed(const std::set<std::string>& allowed, std::string_view subject);

struct NormalizedHookType {
  std::string event;
  hook::Phase phase = hook::Phase::kBefore;
};
// "pre_execute", "post_execute", "failure" (with or without "tool."), trimmed; letter case
// matters.
Result<NormalizedHookType> NormalizeApplicationHookType(std::string_view type);

// The trimmed text when it names an action in lower case, else `def`.
hook::Action ApplicationHookAction(std::string_view text, hook::Action def);

// One hook as an instance registers it.
struct HookDefinition {
  std::string id;
  std::string type;
  std::string tool_name;
  bool async = false;
  int64_t priority = 0;
  double timeout_seconds = 0;
  std::string on_timeout;
  std::string on_error;
};

// The bus decoder of a hook definition (found by argument-dependent lookup).
void DecodeFields(pluginbus::FieldReader& r, HookDefinition* def);

// The dispatcher spec of an instance's hook: bound to the instance's chain and owner scope.
Result<hook::HookSpec> ApplicationHookSpec(const std::string& instance_key,
                                           const std::string& chain_id,
                                           const std::string& application_id,
                                           const HookDefinition& def);

}  // namespace mavrel::applications

#endif  // MAVREL_APPLICATIONS_BUS_SERVICES_H_
