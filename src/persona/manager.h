// Manager: the persona store. The agent's persona lives as an append-only history of versions
// (table persona_versions); the newest by creation time is the current persona. New versions
// are validated and appended; a rollback appends a copy of an earlier version. Nothing is ever
// changed or deleted here.
//
// Thread-safe: no state besides the database handle, which must outlive the manager.
#ifndef MAVREL_PERSONA_MANAGER_H_
#define MAVREL_PERSONA_MANAGER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/db/database.h"
#include "src/models/persona.h"

namespace mavrel::persona {

// Validation refusals, in the order they are checked; recognised with Is().
inline const Error kNameRequired{"name is required"};
inline const Error kTraitsRequired{"traits is required"};
inline const Error kSpeakingStyleRequired{"speaking_style is required"};
inline const Error kValuesRequired{"values is required"};
inline const Error kChangedByRequired{"changed_by is required"};

// The input of a new version. An empty change reason stores none.
struct NewVersionParams {
  std::string name;
  std::string traits;
  std::string speaking_style;
  std::string values;
  std::string change_reason;
  std::string changed_by;  // "api", "tool:self_update_persona", ...
  std::optional<std::string> supersedes_id;
};

// A page of the history, newest first, and the number of all versions.
struct History {
  std::vector<models::PersonaVersion> versions;
  int64_t total = 0;
};

class Manager {
 public:
  // `clock` (may be null: real time) stamps new rows.
  explicit Manager(db::Database* db, const Clock* clock = nullptr);

  // The newest version; db::kRecordNotFound when there is none.
  Result<models::PersonaVersion> GetCurrent(const Context& ctx);
  // db::kRecordNotFound when no version has that id.
  Result<models::PersonaVersion> GetByID(const Context& ctx, const std::string& id);
  // Skips `offset` versions of the newest-first history and returns at most `limit` (no limit
  // when negative). A failure to count leaves the total 0 and is not reported.
  Result<History> ListHistory(const Context& ctx, int64_t offset, int64_t limit);
  // Validates and appends a version; returns the stored row.
  Result<models::PersonaVersion> CreateNewVersion(const Context& ctx,
                                                  const NewVersionParams& params);
  // Appends a copy of version `id` ("rollback to <id>", superseding `id`).
  Result<models::PersonaVersion> RollbackTo(const Context& ctx, const std::string& id,
                                            const std::string& changed_by);

 private:
  db::Database* const db_;
  const Clock* const clock_;
};

std::unique_ptr<Manager> NewManager(db::Database* db, const Clock* clock = nullptr);

// The first failing check of a version's required fields (blank after trimming).
Status ValidatePersona(const NewVersionParams& params);

}  // namespace mavrel::persona

#endif  // MAVREL_PERSONA_MANAGER_H_
