/*
 * Asks an outside model how relevant each recalled memory is to the query and mixes the answer
 * into the stored scores. ApplyRerank reads the settings and passes the candidates' contents to
 * RerankDocuments, which tries a chat endpoint and a rerank endpoint in an order that depends on
 * the model name. An empty score list is the common sign for "no usable answer": it moves control
 * to the next endpoint and finally to scores derived from position alone. Positions in the
 * document list tie the scores to the candidates, so each step must keep that list's length and
 * order.
 */
#include "src/memory/reranker.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <boost/url/parse.hpp>

#include "src/base/http_client.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/config/defaults.h"
#include "src/config/manager.h"
#include "src/memory/vectorstore/text.h"

namespace mavrel::memory {
namespace {

// Both limits hold for each document on its own, in bytes. In the chat request all documents share
// one message, and there the limit is half as large.
constexpr int kNativeDocumentBytes = 4000;
constexpr int kChatDocumentBytes = 2000;
constexpr size_t kMaxAnswerBytes = 16u << 20;

double Clamp01(double x) {
  if (x < 0) return 0;
  if (x > 1) return 1;
  return x;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Ranking Positional(size_t n) {
  Ranking r;
  for (size_t i = 0; i < n; ++i) {
    r.positions.push_back(static_cast<int>(i));
    r.scores.push_back(1 - static_cast<double>(i) / static_cast<double>(n));
  }
  return r;
}

HttpRequest Post(const std::string& url, const std::string& key, std::string body) {
  HttpRequest req{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}},
                  .body = std::move(body)};
  // ApplyRerank stops earlier on an empty key, but RerankDocuments can be called directly with
  // one, and then no Authorization header is sent.
  if (!key.empty()) req.headers.Set("Authorization", "Bearer " + key);
  return req;
}

// The decoded 200 answer of `req`, or nullopt.
std::optional<nlohmann::json> Call(HttpClient& http, const Context& ctx, const HttpRequest& req) {
  Result<HttpResponse> resp = http.Do(ctx, req);
  // A transport error, a status other than 200 and a body that is not JSON all end the same way,
  // so the caller simply moves on to the next endpoint.
  if (!resp || resp->status != 200) return std::nullopt;
  Result<nlohmann::json> j = mavrel::json::Parse(resp->body);
  if (!j) return std::nullopt;
  return std::move(*j);
}

std::vector<double> TryNative(HttpClient& http, const Context& ctx, std::string_view query,
                              const std::vector<std::string>& docs, const RerankerSettings& s) {
  // ordered_json keeps the fields in the order written here, where plain json would sort them. The
  // tests compare the body as text, so moving a field breaks them.
  nlohmann::ordered_json body = {{"model", s.model},
                                 {"query", std::string(query)},
                                 {"documents", TruncateDocuments(docs, kNativeDocumentBytes)},
                                 {"top_n", docs.size()},
                                 {"return_documents", false}};
  auto answer = Call(http, ctx, Post(s.api_base + "/rerank", s.api_key, mavrel::json::Marshal(body)));
  if (!answer) return {};
  return ParseNativeScores(*answer, docs.size());
}

std::vector<double> TryChat(HttpClient& http, const Context& ctx, std::string_view query,
                            const std::vector<std::string>& docs, const RerankerSettings& s) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::vector<std::string> cut = TruncateDocuments(docs, kChatDocumentBytes);
  for (size_t i = 0; i < cut.size(); ++i) list.push_back({{"index", i}, {"text", cut[i]}});
  // This object is serialised to a string and that string becomes the content of the user message,
  // so it ends up escaped a second time inside the outer body.
  nlohmann::ordered_json user = {{"documents", list}, {"query", std::string(query)}};
  nlohmann::ordered_json body = {
      {"model", s.model},
      {"temperature", 0},
      {"response_format", {{"type", "json_object"}}},
      {"messages", nlohmann::ordered_json::array(
                       {{{"role", "system"}, {"content", kRerankerSystemPrompt}},
                        {{"role", "user"}, {"content", mavrel::json::Marshal(user)}}})}};
  auto answer = Call(http, ctx, Post(s.api_base + "/chat/completions", s.api_key, mavrel::json::Marshal(body)));
  if (!answer || !answer->is_object()) return {};
  return ParseChatScores(*answer, docs.size());
}

}  // namespace

std::vector<Rerankable> IdentityRank(std::vector<Rerankable> c) {
  std::stable_sort(c.begin(), c.end(), [](const Rerankable& a, const Rerankable& b) {
    return a.result.score > b.result.score;
  });
  return c;
}

// Clamping comes before sorting, so scores above 1 tie with each other and keep their input order.
// {0.5, 1.7, -0.2, 0.5} gives positions 1, 0, 3, 2 with scores 1, 0.5, 0.5, 0.
Ranking RankScores(const std::vector<double>& scores) {
  std::vector<std::pair<int, double>> pairs;
  for (size_t i = 0; i < scores.size(); ++i) pairs.emplace_back(static_cast<int>(i), Clamp01(scores[i]));
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Ranking r;
  for (const auto& [pos, score] : pairs) {
    r.positions.push_back(pos);
    r.scores.push_back(score);
  }
  return r;
}

// Lenient about single elements: an unusable one is skipped, and a document the answer does not
// name keeps the score 0. With n = 2 and only index 1 scored 0.8, the result is {0, 0.8}.
std::vector<double> ParseNativeScores(const nlohmann::json& v, size_t n) {
  if (!v.is_object()) return {};
  auto results = v.find("results");
  if (results == v.end() || !results->is_array()) return {};
  std::vector<double> out(n, 0.0);
  // Tells an answer that really scored everything 0 from one without a usable element; the list of
  // zeros alone would look the same.
  bool any = false;
  for (const auto& e : *results) {
    if (!e.is_object()) continue;
    auto index = e.find("index");
    if (index == e.end() || !index->is_number()) continue;
    double raw = index->get<double>();
    if (!std::isfinite(raw)) continue;
    // A fractional index is cut, so 1.9 means 1. The range is checked while the value is still a
    // double, because converting an out-of-range double to size_t is undefined.
    double whole = std::trunc(raw);
    if (whole < 0 || whole >= static_cast<double>(n)) continue;
    std::optional<double> score;
    auto rel = e.find("relevance_score");
    auto alt = e.find("score");
    // relevance_score takes precedence; score is read only when the former is absent or not a
    // number.
    if (rel != e.end() && rel->is_number()) {
      score = rel->get<double>();
    } else if (alt != e.end() && alt->is_number()) {
      score = alt->get<double>();
    }
    if (!score) continue;
    // A later element with the same index overwrites the earlier one.
    out[static_cast<size_t>(whole)] = Clamp01(*score);
    any = true;
  }
  if (!any) return {};
  return out;
}

// Stricter than the rerank parser, because scores here are matched by order alone: one missing or
// non-numeric entry would leave the others in doubt, so the whole answer is dropped.
std::vector<double> ParseChatScores(const nlohmann::json& v, size_t n) {
  if (!v.is_object()) return {};
  auto choices = v.find("choices");
  if (choices == v.end() || !choices->is_array() || choices->empty()) return {};
  const auto& first = (*choices)[0];
  if (!first.is_object()) return {};
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return {};
  std::string content;
  auto c = message->find("content");
  if (c != message->end() && c->is_string()) content = c->get<std::string>();
  std::string_view text = utf8::TrimSpace(content);
  // Models may wrap the object in prose or a code fence, so only the span from the first "{" to
  // the last "}" is parsed. Text without braces goes to the parser whole.
  size_t open = text.find('{');
  if (open != std::string_view::npos) {
    size_t close = text.rfind('}');
    // For text like "}{" the last "}" lies before the first "{", and the unsigned subtraction
    // would wrap around.
    if (close != std::string_view::npos && close >= open) text = text.substr(open, close - open + 1);
  }
  Result<nlohmann::json> parsed = mavrel::json::Parse(text);
  if (!parsed || !parsed->is_object()) return {};
  auto scores = parsed->find("scores");
  if (scores == parsed->end() || !scores->is_array() || scores->size() != n) return {};
  std::vector<double> out;
  for (const auto& s : *scores) {
    if (!s.is_number()) return {};
    out.push_back(Clamp01(s.get<double>()));
  }
  return out;
}

// Returns one entry for each input document, so positions in a service's answer still point at the
// right candidate.
std::vector<std::string> TruncateDocuments(const std::vector<std::string>& documents, int max_bytes) {
  std::vector<std::string> out;
  out.reserve(documents.size());
  for (const auto& d : documents) out.push_back(vectorstore::TruncateString(d, max_bytes));
  return out;
}

std::string NormalizeRerankerAPIBase(std::string_view base) {
  std::string_view s = utf8::TrimSpace(base);
  for (int i = 0; i < 2; ++i) {
    // The length check keeps a lone quote character from being taken as both opening and closing
    // quote.
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
      s = utf8::TrimSpace(s.substr(1, s.size() - 2));
    }
  }
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

bool IsValidRerankerBase(std::string_view base) {
  auto u = boost::urls::parse_uri(base);
  if (!u) return false;
  std::string scheme = Lower(u->scheme());
  return (scheme == "http" || scheme == "https") && !u->encoded_host().empty();
}

// Decides only which endpoint is tried first. A rerank model whose name lacks this word is still
// reached through the second attempt.
bool PreferNativeRerank(std::string_view model) {
  return Lower(utf8::TrimSpace(model)).find("reranker") != std::string::npos;
}

RerankerSettings MemoryRerankerLLM::LiveSettings(const Context& ctx) const {
  RerankerSettings s;
  if (cfg_ == nullptr) return s;
  s.enabled = cfg_->GetBool(ctx, "memory.reranker.enabled", false);
  s.api_base = NormalizeRerankerAPIBase(
      cfg_->GetString(ctx, "memory.reranker.api_base", config::kDefaultOpenAIAPIBase));
  s.api_key = cfg_->GetString(ctx, "memory.reranker.api_key", "");
  s.model = cfg_->GetString(ctx, "memory.reranker.model", "gpt-4o-mini");
  double seconds = cfg_->GetFloat(ctx, "memory.reranker.timeout_seconds", 10);
  double ns = seconds * 1e9;
  // Checked before the cast, since a double outside the int64_t range cannot be converted. Zero,
  // negative, non-finite and huge values all become ten seconds, while 1.5 becomes 1500000000 ns.
  s.timeout = std::isfinite(ns) && ns >= 1 && ns < 9e18
                  ? std::chrono::nanoseconds(static_cast<int64_t>(ns))
                  : std::chrono::nanoseconds(std::chrono::seconds(10));
  return s;
}

Ranking MemoryRerankerLLM::RerankDocuments(const Context& ctx, std::string_view query,
                                           const std::vector<std::string>& docs,
                                           const RerankerSettings& s) const {
  if (docs.empty()) return {};
  if (!s.enabled || !IsValidRerankerBase(s.api_base)) return Positional(docs.size());
  // Rounded up so that a time-out below one millisecond becomes 1 ms and not 0.
  auto limit = std::chrono::ceil<std::chrono::milliseconds>(s.timeout);
  // Both attempts share this client, and the limit applies to each call. With a time-out of ten
  // seconds, two stalled endpoints can hold the caller for about twenty.
  Result<std::unique_ptr<HttpClient>> http =
      HttpClient::New({.total_timeout = limit, .max_body_bytes = kMaxAnswerBytes});
  if (!http) return Positional(docs.size());
  using Attempt = std::vector<double> (*)(HttpClient&, const Context&, std::string_view,
                                          const std::vector<std::string>&, const RerankerSettings&);
  Attempt order[2] = {TryChat, TryNative};
  if (PreferNativeRerank(s.model)) std::swap(order[0], order[1]);
  for (Attempt attempt : order) {
    std::vector<double> scores = attempt(**http, ctx, query, docs, s);
    if (!scores.empty()) return RankScores(scores);
  }
  return Positional(docs.size());
}

std::vector<Rerankable> MemoryRerankerLLM::ApplyRerank(std::string_view query,
                                                       std::vector<Rerankable> candidates) const {
  if (candidates.empty()) return candidates;
  const Context ctx = Context::Background();
  RerankerSettings s = LiveSettings(ctx);
  // Without a key the candidates are just sorted by their own scores. An invalid base or a failing
  // service is different: there the positional scores are still blended in.
  if (!s.enabled || s.api_key.empty()) return IdentityRank(std::move(candidates));
  std::vector<std::string> docs;
  for (const auto& c : candidates) docs.push_back(c.result.content);
  // When the service fails, the incoming order of the candidates matters. Stored scores 0.2 and
  // 0.9, in that order, become 0.75 * 0.2 + 0.25 * 1 = 0.4 and 0.75 * 0.9 + 0.25 * 0.5 = 0.8.
  Ranking r = RerankDocuments(ctx, query, docs, s);
  if (r.positions.empty() || r.scores.empty()) return IdentityRank(std::move(candidates));
  std::map<int, double> score_of;
  for (size_t i = 0; i < r.positions.size() && i < r.scores.size(); ++i) score_of[r.positions[i]] = r.scores[i];
  std::vector<Rerankable> out;
  std::vector<bool> taken(candidates.size(), false);
  for (int pos : r.positions) {
    // Together with the second loop this makes each candidate appear exactly once in the output,
    // whatever positions the ranking holds.
    if (pos < 0 || static_cast<size_t>(pos) >= candidates.size() || taken[static_cast<size_t>(pos)]) continue;
    taken[static_cast<size_t>(pos)] = true;
    Rerankable c = candidates[static_cast<size_t>(pos)];
    // The stored score weighs three times as much as the model's. A candidate at 0.4 judged 0.9
    // gets 0.525 and passes one at 0.5 judged 0.1, which gets 0.4.
    c.result.score = 0.75 * c.result.score + 0.25 * score_of[pos];
    out.push_back(std::move(c));
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (taken[i]) continue;
    Rerankable c = candidates[i];
    // Treated as if the model had scored it 0, which keeps it on the same scale as the blended
    // ones.
    c.result.score = 0.75 * c.result.score;
    out.push_back(std::move(c));
  }
  // A new sort is needed because blending can undo the model's order. Stored 0.5, 0.4, 0.3 with
  // model scores 0.1, 0.9, 0.5 rank 1, 2, 0 for the model but 1, 0, 2 after blending.
  return IdentityRank(std::move(out));
}

}  // namespace mavrel::memory
