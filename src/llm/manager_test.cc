/*
 * Checks an LLMManager's life cycle from Initialize through a completion to Shutdown. The first
 * test runs without a database and expects every call to succeed as a no-op. The parameterised
 * suite repeats the full sequence on each database engine, with fake providers in place of real
 * ones so that client closes can be counted. It seeds the channel and model before Initialize, and
 * assigns the default routes before asking for a completion.
 */
#include "src/llm/manager.h"

#include <gtest/gtest.h>

#include "src/db/testing.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/default_routes.h"

namespace mavrel::llm {
namespace {

TEST(ManagerTest, WithoutDatabaseInitializeDoesNothing) {
  auto m = LLMManager::NewManager(nullptr, nullptr);
  ASSERT_TRUE(m->Initialize(Context::Background()));
  EXPECT_TRUE(m->LinkLatestCallLog(Context::Background(), "x", "y", "p"));
  m->Shutdown();
  m->Shutdown();  // idempotent
}

class ManagerDBTest : public ::testing::TestWithParam<db::Engine> {};

TEST_P(ManagerDBTest, InitializeRunsTheSequenceAndShutdownClosesClients) {
  auto database = db::testing::OpenTemp(GetParam());
  ASSERT_NE(database, nullptr);
  testing::Seeder seed(database.get());
  int64_t ch = seed.Channel("a", "fake", "a");
  // One model on one channel leaves the completion below a single possible target, which is why
  // exactly one cached client and one close are expected.
  seed.Model(ch, "m-a");
  ASSERT_FALSE(seed.error().has_value());
  testing::FakeProviders fakes;
  int migrations = 0;
  auto m = LLMManager::NewManager(
      database.get(), nullptr,
      {.providers = fakes.Lookup(),
       .legacy_migration = [&](const Context&) { ++migrations; return OK(); },
       .health_tick = std::chrono::hours(1)});
  ASSERT_TRUE(m->Initialize(Context::Background()));
  EXPECT_EQ(migrations, 1);
  ASSERT_NE(m->router().Current(), nullptr);
  // Default routes make every built-in purpose reach the one model.
  ASSERT_TRUE(m->EnsureDefaultAssignments(Context::Background()));
  ModelMessage hello{.role = "user", .content = std::string("hello")};
  auto r = m->Complete(Context::Background(), "memory_generator", {hello});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(m->CachedClientCount(), 1u);
  m->Shutdown();
  // Both checks are needed: an empty cache alone would not show that the client was closed, nor
  // that it was closed only once.
  EXPECT_EQ(m->CachedClientCount(), 0u);
  EXPECT_EQ(fakes.For("a")->closes(), 1);

  // A failing first step ends the sequence with its error.
  auto failing = LLMManager::NewManager(
      database.get(), nullptr,
      {.providers = fakes.Lookup(),
       .legacy_migration = [](const Context&) -> Status { return Fail("migrate: boom"); }});
  auto st = failing->Initialize(Context::Background());
  ASSERT_FALSE(st);
  // The message must come through unchanged, with no prefix added by Initialize.
  EXPECT_EQ(st.error().message(), "migrate: boom");
}

INSTANTIATE_TEST_SUITE_P(Engines, ManagerDBTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const ::testing::TestParamInfo<db::Engine>& info) {
                           return db::testing::EngineName(info);
                         });

}  // namespace
}  // namespace mavrel::llm
