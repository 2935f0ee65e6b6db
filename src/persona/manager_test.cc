/*
 * Drives Manager against a temporary database, with the whole suite repeated for each engine the
 * db test helpers list. Tests create versions through the fixture, whose simulated clock they move
 * forward by hand, then check both the returned rows and what a fresh read or a row count shows.
 * Moving the clock between appends matters because the history is ordered by creation time alone.
 */
#include "src/persona/manager.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/base/json.h"
#include "src/db/testing.h"
#include "src/models/record.h"

namespace mavrel::persona {
namespace {

using models::PersonaVersion;

// Derives the persona texts from the name, so an assertion can tell which version a field came
// from: "Ada" gives "Ada traits", "Ada style" and "Ada values".
NewVersionParams Params(const std::string& name) {
  NewVersionParams p;
  p.name = name;
  p.traits = name + " traits";
  p.speaking_style = name + " style";
  p.values = name + " values";
  p.change_reason = "because";
  p.changed_by = "api";
  return p;
}

class PersonaManagerTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // manager_.
    ASSERT_NE(database_, nullptr);
    manager_ = NewManager(database_.get(), &clock_);
  }

  // Appends a version one second after the previous one, so that "newest" is unambiguous.
  PersonaVersion Create(const NewVersionParams& p) {
    clock_.Advance(std::chrono::seconds(1));
    auto v = manager_->CreateNewVersion(ctx_, p);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(v) << v.error().message();
    // ASSERT macros cannot be used in a function that returns a value, so a failed create is
    // recorded above and an empty row goes back to the test.
    return v ? *v : PersonaVersion{};
  }

  int64_t RowCount() {
    // No real count is negative, so a failed query cannot pass for an empty table.
    int64_t n = -1;
    auto st = database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(n, models::Count<PersonaVersion>(s));
      return OK();
    });
    EXPECT_TRUE(st) << st.error().message();
    return n;
  }

  const Context ctx_ = Context::Background();
  SimulatedClock clock_;
  std::unique_ptr<db::Database> database_;
  // Members are destroyed in reverse order: the manager goes first, then the database and the
  // clock it points to. Keep it declared last.
  std::unique_ptr<Manager> manager_;
};

TEST_P(PersonaManagerTest, EmptyTableHasNoCurrentVersion) {
  auto current = manager_->GetCurrent(ctx_);
  ASSERT_FALSE(current);
  EXPECT_TRUE(Is(current.error(), db::kRecordNotFound));
}

TEST_P(PersonaManagerTest, CurrentIsNewestAndRollbackAppendsACopyOfTheRestoredVersion) {
  const PersonaVersion first = Create(Params("Ada"));
  const PersonaVersion second = Create(Params("Bea"));

  auto current = manager_->GetCurrent(ctx_);
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(current->id, second.id);

  // RollbackTo is called directly, without the step that Create makes. Unless the clock moves
  // here, the copy could share its creation time with the second version, and which one is current
  // would be undecided.
  clock_.Advance(std::chrono::seconds(1));
  auto rolled = manager_->RollbackTo(ctx_, first.id, "tool:self_update_persona");
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_NE(rolled->id, first.id);
  EXPECT_NE(rolled->id, second.id);

  current = manager_->GetCurrent(ctx_);
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(current->id, rolled->id);
  EXPECT_EQ(current->name, "Ada");
  EXPECT_EQ(current->traits, "Ada traits");
  EXPECT_EQ(current->speaking_style, "Ada style");
  EXPECT_EQ(current->values, "Ada values");
  EXPECT_EQ(current->change_reason, "rollback to " + first.id);
  EXPECT_EQ(current->changed_by, "tool:self_update_persona");
  EXPECT_EQ(current->supersedes_persona_id, first.id);
  // Two creates and one rollback: the restored version was copied, not moved.
  EXPECT_EQ(RowCount(), 3);

  // The versions themselves are never changed.
  auto again = manager_->GetByID(ctx_, first.id);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->change_reason, "because");
  // The link runs from the copy back to its source; the source gets none.
  EXPECT_FALSE(again->supersedes_persona_id.has_value());
}

TEST_P(PersonaManagerTest, RollbackCopyHasEmptyExtraTraitsAndProfile) {
  clock_.Advance(std::chrono::seconds(1));
  // Inserted through the models layer because NewVersionParams has no fields for the two JSON
  // columns.
  PersonaVersion rich;
  rich.name = "Cy";
  rich.traits = "t";
  rich.speaking_style = "s";
  rich.values = "v";
  rich.extra_traits = R"({"humour":"dry"})";
  rich.profile = R"({"age":3})";
  rich.changed_by = "seed";
  ASSERT_TRUE(database_->With([&](soci::session& s) { return models::Insert(s, rich, &clock_); }));

  clock_.Advance(std::chrono::seconds(1));
  auto rolled = manager_->RollbackTo(ctx_, rich.id, "api");
  ASSERT_TRUE(rolled) << rolled.error().message();
  // CreateNewVersion sets "{}" on the row it returns without reading it back, so only a fresh read
  // shows what the database stored.
  auto stored = manager_->GetByID(ctx_, rolled->id);
  ASSERT_TRUE(stored) << stored.error().message();
  // Compares parsed values, so the spacing of the stored JSON text does not matter.
  EXPECT_EQ(mavrel::json::Parse(stored->extra_traits).value(), nlohmann::json::object());
  EXPECT_EQ(mavrel::json::Parse(stored->profile).value(), nlohmann::json::object());
  EXPECT_EQ(stored->name, "Cy");
}

TEST_P(PersonaManagerTest, ValidationReportsTheFirstBlankFieldAndStoresNothing) {
  struct Case {
    const char* label;
    void (*edit)(NewVersionParams&);
    const Error* want;
  };
  // Each edit blanks fields of otherwise valid input. Cases with two blank fields pin the order of
  // the checks, and the ideographic space U+3000 shows that trimming goes beyond ASCII white
  // space.
  const Case cases[] = {
      {"blank name", [](NewVersionParams& p) { p.name = " \t\n"; }, &kNameRequired},
      {"blank name and traits",
       [](NewVersionParams& p) {
         p.name = "  ";
         p.traits = "";
       },
       &kNameRequired},
      {"empty traits", [](NewVersionParams& p) { p.traits = ""; }, &kTraitsRequired},
      {"blank style", [](NewVersionParams& p) { p.speaking_style = "\u3000"; },
       &kSpeakingStyleRequired},
      {"blank values and changed_by",
       [](NewVersionParams& p) {
         p.values = " ";
         p.changed_by = "";
       },
       &kValuesRequired},
      {"blank changed_by", [](NewVersionParams& p) { p.changed_by = " "; }, &kChangedByRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Rebuilt on every pass, so one case's blank fields do not leak into the next.
    NewVersionParams p = Params("Ada");
    c.edit(p);
    auto v = manager_->CreateNewVersion(ctx_, p);
    ASSERT_FALSE(v);
    EXPECT_TRUE(Is(v.error(), *c.want));
    EXPECT_EQ(v.error().message(), c.want->message());
  }
  // Checked once after the loop: a single row stored by any of the cases would show here.
  EXPECT_EQ(RowCount(), 0);
}

TEST_P(PersonaManagerTest, FieldsAreStoredUntrimmedAndAnEmptyReasonIsAbsent) {
  NewVersionParams p = Params(" Ada ");
  p.change_reason = "";
  const PersonaVersion created = Create(p);
  auto stored = manager_->GetByID(ctx_, created.id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->name, " Ada ");
  EXPECT_FALSE(stored->change_reason.has_value());
  EXPECT_FALSE(stored->supersedes_persona_id.has_value());
  EXPECT_FALSE(stored->source_chain_id.has_value());
  // Absent optional fields must be left out of the JSON altogether; a null value would still count
  // as contained.
  const nlohmann::ordered_json j = models::ToJSON(*stored);
  EXPECT_FALSE(j.contains("change_reason"));
  EXPECT_FALSE(j.contains("supersedes_persona_id"));
  EXPECT_FALSE(j.contains("source_chain_id"));
  EXPECT_FALSE(j.contains("source_tool_call_id"));
}

TEST_P(PersonaManagerTest, HistoryPagesNewestFirstWithTheTotal) {
  Create(Params("A"));
  const PersonaVersion b = Create(Params("B"));
  const PersonaVersion c = Create(Params("C"));

  // Newest first the order is C, B, A, so skipping one and taking one gives B.
  auto page = manager_->ListHistory(ctx_, 1, 1);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->total, 3);
  ASSERT_EQ(page->versions.size(), 1u);
  EXPECT_EQ(page->versions[0].id, b.id);

  auto all = manager_->ListHistory(ctx_, 0, 50);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->versions.size(), 3u);
  EXPECT_EQ(all->versions[0].id, c.id);
  EXPECT_EQ(all->versions[2].name, "A");

  auto past_end = manager_->ListHistory(ctx_, 5, 10);
  ASSERT_TRUE(past_end) << past_end.error().message();
  EXPECT_TRUE(past_end->versions.empty());
  EXPECT_EQ(past_end->total, 3);
}

TEST_P(PersonaManagerTest, RollbackToAMissingVersionFailsAndStoresNothing) {
  // One existing row, so the final count of 1 shows that the failed rollbacks added nothing.
  Create(Params("A"));
  // The first id is well formed but matches no row; the second is refused by ParseUUID. Both must
  // come out as the same error.
  for (const char* id : {"7d7f9a52-0000-4000-8000-000000000001", "not-a-uuid"}) {
    SCOPED_TRACE(id);
    auto rolled = manager_->RollbackTo(ctx_, id, "api");
    ASSERT_FALSE(rolled);
    EXPECT_TRUE(Is(rolled.error(), db::kRecordNotFound));
  }
  EXPECT_EQ(RowCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, PersonaManagerTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::persona
