/*
 * Carries the HTTP side that the model adapters share: it turns an adapter's payload into a POST
 * and the reply into one response or a queue of chunks. Complete collects the body and hands it to
 * the adapter's ParseResponse. Stream starts a reader task, waits for the response head, and
 * returns the queue while the task cuts the body into lines and feeds their JSON to the adapter's
 * StreamParser. One RequestTimeoutController per request is told of each stage and supplies the
 * context and timing. Errors pass through its NormalizeError when the transfer fails, and have the
 * API key removed before callers see them.
 */
#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/llm/errors.h"
#include "src/llm/provider/frame_internal.h"
#include "src/llm/provider/provider.h"
#include "src/llm/provider/timeout_controller.h"
#include "src/llm/text_util.h"

namespace mavrel::llm::provider::internal {

namespace {

// Returned by a line handler to end the transfer after the stream's last chunk.
const Error kStreamFinished("stream finished");

// Collects a whole body under the controller, the first bytes counting as the first response.
class BodyCollector {
 public:
  // The controller is borrowed and must outlive the collector.
  explicit BodyCollector(RequestTimeoutController* ctl) : ctl_(ctl) {}
  Status Append(std::string_view chunk) {
    // An empty chunk is no sign of life and must not count as the first response.
    if (chunk.empty()) return OK();
    ctl_->MarkFirstResponse();
    ctl_->MarkReadActivity(static_cast<int64_t>(chunk.size()));
    // Checked before the append, so body_ never grows past kMaxBodyBytes. The failure is returned
    // through the on_chunk hook.
    if (body_.size() + chunk.size() > kMaxBodyBytes) return Fail(AnswerTooLarge());
    body_.append(chunk);
    return OK();
  }
  // Returned as a mutable reference so that CompleteOnce can move the body out instead of copying
  // it.
  std::string& body() { return body_; }

 private:
  RequestTimeoutController* ctl_;
  std::string body_;
};

// Hands the caller of Stream the outcome of the response head: a queue to read, or an error.
class StreamStart {
 public:
  // Only the first decision counts. The reader's closing guard can therefore decide once more at
  // its end without turning a started stream into an error.
  void Decide(std::optional<Error> err) {
    std::lock_guard l(mu_);
    if (decided_) return;
    decided_ = true;
    error_ = std::move(err);
    cv_.notify_all();
  }
  // Waits without a time limit of its own, so each path of the reader task has to reach Decide;
  // the guard in Stream sees to that. An empty result means the stream has started.
  std::optional<Error> Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return decided_; });
    return error_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool decided_ = false;           // GUARDED_BY(mu_)
  std::optional<Error> error_;     // GUARDED_BY(mu_)
};

// Walks the value depth first and keeps the first problem found. JSON has no notation for NaN or
// infinity, so these are refused before anything is written.
void CheckEncodableAt(const nlohmann::json& v, std::optional<Error>* err) {
  if (*err) return;
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) *err = Error("json: unsupported value: NaN");
    if (std::isinf(d)) *err = Error(d > 0 ? "json: unsupported value: +Inf"
                                          : "json: unsupported value: -Inf");
    return;
  }
  if (v.is_structured()) {
    for (const auto& item : v) CheckEncodableAt(item, err);
  }
}

}  // namespace

// Returns nothing for a line that is not a data line, and an empty view for a bare "data:", so
// callers can tell the two apart. Both "data:x" and "data: x" give "x".
std::optional<std::string_view> StripSSEData(std::string_view line) {
  if (line.size() < 5 || !line.starts_with("data:")) return std::nullopt;
  return TrimSpace(line.substr(5));
}

// Each part gives one line: its text, else its image URL, else its file URL. A part with none of
// them adds no line, so "a", an empty part and the URL "u" give "a\nu". Content that is neither
// text nor parts gives "".
std::string ContentToText(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  const auto* parts = std::get_if<std::vector<ContentPart>>(&content);
  if (parts == nullptr) return "";
  std::string out;
  // A flag instead of a test for empty out, because a part with an empty URL gives an empty piece
  // that still counts as a line.
  bool first = true;
  for (const ContentPart& p : *parts) {
    std::string piece;
    if (!p.text.empty()) {
      piece = p.text;
    } else if (p.image_url) {
      piece = p.image_url->url;
    } else if (p.file_url) {
      piece = p.file_url->url;
    } else {
      continue;
    }
    if (!first) out += "\n";
    out += piece;
    first = false;
  }
  return out;
}

std::string GenericText(const MessageContent& content) {
  if (std::holds_alternative<std::monostate>(content)) return "";
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  if (std::holds_alternative<std::vector<ContentPart>>(content)) return ContentToText(content);
  const auto& j = std::get<nlohmann::json>(content);
  // A JSON string is returned without its quotes; other values except null are written out as
  // JSON.
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return "";
  return mavrel::json::Marshal(j);
}

std::string QuoteBody(std::string_view body) { return TruncateBytes(body, kBodyQuoteBytes); }

// The order of the tests matters: 429, 401, 403, 400 and 422 are picked out before the range test.
// What is left below 500, such as 404 or an unfollowed 307, is kCodeHTTP, and 500 upward, such as
// 529, is kCodeServer. Only 429 and the server errors are marked retryable.
Error LLMErr(int status, std::string_view body) {
  std::string message = QuoteBody(body);
  if (status == 429) return MakeLLMError(kCodeRateLimit, std::move(message), true, status);
  if (status == 401 || status == 403) {
    return MakeLLMError(kCodeAuth, std::move(message), false, status);
  }
  if (status == 400 || status == 422) {
    return MakeLLMError(kCodeBadRequest, std::move(message), false, status);
  }
  if (status < 500) return MakeLLMError(kCodeHTTP, std::move(message), false, status);
  return MakeLLMError(kCodeServer, std::move(message), true, status);
}

StreamChunk StreamFailure(const std::optional<Error>& err) {
  // A missing error still gives a chunk with a message, so a failed stream cannot look like a
  // normal end.
  Error e = err.value_or(Error("LLM stream failed"));
  StreamChunk c;
  c.done = true;
  c.error = e.message();
  c.err = e;
  return c;
}

StreamChunk StopChunk(std::optional<TokenUsage> usage) {
  StreamChunk c;
  c.done = true;
  c.finish_reason = "stop";
  c.usage = usage;
  return c;
}

std::string TrimTrailingSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string AdapterBase(std::string_view api_base, std::string_view default_base) {
  return TrimTrailingSlashes(api_base.empty() ? default_base : api_base);
}

HttpHeaders BearerJSONHeaders(const std::string& api_key) {
  HttpHeaders h;
  h.Set("Content-Type", "application/json");
  // Without a key the header is left out altogether, not sent as a bare "Bearer ".
  if (!api_key.empty()) h.Set("Authorization", "Bearer " + api_key);
  return h;
}

// Overwrites keys already in the payload, so it has to run after the fields it may replace are
// set. An empty skip function lets each key through, and extra that is not an object is ignored.
void SetExtra(const nlohmann::json& extra, nlohmann::json* payload,
              const std::function<bool(std::string_view key)>& skip) {
  if (!extra.is_object()) return;
  for (const auto& [key, value] : extra.items()) {
    if (skip && skip(key)) continue;
    (*payload)[key] = value;
  }
}

// An empty text still gets its separator: "part one" and "" give "part one\n".
std::string JoinLines(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "\n";
    out += texts[i];
  }
  return out;
}

Status CheckEncodable(const nlohmann::json& v) {
  std::optional<Error> err;
  CheckEncodableAt(v, &err);
  if (err) return Fail(*err);
  return OK();
}

// The raw text wins and is passed on unchanged, even if it is not valid JSON. Parsed arguments
// that hold NaN or infinity give "".
std::string CallArguments(const ToolCall& call) {
  if (!call.args_raw.empty()) return call.args_raw;
  if (!CheckEncodable(call.args)) return "";
  return mavrel::json::Marshal(call.args);
}

nlohmann::json ToolSchema(const ToolDefinition& tool) {
  // A schema that is JSON null is treated like a missing one, so a tool is never described by
  // null.
  if (tool.parameters && !tool.parameters->is_null()) return *tool.parameters;
  return {{"type", "object"}, {"properties", nlohmann::json::object()}};
}

// The ordered type keeps the keys as they came and HTML characters stay unescaped, so
// {"z":1,"a":"<b>"} comes out unchanged.
std::string RawJSON(const nlohmann::ordered_json& v) {
  mavrel::json::MarshalOptions opts;
  opts.escape_html = false;
  return mavrel::json::Marshal(v, opts);
}

// ---- Fields ----

Fields::Fields(const nlohmann::ordered_json* v, bool* ok) : v_(v), ok_(ok) {
  // The flag is only ever cleared here and in the readers below, so the caller sets it to true
  // first, may share it among several Fields, and checks it once at the end. A null pointer or
  // JSON null reads as an object without members.
  if (v_ != nullptr && !v_->is_object() && !v_->is_null()) *ok_ = false;
}

// Treats a null member as absent, so the typed readers return their empty value for it without
// clearing the flag. The pointer refers into the parsed document and is valid only as long as that
// is.
const nlohmann::ordered_json* Fields::Member(std::string_view key) const {
  if (v_ == nullptr || !v_->is_object()) return nullptr;
  auto it = v_->find(key);
  if (it == v_->end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Fields::Str(std::string_view key) const {
  const auto* m = Member(key);
  if (m == nullptr) return "";
  if (!m->is_string()) {
    *ok_ = false;
    return "";
  }
  return m->get<std::string>();
}

int64_t Fields::Int(std::string_view key) const {
  const auto* m = Member(key);
  if (m == nullptr) return 0;
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_unsigned()) return static_cast<int64_t>(m->get<uint64_t>());
  if (m->is_number_float()) {
    double d = m->get<double>();
    // Accepts a float that holds a whole number, so 3.0 gives 3 while 3.5 clears the flag. The
    // bound lies just under 2^63, about 9.22e18, which keeps the cast within range.
    if (std::trunc(d) == d && std::abs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  *ok_ = false;
  return 0;
}

const nlohmann::ordered_json* Fields::Obj(std::string_view key) const {
  const auto* m = Member(key);
  if (m != nullptr && !m->is_object()) {
    *ok_ = false;
    return nullptr;
  }
  return m;
}

const nlohmann::ordered_json* Fields::Arr(std::string_view key) const {
  const auto* m = Member(key);
  if (m != nullptr && !m->is_array()) {
    *ok_ = false;
    return nullptr;
  }
  return m;
}

// Unlike Member, it returns a pointer to an explicit null, so a caller can tell null from absent.
// It never clears the flag.
const nlohmann::ordered_json* Fields::Any(std::string_view key) const {
  if (v_ == nullptr || !v_->is_object()) return nullptr;
  auto it = v_->find(key);
  return it == v_->end() ? nullptr : &*it;
}

Error DecodeError(std::string_view what, std::string_view cause, std::string_view body) {
  return Error(fmt::format("decode {}: {} (body: {})", what, cause, QuoteBody(body)));
}

Error FieldDecodeError(std::string_view what, std::string_view body) {
  return DecodeError(what, "json: cannot unmarshal answer field", body);
}

Result<nlohmann::ordered_json> DecodeBody(std::string_view what, std::string_view body) {
  auto parsed = mavrel::json::ParseOrdered(body);
  if (!parsed) {
    // The parse error is wrapped as well as quoted, so callers can still find the cause.
    return Fail(Error::Wrapped(
        fmt::format("decode {}: {} (body: {})", what, parsed.error().message(), QuoteBody(body)),
        parsed.error()));
  }
  // A bare null passes, and Fields then reads it as an answer with no members. Arrays, strings and
  // numbers are refused here.
  if (!parsed->is_object() && !parsed->is_null()) {
    return Fail(DecodeError(what, "json: cannot unmarshal non-object answer", body));
  }
  return parsed;
}

// ---- SseLineReader ----

Status SseLineReader::Emit(std::string_view line,
                           const std::function<Status(std::string_view)>& on_line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Blank lines, which separate events in the stream, never reach the handler. Each data line is
  // thus handled as an event of its own.
  if (line.empty()) return OK();
  return on_line(line);
}

Status SseLineReader::Feed(std::string_view chunk,
                           const std::function<Status(std::string_view)>& on_line) {
  // Chunks may break anywhere, even inside a line, so bytes are kept here until their newline
  // arrives.
  pending_.append(chunk);
  size_t start = 0;
  Status st = OK();
  for (;;) {
    // Bytes searched by earlier calls are skipped. After "data: a" and then "bc\n" the second
    // search starts at offset 7 and yields "data: abc". Without this, a long line arriving in
    // small chunks would be searched from its start each time.
    size_t nl = pending_.find('\n', std::max(start, scanned_));
    if (nl == std::string::npos) break;
    if (nl - start > max_line_) {
      st = Fail(Error(fmt::format("sse line too long (limit {} bytes)", max_line_)));
      break;
    }
    st = Emit(std::string_view(pending_).substr(start, nl - start), on_line);
    // Moved on before the status is tested, so a line whose handler failed counts as consumed and
    // is not delivered again.
    start = nl + 1;
    if (!st) break;
  }
  // Erased once after the loop, as the views given to the handler point into pending_ and an erase
  // for each line would shift the rest each time.
  pending_.erase(0, start);
  // After a failure the remaining bytes may hold newlines not yet searched for, so the next search
  // must start from the beginning.
  scanned_ = st ? pending_.size() : 0;
  if (!st) return st;
  // A line that has no end yet is held to the limit too; otherwise a body without newlines would
  // grow pending_ without bound.
  if (pending_.size() > max_line_) {
    return Fail(Error(fmt::format("sse line too long (limit {} bytes)", max_line_)));
  }
  return OK();
}

// Delivers a last line that came without a newline. The buffer is emptied before the handler runs,
// so a second call delivers nothing.
Status SseLineReader::Finish(const std::function<Status(std::string_view)>& on_line) {
  std::string last;
  last.swap(pending_);
  scanned_ = 0;
  return Emit(last, on_line);
}

// ---- StreamSink ----

bool StreamSink::Send(StreamChunk chunk) {
  // Only the closing chunk carries timing, taken at the moment it is sent.
  if (chunk.done && timing_ != nullptr) chunk.timing = timing_->Diagnostics(limit_);
  return queue_->Push(*ctx_, std::move(chunk));
}

// A deadline on the context takes precedence over the configured total. One that has already
// passed gives 0, not a negative time.
std::chrono::nanoseconds WholeRequestLimit(const Context& ctx, const LLMTimeoutConfig& timeouts) {
  if (std::optional<Context::TimePoint> end = ctx.Deadline()) {
    return std::max(std::chrono::nanoseconds(0),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        *end - std::chrono::steady_clock::now()));
  }
  return timeouts.TotalTimeout();
}

Error StreamSink::ContextCause() const { return ctx_->Cause().value_or(kCanceled); }

// Adds up over the whole stream, so many small pieces meet the same cap as one whole body. The
// line reader alone limits only single lines.
Status StreamSink::Charge(size_t bytes) {
  gathered_ += bytes;
  if (gathered_ > kMaxBodyBytes) return Fail(AnswerTooLarge());
  return OK();
}

// ---- HttpAdapter ----

Result<std::unique_ptr<HttpClient>> NewAdapterHttpClient() {
  HttpClientOptions opts;
  opts.proxy = "";
  // Redirects are followed within the base's origin only (the client's rule), so a base can
  // move its path but cannot send a request, or its key, anywhere else.
  opts.max_body_bytes = 0;  // whole bodies are capped by the adapter; streams by line
  opts.max_idle_connections = 20;
  opts.max_idle_per_host = 10;
  opts.idle_connection_timeout = std::chrono::seconds(90);
  return HttpClient::New(std::move(opts));
}

HttpAdapter::HttpAdapter(std::string api_base, std::string api_key,
                         std::unique_ptr<HttpClient> http)
    : api_base_(std::move(api_base)), api_key_(std::move(api_key)), http_(std::move(http)) {}

// Reader tasks use http_ through a plain pointer, so they are stopped before the members are
// destroyed.
HttpAdapter::~HttpAdapter() { tasks_.Stop(); }

// Closes idle connections only and leaves tasks_ alone; the destructor stops those.
Status HttpAdapter::Close() {
  http_->CloseIdleConnections();
  return OK();
}

// Used by Complete alone. RunStream calls LLMErr itself, so an adapter's finer reading of an error
// body does not reach streams.
Error HttpAdapter::CompleteStatusError(int status, std::string_view body) const {
  return LLMErr(status, body);
}

Result<HttpRequest> HttpAdapter::NewRequest(const CompleteRequest& req, bool stream) const {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json payload, BuildPayload(req, stream));
  // Checked on the finished payload, so a bad number from the request's extra keys or a tool
  // schema is reported as an error before anything is sent.
  if (Status st = CheckEncodable(payload); !st) {
    return Fail(Wrap(st.error(), "marshal payload"));
  }
  HttpRequest hreq;
  hreq.method = "POST";
  hreq.url = Endpoint();
  hreq.headers = Headers();
  hreq.body = mavrel::json::Marshal(payload);
  return hreq;
}

// Wraps the whole attempt, so errors from building the request and from parsing the answer are
// redacted along with those of the transfer.
Result<ModelResponse> HttpAdapter::Complete(const Context& ctx, const CompleteRequest& req) {
  Result<ModelResponse> r = CompleteOnce(ctx, req);
  // An error body may quote the request's key back; no error text leaves with it.
  if (!r) return Fail(RedactError(r.error(), api_key_));
  return r;
}

Result<ModelResponse> HttpAdapter::CompleteOnce(const Context& ctx, const CompleteRequest& req) {
  MAVREL_ASSIGN_OR_RETURN(HttpRequest hreq, NewRequest(req, false));
  // Taken before the transfer, since with a deadline the time left shrinks as the request runs,
  // and the diagnostics need the limit as it stood at the start.
  const std::chrono::nanoseconds limit = WholeRequestLimit(ctx, req.timeout);
  std::shared_ptr<RequestTimeoutController> ctl = RequestTimeoutController::New(ctx, req.timeout);
  BodyCollector body(ctl.get());
  HttpCallHooks hooks;
  hooks.on_connected = [c = ctl.get()] { c->MarkConnected(); };
  hooks.on_chunk = [&body](std::string_view chunk) { return body.Append(chunk); };
  // Even a whole answer is read through the streaming call, which lets the controller see the
  // connection and the first bytes. The hooks hold plain pointers to ctl and body, both of which
  // live until this function returns.
  Result<HttpResponse> resp = http_->Stream(ctl->context(), hreq, std::move(hooks));
  ctl->Stop();
  if (!resp) return Fail(ctl->NormalizeError(resp.error()));
  // Anything but 200 is an error, other 2xx codes included. The body was collected whatever the
  // status, so its text is at hand for the message.
  if (resp->status != 200) return Fail(CompleteStatusError(resp->status, body.body()));
  Result<ModelResponse> answer = ParseResponse(std::move(body.body()));
  if (answer) answer->timing = ctl->Diagnostics(limit);
  return answer;
}

namespace {

// Everything one stream's reader task owns.
struct StreamRun {
  // Borrowed from the adapter, which stops its tasks before it goes away.
  HttpClient* http = nullptr;
  HttpRequest request;
  std::string api_key;  // redacted from every error text the stream hands out
  std::shared_ptr<RequestTimeoutController> ctl;
  std::chrono::nanoseconds limit{0};  // the longest the request may take as a whole
  std::shared_ptr<ChunkQueue> queue;
  std::shared_ptr<StreamStart> start;
  std::unique_ptr<StreamParser> parser;
  // Child of the caller's context, also cancelled when the adapter shuts down; the failure
  // chunk waits for room only as long as it lives.
  Context task_ctx = Context::Background();
  CancelFunc task_cancel;
  Context group_ctx = Context::Background();
  // Zero means that no callback is registered, and the cleanup then has nothing to remove.
  uint64_t group_hook = 0;
};

// Runs on the reader task. It decides start once the head is known to be good or the request has
// failed, and then puts exactly the parser's chunks and at most one failure chunk on the queue.
void RunStream(StreamRun& run) {
  RequestTimeoutController& ctl = *run.ctl;
  enum class Mode { kUndecided, kEvents, kErrorBody } mode = Mode::kUndecided;
  int status = 0;
  BodyCollector error_body(&ctl);
  SseLineReader lines;
  StreamSink sink(run.queue.get(), &ctl.context(), &ctl, run.limit);
  // Set once the closing chunk was handed over. The handler then returns kStreamFinished to break
  // off the transfer, and this flag keeps that from being reported as a failure.
  bool finished = false;

  // A stream of which no line is an event (an HTML page, plain text, JSON without "data:")
  // fails like a whole answer that is not JSON, rather than passing for an empty answer.
  bool any_event = false;
  std::string foreign;  // the first bytes of lines that were no event, for the error
  auto not_an_event = [&](std::string_view line) {
    // Tested before the append, so foreign stays within twice kBodyQuoteBytes; DecodeError cuts it
    // to length for the message.
    if (foreign.size() >= kBodyQuoteBytes) return;
    if (!foreign.empty()) foreign += "\n";
    foreign.append(line.substr(0, kBodyQuoteBytes));
  };
  auto end_of_stream = [&]() -> Status {
    // A body with no lines at all leaves foreign empty and ends normally through EndChunk.
    if (!any_event && !foreign.empty()) {
      return Fail(DecodeError("stream", "no server-sent event in the answer", foreign));
    }
    sink.Send(run.parser->EndChunk());
    finished = true;
    return OK();
  };
  auto on_line = [&](std::string_view line) -> Status {
    std::optional<std::string_view> payload = StripSSEData(line);
    if (!payload) {
      // Comments and "event:" or "id:" lines belong to a stream; anything else does not.
      if (!line.starts_with(":") && !line.starts_with("event:") && !line.starts_with("id:") &&
          !line.starts_with("retry:")) {
        not_an_event(line);
      }
      return OK();
    }
    // Only data lines count as the first response, so comment lines sent to keep the connection
    // open do not.
    ctl.MarkFirstResponse();
    if (*payload == "[DONE]") {
      MAVREL_RETURN_IF_ERROR(end_of_stream());
      return Fail(kStreamFinished);
    }
    auto event = mavrel::json::ParseOrdered(*payload);
    // A data line that is not JSON is skipped, not fatal. It matters only if no proper event
    // follows, when it is quoted in the error.
    if (!event) {
      not_an_event(line);
      return OK();
    }
    any_event = true;
    MAVREL_ASSIGN_OR_RETURN(bool done, run.parser->OnEvent(*event, sink));
    if (done) {
      finished = true;
      return Fail(kStreamFinished);
    }
    return OK();
  };

  HttpCallHooks hooks;
  hooks.on_connected = [&ctl] { ctl.MarkConnected(); };
  hooks.on_headers = [&](const HttpResponse& head) -> Status {
    status = head.status;
    if (status == 200) {
      mode = Mode::kEvents;
      // Releases the caller as soon as the head says 200, while the body is still being read.
      run.start->Decide(std::nullopt);
    } else {
      // The caller is kept waiting here, because its error is to quote the body, which has yet to
      // arrive.
      mode = Mode::kErrorBody;
    }
    return OK();
  };
  hooks.on_chunk = [&](std::string_view chunk) -> Status {
    if (mode == Mode::kErrorBody) return error_body.Append(chunk);
    // Each byte counts as read activity, comments included, although the first response waits for
    // a data line.
    ctl.MarkReadActivity(static_cast<int64_t>(chunk.size()));
    return lines.Feed(chunk, on_line);
  };

  Result<HttpResponse> resp = run.http->Stream(ctl.context(), run.request, std::move(hooks));

  // Covers both a status other than 200 and a request that failed before any head came. The caller
  // gets the error from Stream itself and never sees the queue.
  if (mode != Mode::kEvents) {
    ctl.Stop();
    if (!resp) {
      run.start->Decide(RedactError(ctl.NormalizeError(resp.error()), run.api_key));
    } else {
      run.start->Decide(RedactError(LLMErr(status, error_body.body()), run.api_key));
    }
    return;
  }

  std::optional<Error> failure;
  if (!finished) {
    if (!resp) {
      failure = resp.error();
    } else if (Status st = lines.Finish(on_line); !st && !finished) {
      failure = st.error();
    } else if (!finished) {
      // The body ended without an end mark, so the closing chunk is still owed to the reader of
      // the queue.
      if (Status end = end_of_stream(); !end) failure = end.error();
    }
  }
  ctl.Stop();
  if (failure) {
    // Uses task_ctx because the controller's own context may already be cancelled by the very
    // timeout being reported, and the push would then be given up.
    run.queue->Push(run.task_ctx,
                    StreamFailure(RedactError(ctl.NormalizeError(*failure), run.api_key)));
  }
}

}  // namespace

// Blocks until the response head is judged, so a refused request fails here and not through the
// queue. After that the caller reads chunks while the task fills the queue.
Result<std::shared_ptr<ChunkQueue>> HttpAdapter::Stream(const Context& ctx,
                                                        const CompleteRequest& req) {
  MAVREL_ASSIGN_OR_RETURN(HttpRequest hreq, NewRequest(req, true));
  auto run = std::make_shared<StreamRun>();
  run->http = http_.get();
  run->request = std::move(hreq);
  run->api_key = api_key_;
  auto [task_ctx, task_cancel] = WithCancel(ctx);
  run->task_ctx = task_ctx;
  run->task_cancel = task_cancel;
  run->group_ctx = tasks_.context();
  // Ties the stream to the adapter's task group as well as to the caller's context; a cancel from
  // either ends it.
  run->group_hook = run->group_ctx.OnCancel([cancel = task_cancel] { cancel(); });
  run->limit = WholeRequestLimit(task_ctx, req.timeout);
  run->ctl = RequestTimeoutController::New(task_ctx, req.timeout);
  // The queue is bounded, so a slow consumer holds back the reader task instead of letting chunks
  // pile up.
  run->queue = std::make_shared<ChunkQueue>(kStreamQueueSize);
  run->start = std::make_shared<StreamStart>();
  run->parser = NewStreamParser();
  std::shared_ptr<StreamStart> start = run->start;
  std::shared_ptr<ChunkQueue> queue = run->queue;

  // Takes the callback off the group's context before cancelling, so finished streams leave
  // nothing registered there.
  auto cleanup = [](StreamRun& r) {
    if (r.group_hook != 0) r.group_ctx.RemoveCallback(r.group_hook);
    r.task_cancel();
  };
  bool started = tasks_.GoSafe("llm.provider.stream", [run, cleanup](const Context&) {
    // Whatever happens in the reader, the caller gets an answer and the queue is closed.
    struct Finally {
      StreamRun* r;
      decltype(cleanup) fn;
      // The caller is released first, then the queue is closed so that its reader does not wait
      // for more, and last the contexts are let go. The Decide has no effect if RunStream has
      // already decided.
      ~Finally() {
        r->start->Decide(MakeLLMError(kCodeProviderUnavailable, "stream reader ended", true, 0));
        r->queue->Close();
        fn(*r);
      }
    } finally{run.get(), cleanup};
    RunStream(*run);
  });
  if (!started) {
    // The task never ran, so its guard cannot clean up and the callback must be removed here.
    cleanup(*run);
    return Fail(MakeLLMError(kCodeProviderUnavailable, "provider client closed", true, 0));
  }
  if (std::optional<Error> err = start->Wait()) return Fail(*err);
  return queue;
}

}  // namespace mavrel::llm::provider::internal
