/*
 * Reads persona versions and appends new ones, with its database work done in lambdas handed to
 * db_->With. A lambda writes its row or page into a captured local and passes failures out as its
 * Status. A rollback has no SQL of its own: it reads the old version through GetByID, then goes
 * through CreateNewVersion, so a copy meets the same checks as a new version.
 */
#include "src/persona/manager.h"

#include <utility>

#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/models/record.h"

namespace mavrel::persona {
namespace {

using models::PersonaVersion;
using models::Query;
using models::Value;

bool Blank(const std::string& s) { return utf8::TrimSpace(s).empty(); }

}  // namespace

// The order of the checks decides the error: blank name and blank traits together give
// kNameRequired. Trimming is only for the test; the fields themselves keep their outer spaces.
Status ValidatePersona(const NewVersionParams& p) {
  if (Blank(p.name)) return Fail(kNameRequired);
  if (Blank(p.traits)) return Fail(kTraitsRequired);
  if (Blank(p.speaking_style)) return Fail(kSpeakingStyleRequired);
  if (Blank(p.values)) return Fail(kValuesRequired);
  if (Blank(p.changed_by)) return Fail(kChangedByRequired);
  return OK();
}

Manager::Manager(db::Database* db, const Clock* clock)
    : db_(db), clock_(clock != nullptr ? clock : Clock::Real()) {}

std::unique_ptr<Manager> NewManager(db::Database* db, const Clock* clock) {
  return std::make_unique<Manager>(db, clock);
}

Result<PersonaVersion> Manager::GetCurrent(const Context& ctx) {
  PersonaVersion row;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    Query q;
    q.order_by = "\"created_at\" DESC";
    MAVREL_ASSIGN_OR_RETURN(row, models::First<PersonaVersion>(s, q));
    return OK();
  }));
  return row;
}

Result<PersonaVersion> Manager::GetByID(const Context& ctx, const std::string& id) {
  // An id that is not a UUID names no version.
  Result<std::string> canonical = ParseUUID(id);
  if (!canonical) return Fail(db::kRecordNotFound);
  PersonaVersion row;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    // The lookup uses the form ParseUUID returned, not the caller's text.
    MAVREL_ASSIGN_OR_RETURN(row, models::Get<PersonaVersion>(s, {Value{*canonical}}));
    return OK();
  }));
  return row;
}

Result<History> Manager::ListHistory(const Context& ctx, int64_t offset, int64_t limit) {
  History history;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    // Counts the whole table, not the page: with 3 rows and offset 5, versions is empty and total
    // is 3.
    if (Result<int64_t> total = models::Count<PersonaVersion>(s)) history.total = *total;
    Query q;
    q.order_by = "\"created_at\" DESC";
    q.offset = offset > 0 ? offset : 0;
    // Folds every negative limit into -1; a limit of 0 stays 0.
    q.limit = limit >= 0 ? limit : -1;
    MAVREL_ASSIGN_OR_RETURN(history.versions, models::List<PersonaVersion>(s, q));
    return OK();
  }));
  return history;
}

Result<PersonaVersion> Manager::CreateNewVersion(const Context& ctx, const NewVersionParams& p) {
  MAVREL_RETURN_IF_ERROR(ValidatePersona(p));
  PersonaVersion row;
  row.id = NewUUID();
  row.name = p.name;
  row.traits = p.traits;
  row.speaking_style = p.speaking_style;
  row.values = p.values;
  if (!p.change_reason.empty()) row.change_reason = p.change_reason;
  row.changed_by = p.changed_by;
  if (p.supersedes_id) {
    // A malformed id fails with ParseUUID's own error before the insert, unlike in GetByID, which
    // turns it into kRecordNotFound.
    MAVREL_ASSIGN_OR_RETURN(std::string supersedes, ParseUUID(*p.supersedes_id));
    row.supersedes_persona_id = std::move(supersedes);
  }
  MAVREL_RETURN_IF_ERROR(
      db_->With(ctx, [&](soci::session& s) { return models::Insert(s, row, clock_); }));
  // The JSON columns took their defaults in the database.
  row.extra_traits = "{}";
  row.profile = "{}";
  return row;
}

Result<PersonaVersion> Manager::RollbackTo(const Context& ctx, const std::string& id,
                                           const std::string& changed_by) {
  // An unknown or malformed id ends here, before anything is appended.
  MAVREL_ASSIGN_OR_RETURN(PersonaVersion target, GetByID(ctx, id));
  NewVersionParams p;
  p.name = target.name;
  p.traits = target.traits;
  p.speaking_style = target.speaking_style;
  p.values = target.values;
  p.change_reason = "rollback to " + target.id;
  p.changed_by = changed_by;
  p.supersedes_id = target.id;
  // NewVersionParams cannot carry extra_traits or profile, so the copy starts with both as "{}".
  return CreateNewVersion(ctx, p);
}

}  // namespace mavrel::persona
