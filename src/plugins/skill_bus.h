// The skill services of the bus: list and read the skills of the registry, install a skill
// from a zip archive, delete an installed skill, and see, switch on and switch off the skills
// active on a chain (through the same skill manager tool the agent uses).
#ifndef MAVREL_PLUGINS_SKILL_BUS_H_
#define MAVREL_PLUGINS_SKILL_BUS_H_

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/pluginbus/server.h"
#include "src/plugins/chain_service.h"
#include "src/plugins/runtime_plugin.h"
#include "src/skills/registry.h"

namespace mavrel::plugins {

// The names of the skills active on a chain (any order).
using ActiveSkillLookup = std::function<Result<std::vector<std::string>>(const std::string& chain_id)>;

// The skill object of a record.
nlohmann::json SkillInfoFromRecord(const skills::SkillRecord& r);

// Nothing without a server or a registry; "skill.active.list" needs `chains` and `lookup`,
// "skill.activate" and "skill.deactivate" need `chains` and `skill_manager`.
void RegisterSkillBusHandlers(pluginbus::Server* server, skills::Registry* registry,
                              ChainService* chains, ActiveSkillLookup lookup,
                              SkillManagerExecutor skill_manager);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_SKILL_BUS_H_
