#include "tests/fakes/fake_model_server.h"

#include <algorithm>
#include <utility>

#include "src/base/json.h"
#include "src/base/utf8.h"

namespace mavrel::fakes {

namespace {

using json = nlohmann::json;

// The request format, chosen by path alone. It selects the body or event builder and the shape of
// the default error.
enum class Wire { kChat, kResponses, kAnthropic, kEmbeddings, kRerank };

// Matches only the end of the path, so a client may use any base path: "/v1/messages" and
// "/x/messages" both give kAnthropic. Serve turns nullopt into a 404.
std::optional<Wire> WireOf(std::string_view path) {
  if (path.ends_with("/chat/completions")) return Wire::kChat;
  if (path.ends_with("/responses")) return Wire::kResponses;
  if (path.ends_with("/messages")) return Wire::kAnthropic;
  if (path.ends_with("/embeddings")) return Wire::kEmbeddings;
  if (path.ends_with("/rerank")) return Wire::kRerank;
  return std::nullopt;
}

std::string Dump(const json& j) { return mavrel::json::Marshal(j); }

// Splits the text for the stream builders; the whole-body builders read `text` directly. Chunks
// given by the script go out exactly as written. Otherwise the text is cut with a limit of 16
// bytes, so 40 bytes cut at the full limit become 16, 16 and 8. Empty text gives no pieces.
std::vector<std::string> TextPieces(const Script& s) {
  if (!s.text_chunks.empty()) return s.text_chunks;
  std::vector<std::string> out;
  std::string_view rest = s.text;
  while (!rest.empty()) {
    std::string piece = utf8::CutBytes(rest, 16);
    // An empty cut would leave `rest` unchanged and the loop would never end, so one raw byte is
    // taken instead.
    if (piece.empty()) piece = std::string(rest.substr(0, 1));
    rest.remove_prefix(piece.size());
    out.push_back(std::move(piece));
  }
  return out;
}

// The arguments text in two halves (streams send arguments in pieces).
std::pair<std::string, std::string> Halves(const std::string& s) {
  // The second half starts where the first one really ended, so joining them restores the input
  // wherever the cut fell. One byte of input asks for a cut of 0 bytes, which is why callers skip
  // empty parts.
  std::string first = utf8::CutBytes(s, s.size() / 2);
  return {first, s.substr(first.size())};
}

// Turns the script's arguments text into the JSON object that AnthropicBody sends as `input`. Text
// that doesn't parse, or parses to something other than an object, becomes {}.
json ParsedArgs(const std::string& arguments) {
  auto parsed = mavrel::json::Parse(arguments);
  if (parsed && parsed->is_object()) return *parsed;
  return json::object();
}

// The empty line made by the second newline is what ends a server-sent event.
std::string DataLine(const json& j) { return "data: " + Dump(j) + "\n\n"; }
std::string Event(std::string_view type, const json& j) {
  return "event: " + std::string(type) + "\n" + DataLine(j);
}

// Error body for scripts that set a status but no text of their own. Only kAnthropic has its own
// shape; embeddings and rerank share the other one with chat and responses.
std::string DefaultError(Wire wire, int status) {
  if (wire == Wire::kAnthropic) {
    return Dump({{"type", "error"},
                 {"error", {{"type", "api_error"}, {"message", "fake error " + std::to_string(status)}}}});
  }
  return Dump({{"error",
                {{"message", "fake error " + std::to_string(status)}, {"type", "server_error"}}}});
}

// ---- whole answers ----

std::string ChatBody(const Script& s, const std::string& model, uint64_t id) {
  json message = {{"role", "assistant"}, {"content", s.text}};
  if (!s.tool_calls.empty()) {
    json calls = json::array();
    for (const FakeToolCall& c : s.tool_calls) {
      calls.push_back({{"id", c.id},
                       {"type", "function"},
                       {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    }
    message["tool_calls"] = calls;
  }
  // A finish reason in the script always wins, even if it contradicts the tool calls. ChatEvents
  // uses the same rule, so both modes report the same reason.
  std::string finish =
      !s.finish_reason.empty() ? s.finish_reason : (s.tool_calls.empty() ? "stop" : "tool_calls");
  return Dump({{"id", "chatcmpl-fake-" + std::to_string(id)},
               {"object", "chat.completion"},
               {"model", model},
               {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
               {"usage",
                {{"prompt_tokens", s.input_tokens},
                 {"completion_tokens", s.output_tokens},
                 {"total_tokens", s.input_tokens + s.output_tokens}}}});
}

// Text comes first as one message item, then one item per tool call. A script with neither gives
// an empty `output` array. This format has no finish reason field here, so the script's
// finish_reason is sent as `status`.
std::string ResponsesBody(const Script& s, const std::string& model, uint64_t id) {
  json output = json::array();
  if (!s.text.empty()) {
    output.push_back({{"type", "message"},
                      {"role", "assistant"},
                      {"content", json::array({{{"type", "output_text"}, {"text", s.text}}})}});
  }
  for (const FakeToolCall& c : s.tool_calls) {
    output.push_back({{"type", "function_call"},
                      {"id", "fc_" + c.id},
                      {"call_id", c.id},
                      {"name", c.name},
                      {"arguments", c.arguments}});
  }
  std::string status = s.finish_reason.empty() ? "completed" : s.finish_reason;
  return Dump({{"id", "resp_fake_" + std::to_string(id)},
               {"model", model},
               {"status", status},
               {"output", output},
               {"output_text", s.text},
               {"usage",
                {{"input_tokens", s.input_tokens},
                 {"output_tokens", s.output_tokens},
                 {"total_tokens", s.input_tokens + s.output_tokens}}}});
}

std::string AnthropicBody(const Script& s, const std::string& model, uint64_t id) {
  json content = json::array();
  // A script with no text and no tool calls still gets one empty text block, so `content` is never
  // empty. A script with only tool calls gets no text block.
  if (!s.text.empty() || s.tool_calls.empty()) content.push_back({{"type", "text"}, {"text", s.text}});
  for (const FakeToolCall& c : s.tool_calls) {
    content.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", ParsedArgs(c.arguments)}});
  }
  std::string stop =
      !s.finish_reason.empty() ? s.finish_reason : (s.tool_calls.empty() ? "end_turn" : "tool_use");
  return Dump({{"id", "msg_fake_" + std::to_string(id)},
               {"type", "message"},
               {"role", "assistant"},
               {"model", model},
               {"content", content},
               {"stop_reason", stop},
               {"usage", {{"input_tokens", s.input_tokens}, {"output_tokens", s.output_tokens}}}});
}

// Gives one result per requested document, in request order and not sorted by score. Documents
// beyond the scripted scores get a score that falls with position: four documents and no scores
// give 1.0, 0.75, 0.5, 0.25. Extra scores are ignored, and without a `documents` array the results
// are empty.
std::string RerankBody(const Script& s, const json& request) {
  size_t n = 0;
  if (request.is_object() && request.contains("documents") && request["documents"].is_array()) {
    n = request["documents"].size();
  }
  json results = json::array();
  for (size_t i = 0; i < n; ++i) {
    double score = i < s.rerank_scores.size() ? s.rerank_scores[i]
                                              : 1.0 - static_cast<double>(i) / static_cast<double>(n);
    results.push_back({{"index", i}, {"relevance_score", score}});
  }
  return Dump({{"id", "rerank-fake"}, {"results", results}});
}

// ---- streams: one entry per event ----

std::vector<std::string> ChatEvents(const Script& s, const std::string& model, uint64_t id) {
  // Event order is the role, the text pieces, the tool calls, the finish reason, the usage and
  // then the end marker. Every chunk carries the same id, and finish_reason stays null until the
  // text and calls are done.
  std::vector<std::string> out;
  const std::string cid = "chatcmpl-fake-" + std::to_string(id);
  auto chunk = [&](json delta, json finish) {
    json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
    return DataLine({{"id", cid}, {"object", "chat.completion.chunk"}, {"model", model},
                     {"choices", json::array({choice})}});
  };
  out.push_back(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
  for (const std::string& piece : TextPieces(s)) out.push_back(chunk({{"content", piece}}, nullptr));
  for (size_t i = 0; i < s.tool_calls.size(); ++i) {
    const FakeToolCall& c = s.tool_calls[i];
    // Only this first chunk of a call has the id and name. The argument chunks that follow carry
    // just `index`, so a client has to join them by that number.
    out.push_back(chunk({{"tool_calls", json::array({{{"index", i},
                                                      {"id", c.id},
                                                      {"type", "function"},
                                                      {"function", {{"name", c.name}, {"arguments", ""}}}}})}},
                        nullptr));
    auto [a, b] = Halves(c.arguments);
    for (const std::string& part : {a, b}) {
      if (part.empty()) continue;
      out.push_back(chunk({{"tool_calls", json::array({{{"index", i}, {"function", {{"arguments", part}}}}})}},
                          nullptr));
    }
  }
  std::string finish =
      !s.finish_reason.empty() ? s.finish_reason : (s.tool_calls.empty() ? "stop" : "tool_calls");
  out.push_back(chunk(json::object(), finish));
  // Usage travels in its own chunk with an empty `choices` array, so a client that reads
  // choices[0] without checking will fail here. It is sent whether or not the request asked for
  // usage.
  out.push_back(DataLine({{"id", cid},
                          {"object", "chat.completion.chunk"},
                          {"model", model},
                          {"choices", json::array()},
                          {"usage",
                           {{"prompt_tokens", s.input_tokens},
                            {"completion_tokens", s.output_tokens},
                            {"total_tokens", s.input_tokens + s.output_tokens}}}}));
  // The end marker is not JSON, so it can't go through DataLine.
  out.push_back("data: [DONE]\n\n");
  return out;
}

// Builds the stream with the type written twice per event, in the event line and in the JSON. The
// response id appears only in the first and last events; tool call events are tied together by
// call_id.
std::vector<std::string> ResponsesEvents(const Script& s, const std::string& model, uint64_t id) {
  std::vector<std::string> out;
  const std::string rid = "resp_fake_" + std::to_string(id);
  out.push_back(Event("response.created",
                      {{"type", "response.created"}, {"response", {{"id", rid}, {"model", model}}}}));
  for (const std::string& piece : TextPieces(s)) {
    out.push_back(Event("response.output_text.delta",
                        {{"type", "response.output_text.delta"}, {"delta", piece}}));
  }
  for (const FakeToolCall& c : s.tool_calls) {
    out.push_back(Event("response.output_item.added",
                        {{"type", "response.output_item.added"},
                         {"item", {{"type", "function_call"}, {"call_id", c.id}, {"name", c.name}, {"arguments", ""}}}}));
    auto [a, b] = Halves(c.arguments);
    for (const std::string& part : {a, b}) {
      if (part.empty()) continue;
      out.push_back(Event("response.function_call_arguments.delta",
                          {{"type", "response.function_call_arguments.delta"},
                           {"call_id", c.id},
                           {"delta", part}}));
    }
    // Repeats the full arguments, so it must equal the deltas joined. With empty arguments no
    // delta is sent and this event is the only one after the item was added.
    out.push_back(Event("response.function_call_arguments.done",
                        {{"type", "response.function_call_arguments.done"},
                         {"call_id", c.id},
                         {"name", c.name},
                         {"arguments", c.arguments}}));
  }
  out.push_back(Event("response.completed",
                      {{"type", "response.completed"},
                       {"response",
                        {{"id", rid},
                         {"model", model},
                         {"status", s.finish_reason.empty() ? "completed" : s.finish_reason},
                         {"usage",
                          {{"input_tokens", s.input_tokens},
                           {"output_tokens", s.output_tokens},
                           {"total_tokens", s.input_tokens + s.output_tokens}}}}}}));
  return out;
}

std::vector<std::string> AnthropicEvents(const Script& s, const std::string& model, uint64_t id) {
  std::vector<std::string> out;
  // The opening usage reports 1 output token; the scripted count arrives later in message_delta.
  out.push_back(Event("message_start",
                      {{"type", "message_start"},
                       {"message",
                        {{"id", "msg_fake_" + std::to_string(id)},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", model},
                         {"content", json::array()},
                         {"usage", {{"input_tokens", s.input_tokens}, {"output_tokens", 1}}}}}}));
  // Text and tool blocks share this one counter. Text with two calls uses 0, 1 and 2, while calls
  // without text start at 0.
  int index = 0;
  std::vector<std::string> pieces = TextPieces(s);
  // Same rule as in AnthropicBody: an empty script still opens and closes one text block, only
  // without a delta between.
  if (!pieces.empty() || s.tool_calls.empty()) {
    out.push_back(Event("content_block_start",
                        {{"type", "content_block_start"},
                         {"index", index},
                         {"content_block", {{"type", "text"}, {"text", ""}}}}));
    for (const std::string& piece : pieces) {
      out.push_back(Event("content_block_delta",
                          {{"type", "content_block_delta"},
                           {"index", index},
                           {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
    }
    out.push_back(Event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  for (const FakeToolCall& c : s.tool_calls) {
    out.push_back(Event("content_block_start",
                        {{"type", "content_block_start"},
                         {"index", index},
                         {"content_block", {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", json::object()}}}}));
    // The raw arguments text is streamed without ParsedArgs, so a script can send malformed JSON
    // here that the whole-body answer would replace with {}.
    auto [a, b] = Halves(c.arguments);
    for (const std::string& part : {a, b}) {
      if (part.empty()) continue;
      out.push_back(Event("content_block_delta",
                          {{"type", "content_block_delta"},
                           {"index", index},
                           {"delta", {{"type", "input_json_delta"}, {"partial_json", part}}}}));
    }
    out.push_back(Event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  std::string stop =
      !s.finish_reason.empty() ? s.finish_reason : (s.tool_calls.empty() ? "end_turn" : "tool_use");
  out.push_back(Event("message_delta",
                      {{"type", "message_delta"},
                       {"delta", {{"stop_reason", stop}}},
                       {"usage", {{"output_tokens", s.output_tokens}}}}));
  out.push_back(Event("message_stop", {{"type", "message_stop"}}));
  return out;
}

}  // namespace

Result<std::unique_ptr<FakeModelServer>> FakeModelServer::Start(Options options) {
  std::unique_ptr<FakeModelServer> f(new FakeModelServer());
  f->router_ = std::make_unique<HttpRouter>();
  // The route handler keeps this raw pointer. It stays valid when `f` is returned because only the
  // unique_ptr moves, not the object it owns.
  FakeModelServer* self = f.get();
  // A single catch-all route leaves the choice of path and method to Serve, so requests for
  // unknown paths are recorded too.
  f->router_->Handle("", "/{path...}",
                     [self](ServerRequest& req, ServerResponse& resp) { self->Serve(req, resp); });
  HttpServerOptions so;
  so.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so the real number can be read only after the server
  // has started.
  so.port = 0;
  so.threads = options.threads;
  so.max_body_bytes = options.max_body_bytes;
  MAVREL_ASSIGN_OR_RETURN(f->server_, HttpServer::New(so, f->router_->Handler()));
  MAVREL_RETURN_IF_ERROR(f->server_->Start());
  // Kept as a copy so that port() and BaseURL() still answer after Stop has dropped server_.
  f->port_ = f->server_->port();
  return f;
}

FakeModelServer::~FakeModelServer() { Stop(); }

// Sets stopping_ and wakes the sleepers before stopping the server, so that stalled handlers give
// up instead of holding it back. A second call, such as the one from the destructor, finds server_
// empty and does nothing more.
void FakeModelServer::Stop() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Uses a separate mutex because running handlers need mu_ to finish; holding mu_ across the
  // server's stop would block them.
  std::lock_guard l(stop_mu_);
  if (server_) {
    server_->Stop(std::chrono::seconds(2));
    // Dropping the server also closes its listening socket, so the port refuses connections.
    server_.reset();
  }
}

std::string FakeModelServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
int FakeModelServer::port() const { return port_; }

void FakeModelServer::SetEmbedding(std::string text, std::vector<float> vector) {
  std::lock_guard l(mu_);
  embeddings_[std::move(text)] = std::move(vector);
}

void FakeModelServer::SetEmbeddingDimensions(int dimensions) {
  std::lock_guard l(mu_);
  embedding_dimensions_ = dimensions;
}

// Derives a vector from the text alone, so equal texts get equal vectors in every run. The
// dimension count doesn't enter the hash, so a shorter vector is a prefix of a longer one. A
// negative count gives an empty vector.
std::vector<float> FakeModelServer::HashVector(std::string_view text, int dimensions) {
  std::vector<float> out(static_cast<size_t>(std::max(dimensions, 0)));
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  for (size_t i = 0; i < out.size(); ++i) {
    // Each step scrambles the state left by the previous one. The top 53 bits, which a double
    // holds exactly, are then divided by 2^52 to give [0, 2) and shifted down by 1.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    // In [-1, 1), never exactly 0.
    out[i] = static_cast<float>(static_cast<double>(h >> 11) / 4503599627370496.0 - 1.0);
    if (out[i] == 0) out[i] = 0.5f;
  }
  return out;
}

std::string FakeModelServer::EmbeddingsBody(const json& request) {
  json data = json::array();
  std::lock_guard l(mu_);
  int dims = embedding_dimensions_;
  // An integer `dimensions` in the request overrides the configured default for this request only.
  if (request.is_object() && request.contains("dimensions") && request["dimensions"].is_number_integer()) {
    dims = request["dimensions"].get<int>();
  }
  std::vector<std::string> inputs;
  if (request.is_object() && request.contains("input")) {
    const json& in = request["input"];
    if (in.is_string()) inputs.push_back(in.get<std::string>());
    if (in.is_array()) {
      // Items that aren't strings are looked up and hashed by their JSON text: [1,2] is two
      // inputs, "1" and "2", while [[1,2]] is the single input "[1,2]".
      for (const json& t : in) inputs.push_back(t.is_string() ? t.get<std::string>() : t.dump());
    }
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto it = embeddings_.find(inputs[i]);
    // A registered vector is returned at its own length; the dimension setting affects only hashed
    // ones.
    std::vector<float> v = it != embeddings_.end() ? it->second : HashVector(inputs[i], dims);
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", v}});
  }
  return Dump({{"object", "list"}, {"data", data}, {"model", request.value("model", "")}});
}

void FakeModelServer::Enqueue(Script script) {
  std::lock_guard l(mu_);
  queue_.push_back(std::move(script));
}

// Adds a script that is used once, for the first request its predicate accepts, ahead of the plain
// queue. The predicate runs while mu_ is held, so it must not call back into this server.
void FakeModelServer::EnqueueWhen(std::function<bool(const RecordedRequest&)> matches,
                                  Script script) {
  std::lock_guard l(mu_);
  rules_.push_back({std::move(matches), std::move(script)});
}

void FakeModelServer::SetDefault(Script script) {
  std::lock_guard l(mu_);
  default_script_ = std::move(script);
}

// Adds a lasting default that is never used up. It is consulted only when the queue is empty, and
// the newest match wins, so a test can override an earlier default. Its predicate also runs under
// mu_.
void FakeModelServer::SetDefaultWhen(std::function<bool(const RecordedRequest&)> matches,
                                     Script script) {
  std::lock_guard l(mu_);
  defaults_.push_back(Rule{std::move(matches), std::move(script)});
}

// Clears pending scripts and recorded requests only. Defaults, embeddings and model lists stay,
// and next_id_ keeps counting, so answer ids don't repeat after a reset.
void FakeModelServer::Reset() {
  std::lock_guard l(mu_);
  queue_.clear();
  rules_.clear();
  requests_.clear();
}

std::vector<RecordedRequest> FakeModelServer::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

size_t FakeModelServer::RequestCount() const {
  std::lock_guard l(mu_);
  return requests_.size();
}

// Needs at least one recorded request, since back() on an empty vector is undefined. Waiting with
// WaitForRequests(1, ...) first ensures that.
RecordedRequest FakeModelServer::LastRequest() const {
  std::lock_guard l(mu_);
  return requests_.back();
}

// Returns false on timeout. Requests are counted on arrival, before their answer is sent, so true
// doesn't mean that a client has its response. Model list requests and 404s count as well.
bool FakeModelServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

// Picks in a fixed order: the oldest matching rule, the front of the queue, the newest matching
// default, then the general default. The first two are used up and the defaults are copied.
Script FakeModelServer::NextScript(const RecordedRequest& request) {
  std::lock_guard l(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!it->matches(request)) continue;
    // Moved out before the erase, which destroys the rule and invalidates the iterator.
    Script s = std::move(it->script);
    rules_.erase(it);
    return s;
  }
  if (queue_.empty()) {
    for (auto it = defaults_.rbegin(); it != defaults_.rend(); ++it) {
      if (it->matches(request)) return it->script;
    }
    return default_script_;
  }
  Script s = std::move(queue_.front());
  queue_.pop_front();
  return s;
}

// Returns true only if the whole time has passed, and false on Stop or when the request context is
// done. The wait releases mu_, so other requests go on meanwhile. New requests also notify cv_, so
// the loop checks the clock again after each wake-up.
bool FakeModelServer::Sleep(const Context& ctx, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock l(mu_);
  while (!stopping_ && !ctx.Done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    // Short slices: the request context has no hook into this condition variable.
    cv_.wait_for(l, std::min<std::chrono::steady_clock::duration>(until - now,
                                                                   std::chrono::milliseconds(20)));
  }
  return false;
}

void FakeModelServer::EnqueueModelList(ModelList list) {
  std::lock_guard l(mu_);
  model_lists_.push_back(std::move(list));
}

void FakeModelServer::ServeModelList(ServerRequest& req, ServerResponse& resp) {
  std::optional<ModelList> list;
  {
    std::lock_guard l(mu_);
    // Each request takes the next list, and the last one taken repeats: with A and B queued, the
    // answers are A, B, B and so on. If none was ever queued, the answer is a 404.
    if (!model_lists_.empty()) {
      last_model_list_ = std::move(model_lists_.front());
      model_lists_.pop_front();
    }
    list = last_model_list_;
  }
  resp.headers.Set("Content-Type", "application/json");
  if (!list) {
    resp.status = 404;
    resp.body = Dump({{"error", {{"message", "unknown path " + req.path}}}});
    return;
  }
  // Checked before the scripted status, so a request without these headers gets 401 even if the
  // list asks for another status. The list has already been taken from the queue by then.
  if (list->shape == ModelListShape::kAnthropic &&
      (!req.headers.Has("x-api-key") || !req.headers.Has("anthropic-version"))) {
    resp.status = 401;
    resp.body = DefaultError(Wire::kAnthropic, 401);
    return;
  }
  resp.status = list->status;
  if (list->raw_body) {
    resp.body = *list->raw_body;
    return;
  }
  if (list->status != 200) {
    resp.body = list->error_body.empty() ? DefaultError(Wire::kChat, list->status)
                                         : list->error_body;
    return;
  }
  json entries = json::array();
  for (const std::string& id : list->ids) {
    switch (list->shape) {
      case ModelListShape::kOpenAI:
        entries.push_back({{"id", id}, {"object", "model"}, {"created", 1700000000},
                           {"owned_by", "fake"}});
        break;
      case ModelListShape::kAnthropic:
        entries.push_back({{"type", "model"}, {"id", id}, {"display_name", id},
                           {"created_at", "2025-01-01T00:00:00Z"}});
        break;
      case ModelListShape::kOllama:
        entries.push_back({{"name", id}, {"model", id}, {"size", 1024}});
        break;
    }
  }
  json body;
  switch (list->shape) {
    case ModelListShape::kOpenAI:
      body = {{"object", "list"}, {"data", entries}};
      break;
    case ModelListShape::kAnthropic:
      // An empty list has no first or last entry, so both ids are sent as null.
      body = {{"data", entries},
              {"has_more", false},
              {"first_id", list->ids.empty() ? json(nullptr) : json(list->ids.front())},
              {"last_id", list->ids.empty() ? json(nullptr) : json(list->ids.back())}};
      break;
    case ModelListShape::kOllama:
      body = {{"models", entries}};
      break;
  }
  resp.body = Dump(body);
}

void FakeModelServer::Serve(ServerRequest& req, ServerResponse& resp) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.headers = req.headers;
  rec.body = req.body;
  auto parsed = mavrel::json::Parse(req.body);
  // A body that doesn't parse is recorded as JSON null, which is why later reads check is_object()
  // first.
  rec.json = parsed ? *parsed : json();
  const json body_json = rec.json;
  uint64_t id = 0;
  {
    // Recording comes before any answer, so stalled and rejected requests show up too. Taking the
    // id under the same lock makes ids follow the recorded order, starting at 1.
    std::lock_guard l(mu_);
    requests_.push_back(rec);
    id = ++next_id_;
  }
  cv_.notify_all();

  // Model lists have their own queue, so these requests use up no script. Neither do the 404s
  // below, since NextScript runs after them.
  if (req.method == "GET" && req.path.ends_with("/models")) {
    ServeModelList(req, resp);
    return;
  }
  std::optional<Wire> wire = WireOf(req.path);
  if (!wire || req.method != "POST") {
    WriteJSON(resp, 404, {{"error", {{"message", "unknown path " + req.path}}}});
    return;
  }
  const Script s = NextScript(rec);
  const Context& ctx = req.context;
  // The result of Sleep doesn't matter here: whether the time ran out, the client left or the
  // server is stopping, the connection is aborted.
  auto stall = [&] {
    Sleep(ctx, s.max_stall);
    resp.Abort();
  };
  // A stall after the headers, trickling when the script says so.
  auto stall_streaming = [&] {
    // An interval of zero or less would make Sleep return at once and flood the client, so it
    // falls back to a silent stall.
    if (s.trickle.empty() || s.trickle_every.count() <= 0) return stall();
    const auto until = std::chrono::steady_clock::now() + s.max_stall;
    // The deadline is checked before each sleep, so the last write can land after it: with a
    // max_stall of 1000 ms and an interval of 300 ms, writes come at about 300, 600, 900 and 1200
    // ms.
    while (std::chrono::steady_clock::now() < until && Sleep(ctx, s.trickle_every)) {
      if (!resp.Write(s.trickle)) return;
    }
    resp.Abort();
  };
  if (s.stall_before_headers) {
    stall();
    return;
  }
  // Latency is capped by max_stall: 5 s of latency with a max_stall of 2 s waits 2 s and then
  // answers normally.
  if (s.latency.count() > 0 && !Sleep(ctx, std::min(s.latency, s.max_stall))) {
    resp.Abort();
    return;
  }

  std::string model = s.model;
  // Without a model in the script, the requested one is echoed. contains() must come before
  // operator[], because reading a missing key from a const json is not allowed.
  if (model.empty() && body_json.is_object() && body_json.contains("model") &&
      body_json["model"].is_string()) {
    model = body_json["model"].get<std::string>();
  }
  const bool stream = body_json.is_object() && body_json.value("stream", false) == true &&
                      *wire != Wire::kEmbeddings && *wire != Wire::kRerank;

  // Whole answers (and every error answer) are one body.
  if (s.status != 200 || !stream) {
    std::string body;
    // A raw body wins over the status, so it can also replace an error body. A streaming request
    // whose script has a status other than 200 ends up here as well and gets plain JSON.
    if (s.raw_body) {
      body = *s.raw_body;
    } else if (s.status != 200) {
      body = s.error_body.empty() ? DefaultError(*wire, s.status) : s.error_body;
    } else if (*wire == Wire::kChat) {
      body = ChatBody(s, model, id);
    } else if (*wire == Wire::kResponses) {
      body = ResponsesBody(s, model, id);
    } else if (*wire == Wire::kEmbeddings) {
      body = EmbeddingsBody(body_json);
    } else if (*wire == Wire::kRerank) {
      body = RerankBody(s, body_json);
    } else {
      body = AnthropicBody(s, model, id);
    }
    resp.status = s.status;
    resp.headers.Set("Content-Type", "application/json");
    // Script headers are applied after the default, so a test can supply its own Content-Type.
    for (const auto& [name, value] : s.headers.fields()) resp.headers.Set(name, value);
    // If both are set, the stall takes precedence over the close.
    std::optional<int> cut = s.stall_after_lines ? s.stall_after_lines : s.close_after_lines;
    if (!cut) {
      resp.body = std::move(body);
      return;
    }
    if (!resp.StartStream()) return;
    // A whole body has no lines to count, so 0 sends only the headers and any value from 1 up
    // sends about half the body before the stall or abort.
    if (*cut >= 1) {
      std::string first = utf8::CutBytes(body, body.size() / 2);
      if (!resp.Write(first)) return;
    }
    if (s.stall_after_lines) {
      stall_streaming();
    } else {
      resp.Abort();
    }
    return;
  }

  std::vector<std::string> lines;
  if (s.raw_lines) {
    // Only one newline is added, so a raw script needs an empty entry to end an event. The line
    // counts and delays below then apply to single lines instead of whole events.
    for (const std::string& l : *s.raw_lines) lines.push_back(l + "\n");
  } else if (*wire == Wire::kChat) {
    lines = ChatEvents(s, model, id);
  } else if (*wire == Wire::kResponses) {
    lines = ResponsesEvents(s, model, id);
  } else {
    lines = AnthropicEvents(s, model, id);
  }
  resp.status = 200;
  resp.headers.Set("Content-Type", "text/event-stream");
  resp.headers.Set("Cache-Control", "no-cache");
  for (const auto& [name, value] : s.headers.fields()) resp.headers.Set(name, value);
  if (!resp.StartStream()) return;
  // Runs one step past the last entry so that a stall or close can also happen after everything
  // was sent: with 3 entries, a value of 3 sends all three first. A larger value never matches and
  // the stream ends normally.
  for (size_t i = 0; i <= lines.size(); ++i) {
    if (s.stall_after_lines && static_cast<size_t>(*s.stall_after_lines) == i) {
      stall_streaming();
      return;
    }
    if (s.close_after_lines && static_cast<size_t>(*s.close_after_lines) == i) {
      resp.Abort();
      return;
    }
    // Has to stay after the stall and close checks and before lines[i], which doesn't exist at
    // this index.
    if (i == lines.size()) break;
    // The delay falls between entries and not before the first, so 3 entries take 2 pauses.
    if (i > 0 && s.line_delay.count() > 0 && !Sleep(ctx, s.line_delay)) {
      resp.Abort();
      return;
    }
    if (!resp.Write(lines[i])) return;
  }
}

}  // namespace mavrel::fakes
