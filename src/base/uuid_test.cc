/*
 * Checks that generated ids are well formed and distinct, that a forked child does not reuse its
 * parent's random bytes, and that parsing normalizes each accepted form and rejects the rest with
 * an exact message. The fork test depends on its order of calls: the parent must create an id
 * before forking, so that there is a stock to inherit.
 */
#include "src/base/uuid.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel {
namespace {

TEST(UUIDTest, NewIsRandomVersion4InCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    // The variant fixes the top two bits of this digit to 10, which leaves 8 to b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(id[j], '-');
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(id[j]), std::string::npos) << id;
      }
    }
    auto parsed = ParseUUID(id);
    ASSERT_TRUE(parsed.has_value());
    // A canonical id must pass through the parser unchanged.
    EXPECT_EQ(*parsed, id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Ids are drawn from random bytes fetched for many at once: a child made by fork() must not
// hand out the ones its parent is about to.
TEST(UUIDTest, ForkedChildDoesNotRepeatItsParentsIds) {
  (void)NewUUID();  // the parent now holds bytes for more ids
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports through the pipe and leaves with _exit, so it does not go on to run the
    // remaining tests or the parent's exit handlers.
    const std::string id = NewUUID();
    const bool ok = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string child(36, '\0');
  size_t got = 0;
  // A pipe may deliver fewer bytes than asked for. The parent has closed its own write end, so if
  // the child dies early the read returns 0 instead of blocking.
  while (got < child.size()) {
    const ssize_t r = ::read(fds[0], child.data() + got, child.size() - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, child.size());
  // Both processes inherited the same position in the same stock; without the fork check this call
  // would return the child's id.
  EXPECT_NE(child, NewUUID());
}

TEST(UUIDTest, ParseAcceptedForms) {
  const std::string want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const char* in : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                         "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                         "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                         "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                         "URN:UUID:6BA7B810-9dad-11d1-80b4-00c04fd430c8",
                         "6ba7b8109dad11d180b400c04fd430c8"}) {
    auto got = ParseUUID(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want);
    EXPECT_TRUE(IsValidUUID(in));
  }
}

TEST(UUIDTest, ParseRejections) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The parentheses case has the right length, 38, and so reaches the brace check. The trailing
  // space makes 37, as blanks are not trimmed.
  const std::vector<Case> cases = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "invalid UUID format"},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", R"(invalid urn prefix: "urn:uuix:")"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8 ", "invalid UUID length: 37"},
  };
  for (const auto& c : cases) {
    auto got = ParseUUID(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
    EXPECT_FALSE(IsValidUUID(c.in));
  }
}

}  // namespace
}  // namespace mavrel
