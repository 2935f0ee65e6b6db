// update_self_persona: lets the agent change its own persona. The model names the fields it
// wants to change and the tool appends a new persona version built from them and the current
// version ("merge"), or from them alone ("replace": every core field must then be given).
//
// SelfPersonaTool is stateless and safe for concurrent calls; the store is not owned and must
// outlive the tool.
#ifndef MAVREL_TOOLS_PERSONA_TOOL_H_
#define MAVREL_TOOLS_PERSONA_TOOL_H_

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/models/persona.h"
#include "src/persona/manager.h"
#include "src/tools/tool.h"

namespace mavrel::tools {

// The persona store as the tool needs it. Implementations must be safe for concurrent use.
class PersonaStore {
 public:
  virtual ~PersonaStore() = default;
  // The newest version; an error when there is none.
  virtual Result<models::PersonaVersion> GetCurrent(const Context& ctx) = 0;
  // Validates and appends a version; validation refusals are the store's errors.
  virtual Result<models::PersonaVersion> CreateNewVersion(
      const Context& ctx, const persona::NewVersionParams& params) = 0;
};

// A PersonaStore over the persona manager (not owned, must outlive); null gives null.
std::unique_ptr<PersonaStore> PersonaStoreFor(persona::Manager* manager);

// The changed-by mark of every version the tool writes.
inline constexpr char kSelfPersonaChangedBy[] = "tool:self_update_persona";

// The extra traits as compact JSON text: "" for none, null and an empty object.
std::string CompactExtraTraits(const nlohmann::json* value);

class SelfPersonaTool final : public Tool {
 public:
  // `store` may be null: every call then fails with "persona manager unavailable".
  explicit SelfPersonaTool(PersonaStore* store) : store_(store) {}
  ToolDefinition Definition() const override;
  // Never returns an error.
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;

 private:
  PersonaStore* const store_;
};

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_PERSONA_TOOL_H_
