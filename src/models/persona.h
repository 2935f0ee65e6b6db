// Record of the persona versions; the newest row by created_at is the current persona.
#ifndef MAVREL_MODELS_PERSONA_H_
#define MAVREL_MODELS_PERSONA_H_

#include "src/models/record.h"

namespace mavrel::models {

// Table persona_versions.
struct PersonaVersion {
  std::string id;
  std::string name;
  std::string traits;
  std::string speaking_style;
  std::string values;
  std::string extra_traits;  // JSON, default {}
  std::string profile;       // JSON, default {}
  std::optional<std::string> change_reason;
  std::string changed_by;
  std::optional<std::string> source_chain_id;
  std::optional<std::string> source_tool_call_id;
  std::optional<std::string> supersedes_persona_id;
  Time created_at{};

  static const Mapping<PersonaVersion>& Schema();
};

}  // namespace mavrel::models

#endif  // MAVREL_MODELS_PERSONA_H_
