#include "src/llm/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "src/base/context.h"
#include "src/base/json.h"
#include "src/llm/text_util.h"
#include "src/llm/timeouts.h"

namespace mavrel::llm {
namespace {

using namespace std::chrono_literals;

TEST(LLMErrorTest, TextAndJSON) {
  Error e = MakeLLMError(kCodeServer, "boom", true, 502);
  EXPECT_EQ(e.message(), "llm error server: boom");
  const LLMError* le = AsLLMError(Wrap(e, "model a/b failed"));
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->status_code, 502);
  EXPECT_EQ(mavrel::json::Marshal(le->ToJSON()),
            R"({"code":"server","message":"boom","retryable":true,"status_code":502})");
}

TEST(RedactTest, CredentialsInTexts) {
  const std::string key = "key-0123456789";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "plain text"},
      {"bad key key-0123456789.", "bad key [redacted]."},
      {"key-0123456789key-0123456789", "[redacted][redacted]"},
      {"Authorization: Bearer abc.DEF_1-2~3+4/5==; next", "Authorization: Bearer [redacted]; next"},
      {"bearer\tXYZ", "bearer\t[redacted]"},
      {"use sk-ant-api03-AbCdEf_123 now", "use [redacted] now"},
      {"sk-short and task-0123456789", "sk-short and task-0123456789"},
      {"masked sk-abc************xyz", "masked sk-abc************xyz"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactCredentials(c.in, key), c.want) << c.in;
  EXPECT_EQ(RedactCredentials("abc abc", "abc"), "abc abc") << "too short to be a key";
}

TEST(RedactTest, ErrorChainsKeepCodesAndCauses) {
  const std::string key = "key-0123456789";
  // Nothing to redact: the very same error.
  Error clean = Wrap(ErrServer, "attempt");
  EXPECT_TRUE(Is(RedactError(clean, key), clean));

  Error cause = Errorf("transport: sent key-0123456789");
  Error inner = MakeLLMError(kCodeAuth, "echo key-0123456789", false, 401, cause);
  Error outer = Wrap(inner, "model openai/m failed");
  Error got = RedactError(outer, key);
  EXPECT_EQ(got.message(), "model openai/m failed: llm error auth: echo [redacted]");
  const LLMError* le = AsLLMError(got);
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->code, "auth");
  EXPECT_EQ(le->status_code, 401);
  EXPECT_EQ(le->message, "echo [redacted]");
  ASSERT_TRUE(le->cause.has_value());
  EXPECT_EQ(le->cause->message(), "transport: sent [redacted]");
  for (const Error* e = &got; e != nullptr; e = e->cause()) {
    EXPECT_EQ(e->message().find(key), std::string::npos) << e->message();
  }

  // A sentinel deeper in the chain stays recognisable.
  Error sentinel_chain = Wrap(Wrap(kCanceled, "read"), "Bearer abcdefgh");
  Error redacted = RedactError(sentinel_chain, key);
  EXPECT_EQ(redacted.message(), "Bearer [redacted]: read: context canceled");
  EXPECT_TRUE(Is(redacted, kCanceled));
}

TEST(LLMErrorTest, SharedValuesKeepIdentityThroughWrapping) {
  Error wrapped = Wrap(ErrEmptyResponse, "attempt 1");
  EXPECT_TRUE(Is(wrapped, ErrEmptyResponse));
  EXPECT_FALSE(Is(wrapped, ErrServer));
  EXPECT_EQ(ErrNoHealthyCandidate.message(),
            "llm error no_healthy_candidate: all assigned models are disabled or cooling");
  struct Row {
    const Error* err;
    const char* code;
    bool retryable;
    int status;
  };
  const Row rows[] = {
      {&ErrRateLimit, "rate_limit", true, 429},       {&ErrServer, "server", true, 500},
      {&ErrAuth, "auth", false, 401},                 {&ErrBadRequest, "bad_request", false, 400},
      {&ErrContextLength, "context_length", false, 400},
      {&ErrProviderUnavailable, "provider_unavailable", true, 0},
      {&ErrNoModel, "no_model", false, 0},            {&ErrNoCompatible, "no_compatible", false, 0},
      {&ErrNoHealthyCandidate, "no_healthy_candidate", false, 0},
      {&ErrEmptyResponse, "empty_response", true, 0},
  };
  for (const Row& r : rows) {
    const LLMError* le = AsLLMError(*r.err);
    ASSERT_NE(le, nullptr) << r.code;
    EXPECT_EQ(le->code, r.code);
    EXPECT_EQ(le->retryable, r.retryable) << r.code;
    EXPECT_EQ(le->status_code, r.status) << r.code;
  }
}

TEST(LLMErrorTest, CauseIsReachable) {
  Error cause("dial tcp: refused");
  Error e = MakeLLMError(kCodeProviderUnavailable, "provider unavailable", true, 0, cause);
  EXPECT_TRUE(Is(e, cause));
}

TEST(ClassifyHTTPTest, Table) {
  struct Row {
    int status;
    std::string body;
    const char* code;
    bool retryable;
  };
  const Row rows[] = {
      {400, "Please REDUCE THE LENGTH of the messages", "context_length", false},
      {422, "field missing", "bad_request", false},
      {400, "maximum context reached", "context_length", false},
      {404, "not found", "http", false},
      {503, "unavailable", "server", true},
      {500, "", "server", true},
      {403, "forbidden", "auth", false},
      {401, "", "auth", false},
      {429, "slow down", "rate_limit", true},
      {418, "teapot", "http", false},
      {201, "created", "http", false},
  };
  for (const Row& r : rows) {
    Error e = ClassifyHTTP(r.status, r.body);
    const LLMError* le = AsLLMError(e);
    ASSERT_NE(le, nullptr);
    EXPECT_EQ(le->code, r.code) << r.status << " " << r.body;
    EXPECT_EQ(le->retryable, r.retryable) << r.status;
    EXPECT_EQ(le->status_code, r.status);
    EXPECT_EQ(le->message, r.body);
  }
}

TEST(ClassifyHTTPTest, LongBodyIsCutButSearchedWhole) {
  std::string body(700, 'x');
  body.replace(600, 11, "token limit");
  Error e = ClassifyHTTP(400, body);
  const LLMError* le = AsLLMError(e);
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->message.size(), 503u);
  EXPECT_EQ(le->message, std::string(500, 'x') + "...");
  EXPECT_EQ(le->code, "context_length");
}

TEST(ClassifyHTTPTest, CutNeverSplitsACodePoint) {
  // 499 ASCII bytes, then a three-byte character across the 500-byte mark.
  std::string body = std::string(499, 'a') + "中" + std::string(10, 'b');
  Error e = ClassifyHTTP(500, body);
  const LLMError* le = AsLLMError(e);
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->message, std::string(499, 'a') + "...");
}

TEST(ContainsCITest, FoldsOnlyASCII) {
  EXPECT_TRUE(ContainsCI("abc", ""));
  EXPECT_TRUE(ContainsCI("Context_Length exceeded", "context_length"));
  EXPECT_FALSE(ContainsCI("ÄBC", "äbc"));
  EXPECT_FALSE(ContainsCI("ab", "abc"));
}

TEST(TimeoutErrorTest, MessagesAndDiagnostics) {
  Error e = NewTimeoutError(kPhaseFirstToken, 30s);
  EXPECT_EQ(e.message(), "llm error timeout: first_token timeout after 30s");
  auto diag = TimeoutDiagnosticsOf(e);
  ASSERT_TRUE(diag);
  EXPECT_EQ(diag->timeout_ms, 30000);
  EXPECT_EQ(*TimeoutPhaseOf(Wrap(e, "model x")), "first_token");

  Error bare = NewTimeoutError("", 0ns);
  EXPECT_EQ(AsLLMError(bare)->message, "request timed out");
  EXPECT_EQ(TimeoutDiagnosticsOf(bare)->timeout_ms, 0);
  EXPECT_EQ(AsLLMError(NewTimeoutError(kPhaseTotal, 90s))->message, "total timeout after 1m30s");
  EXPECT_EQ(AsLLMError(NewTimeoutError(kPhaseReadIdle, 500ms))->message,
            "read_idle timeout after 500ms");

  EXPECT_FALSE(TimeoutPhaseOf(ErrServer));
  EXPECT_FALSE(TimeoutDiagnosticsOf(Error("plain")));
}

TEST(TimeoutErrorTest, WithTimeoutDiagnosticsReturnsTheInnerError) {
  Error inner = NewTimeoutError(kPhaseConnect, 5s);
  Error wrapped = Wrap(inner, "model a/b failed");
  TimeoutDiagnostics d;
  d.connected = true;
  d.connect_ms = 12;
  d.received_bytes = 7;
  Error out = WithTimeoutDiagnostics(wrapped, d);
  EXPECT_EQ(out.message(), "llm error timeout: connect timeout after 5s");
  auto got = TimeoutDiagnosticsOf(out);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->timeout_ms, 5000);  // kept from the previous diagnostics
  EXPECT_TRUE(got->connected);
  EXPECT_EQ(got->connect_ms, 12);
  EXPECT_EQ(mavrel::json::Marshal(got->ToJSON()),
            R"({"timeout_ms":5000,"connected":true,"connect_ms":12,"response_started":false,"received_bytes":7})");

  Error other("something else");
  EXPECT_TRUE(Is(WithTimeoutDiagnostics(other, d), other));
}

TEST(TimeoutConfigTest, MergedAndDurations) {
  LLMTimeoutConfig base{5, 30, 60, 120};
  LLMTimeoutConfig over{0, -1, 0, 10};
  EXPECT_EQ(base.Merged(over), (LLMTimeoutConfig{5, 30, 60, 10}));
  EXPECT_EQ(LLMTimeoutConfig{}.TotalTimeout(), 0ns);
  EXPECT_EQ((LLMTimeoutConfig{1.5, -2, 0, 0}).ConnectTimeout(), 1500ms);
  EXPECT_EQ((LLMTimeoutConfig{1.5, -2, 0, 0}).FirstTokenTimeout(), 0ns);
  EXPECT_EQ(TimeoutDuration(1e-10), 0ns);
}

}  // namespace
}  // namespace mavrel::llm
