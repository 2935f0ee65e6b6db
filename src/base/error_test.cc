/*
 * Tests that wrapping builds the message outside in while identity and typed payloads stay
 * reachable through the causes, and that the macros return early with the first error.
 */
#include "src/base/error.h"

#include <gtest/gtest.h>

namespace mavrel {
namespace {

const Error kSentinel{"chain not found"};

struct CodePayload {
  std::string code;
};

TEST(ErrorTest, WrapReadsContextThenCause) {
  Error e = Wrap(Wrap(kSentinel, "load chain"), "startup");
  EXPECT_EQ(e.message(), "startup: load chain: chain not found");
  EXPECT_TRUE(Is(e, kSentinel));
  EXPECT_FALSE(Is(e, Error("chain not found")));  // same text, other identity
}

TEST(ErrorTest, WrappedKeepsFreeFormText) {
  Error e = Error::Wrapped(fmt::format("{}: {}", kSentinel.message(), "/tmp/x.lock"), kSentinel);
  EXPECT_EQ(e.message(), "chain not found: /tmp/x.lock");
  EXPECT_TRUE(e.Is(kSentinel));
}

TEST(ErrorTest, PayloadFoundThroughWrapping) {
  // The payload sits on the inner error only, so As() has to step from the outer one to its cause.
  Error e = Wrapf(Error::WithPayload("llm error timeout: x", CodePayload{"timeout"}), "model {}", 3);
  ASSERT_NE(e.As<CodePayload>(), nullptr);
  EXPECT_EQ(e.As<CodePayload>()->code, "timeout");
  EXPECT_EQ(kSentinel.As<CodePayload>(), nullptr);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  MAVREL_ASSIGN_OR_RETURN(int h, Half(v));
  // The macro names its temporary after __LINE__, so two uses in one scope must stay on separate
  // lines.
  MAVREL_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ErrorTest, Macros) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3, then Half(3) fails, so the error comes from the second step.
  ASSERT_FALSE(Quarter(6).has_value());
  EXPECT_EQ(Quarter(6).error().message(), "odd value 3");
}

}  // namespace
}  // namespace mavrel
