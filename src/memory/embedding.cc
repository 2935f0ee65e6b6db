/*
 * Sends texts to an embeddings endpoint and decodes the answer into float vectors. A call goes
 * from Embed to EmbedBatch, which takes one configuration from Live, posts the request up to
 * kAttempts times and hands a 200 answer to DecodeAnswer. The constructor's snapshot in initial_
 * supplies the fallbacks for Live. An empty result can be a success, so callers must look at the
 * number and length of the vectors as well as at the error.
 */
#include "src/memory/embedding.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/base/json.h"
#include "src/config/defaults.h"
#include "src/config/manager.h"

namespace mavrel::memory {
namespace {

constexpr char kFallbackModel[] = "text-embedding-3-small";
constexpr int kAttempts = 3;
// Limits how much of an error body reaches the log and the error payload.
constexpr size_t kLoggedBodyBytes = 200;
constexpr size_t kMaxAnswerBytes = 256u << 20;

// Lets "/embeddings" be appended with a single slash. A base of slashes alone ends up empty and so
// counts as unconfigured.
std::string StripSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

int LiveDimensions(int64_t d) { return d <= 0 ? kDefaultEmbeddingDimensions : static_cast<int>(d); }

// Tolerates absence but not wrong types: a null answer or missing "data" gives an empty list,
// while a string in place of a number fails. Items keep their positions, so a "data" of [null,
// {"embedding": [1, 2]}] gives an empty vector and then {1, 2}.
Result<std::vector<std::vector<float>>> DecodeAnswer(std::string_view body) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json j, mavrel::json::Parse(body));
  std::vector<std::vector<float>> out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail("decode embeddings: answer is not an object");
  auto data = j.find("data");
  if (data == j.end() || data->is_null()) return out;
  if (!data->is_array()) return Fail("decode embeddings: \"data\" is not a list");
  for (const auto& item : *data) {
    std::vector<float> vec;
    if (item.is_object()) {
      auto e = item.find("embedding");
      if (e != item.end() && !e->is_null()) {
        if (!e->is_array()) return Fail("decode embeddings: \"embedding\" is not a list");
        vec.reserve(e->size());
        for (const auto& x : *e) {
          if (!x.is_number()) return Fail("decode embeddings: element is not a number");
          vec.push_back(static_cast<float>(x.get<double>()));
        }
      }
    } else if (!item.is_null()) {
      return Fail("decode embeddings: item is not an object");
    }
    out.push_back(std::move(vec));
  }
  return out;
}

}  // namespace

OpenAIEmbeddingService::OpenAIEmbeddingService(config::Manager* settings,
                                               OpenAIEmbeddingOptions options)
    : settings_(settings),
      initial_([&] {
        EmbeddingConfig c{.api_base = std::string(config::kDefaultOpenAIAPIBase),
                          .api_key = "",
                          .model = kFallbackModel,
                          .dimensions = kDefaultEmbeddingDimensions};
        if (settings != nullptr) {
          const Context ctx = Context::Background();
          c.api_base = StripSlashes(settings->GetString(ctx, kEmbeddingAPIBaseKey, c.api_base));
          c.api_key = settings->GetString(ctx, kEmbeddingAPIKeyKey, "");
          c.model = settings->GetString(ctx, kEmbeddingModelKey, c.model);
          c.dimensions = LiveDimensions(settings->GetInt(ctx, kEmbeddingDimensionsKey, c.dimensions));
        }
        return c;
      }()),
      options_(std::move(options)),
      log_(logging::Component("memory.embedding")) {
  // Reads options_, since options has been moved from. A constructor cannot return the error, so a
  // failed client leaves http_ null and EmbedBatch reports it.
  Result<std::unique_ptr<HttpClient>> client =
      HttpClient::New({.total_timeout = options_.timeout, .max_body_bytes = kMaxAnswerBytes});
  if (client) http_ = std::move(*client);
}

// A setting that is present but empty is kept, not replaced by the fallback; this is how clearing
// a value turns the service off.
EmbeddingConfig OpenAIEmbeddingService::Live(const Context& ctx) const {
  if (settings_ == nullptr) return initial_;
  EmbeddingConfig c;
  c.api_base = StripSlashes(settings_->GetString(ctx, kEmbeddingAPIBaseKey, initial_.api_base));
  c.api_key = settings_->GetString(ctx, kEmbeddingAPIKeyKey, initial_.api_key);
  c.model = settings_->GetString(ctx, kEmbeddingModelKey, initial_.model);
  c.dimensions = LiveDimensions(settings_->GetInt(ctx, kEmbeddingDimensionsKey, initial_.dimensions));
  return c;
}

int OpenAIEmbeddingService::Dimensions() { return Live(Context::Background()).dimensions; }

// The API key is left out, so a new key alone does not change the result.
std::string OpenAIEmbeddingService::SettingsKey() {
  const EmbeddingConfig c = Live(Context::Background());
  return fmt::format("{}|{}|{}", c.api_base, c.model, c.dimensions);
}

bool OpenAIEmbeddingService::IsValid(const std::vector<float>& v) const {
  for (float x : v) {
    if (x != 0 || std::isnan(x)) return true;
  }
  return false;
}

Result<std::vector<float>> OpenAIEmbeddingService::Embed(const Context& ctx, std::string_view text) {
  MAVREL_ASSIGN_OR_RETURN(auto vectors, EmbedBatch(ctx, {std::string(text)}));
  if (vectors.empty()) return std::vector<float>();
  return std::move(vectors.front());
}

Result<std::vector<std::vector<float>>> OpenAIEmbeddingService::EmbedBatch(
    const Context& ctx, const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<std::vector<float>>();
  // Taken once, so retries use the same address, key and model even if the settings change during
  // a pause.
  const EmbeddingConfig c = Live(ctx);
  if (c.api_base.empty() || c.api_key.empty() || c.model.empty()) {
    // One empty vector per text keeps the result indexable by text.
    return std::vector<std::vector<float>>(texts.size());
  }
  if (!http_) return Fail("embedding: http client unavailable");
  // Keeps insertion order, so the body has "input" first and then "model".
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["input"] = texts;
  body["model"] = c.model;
  HttpRequest req{.method = "POST",
                  .url = c.api_base + "/embeddings",
                  .headers = {{"Content-Type", "application/json"},
                              {"Authorization", "Bearer " + c.api_key}},
                  .body = mavrel::json::Marshal(body)};
  Error last("embedding: no attempt made");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      // Attempt 1 waits 1 << 0 = 1 s and attempt 2 waits 1 << 1 = 2 s; there is no pause after the
      // last failure.
      const std::chrono::nanoseconds pause = std::chrono::seconds(1) * (1 << (attempt - 1));
      const bool waited = options_.wait ? options_.wait(ctx, pause)
                                        : ctx.WaitFor(std::chrono::duration_cast<Context::Duration>(pause));
      // ctx is checked again because an injected wait may return true although the context has
      // ended.
      if (!waited || ctx.Done()) return Fail(ctx.Err().value_or(kCanceled));
    }
    Result<HttpResponse> resp = http_->Do(ctx, req);
    if (!resp) {
      log_.Warn("embedding.request_failed", {{"attempt", attempt}, {"err", resp.error()}});
      last = resp.error();
      continue;
    }
    if (resp->status == 200) {
      Result<std::vector<std::vector<float>>> vectors = DecodeAnswer(resp->body);
      if (vectors) return vectors;
      // An unreadable 200 answer is retried like a transport failure.
      last = vectors.error();
      continue;
    }
    const std::string head = resp->body.substr(0, std::min(resp->body.size(), kLoggedBodyBytes));
    const Error status_err = Error::WithPayload(fmt::format("embedding api {}", resp->status),
                                                vectorstore::EmbeddingAnswer{resp->status, head});
    if (resp->status == 429 || resp->status >= 500) {
      log_.Warn("embedding.api_retryable_error",
                {{"status", resp->status}, {"attempt", attempt}, {"body", head}});
      last = status_err;
      continue;
    }
    log_.Warn("embedding.api_error", {{"status", resp->status}, {"body", head}});
    return Fail(status_err);
  }
  log_.Warn("embedding.exhausted_retries", {{"texts", texts.size()}, {"last_err", last}});
  // last holds the newest failure: two 503 answers followed by bad JSON return the parse error.
  return Fail(last);
}

}  // namespace mavrel::memory
