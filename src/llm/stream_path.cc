/*
 * Opens a streamed model call on one of a route's candidates and relays it to the caller through a
 * bounded queue. LLMManager::Stream waits until a candidate yields a first chunk with content;
 * until then a failed candidate can be replaced, afterwards the stream is bound to the one that
 * answered. A background task running ForwardStream then reads the provider's queue, gathers the
 * answer in a shared StreamState, passes chunks on and has FinishStreamLog record the outcome.
 * Each exit of the forwarder closes the output queue, which is what ends a reader's loop.
 * CollectStreamResponse is such a reader, for callers that want one response.
 */
#include "src/llm/stream_path.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "src/base/uuid.h"
#include "src/llm/call_end.h"
#include "src/llm/call_path.h"
#include "src/llm/manager.h"
#include "src/llm/text_util.h"
#include "src/llm/tool_mode.h"

namespace mavrel::llm {
namespace {

// The error goes in twice: `err` keeps its type for readers that match on it, `error` has the
// text. The readers here check `err` first, so the typed form wins.
StreamChunk FailureChunk(const Error& err) {
  StreamChunk c;
  c.done = true;
  c.error = err.message();
  c.err = err;
  return c;
}

}  // namespace

Result<std::vector<models::ModelConfig>> CandidatesForStreaming(
    std::string_view purpose, std::vector<models::ModelConfig> candidates) {
  std::vector<models::ModelConfig> out;
  for (auto& c : candidates) {
    std::optional<bool> flag = ModelSupportsStreaming(c);
    // An absent declaration counts as capable, and only an explicit false drops a candidate. With
    // the flags false, unset, true the second and third stay, in that order.
    if (!flag || *flag) out.push_back(std::move(c));
  }
  if (!out.empty()) return out;
  return Fail(MakeLLMError(
      kCodeNoCompatible,
      fmt::format("no streaming-capable model assigned for purpose {}; set "
                  "extra.supports_streaming=true on a model in this purpose's candidate list",
                  purpose),
      false, 0));
}

// Takes nothing from the queue past the chunk it returns, so the forwarder can go on popping the
// same queue without a gap. The returned chunk itself is gone from the queue and must be handed
// over.
Result<StreamChunk> WaitForFirstStreamChunk(const Context& ctx, ChunkQueue& queue,
                                            const std::function<void()>& worked) {
  while (true) {
    std::optional<StreamChunk> chunk = queue.Pop(ctx);
    if (!chunk) {
      // An empty Pop means an ended context or a closed queue. The context is asked first, so a
      // timeout or cancel is not reported as an empty answer.
      if (ctx.Done()) {
        std::optional<Error> e = NormalizeContextError(ctx, ctx.Err());
        return Fail(e ? *e : kCanceled);
      }
      return Fail(ErrEmptyResponse);
    }
    if (chunk->err) return Fail(*chunk->err);
    if (!chunk->error.empty()) return Fail(Error(chunk->error));
    // Trimming serves the test only: a chunk "  yes" is returned with its spaces. A final chunk
    // with neither text nor calls is passed over too, and the closed queue after it then gives the
    // empty-response error.
    if (!TrimSpace(chunk->content).empty() || !chunk->tool_calls.empty()) {
      return std::move(*chunk);
    }
    if (chunk->working && worked) worked();
  }
}

ModelResponse StreamResponse(std::string text, std::vector<ToolCall> tool_calls,
                             std::optional<TokenUsage> usage, std::string finish_reason,
                             const std::vector<ToolDefinition>& tools) {
  ModelResponse r;
  r.content = std::move(text);
  r.tool_calls = std::move(tool_calls);
  r.usage = usage;
  r.finish_reason = finish_reason.empty() ? "stop" : std::move(finish_reason);
  // Has to run on the joined text with the calls already set: a tool call written in the text may
  // be spread over several chunks and cannot be recognized in one of them.
  PostProcess(&r, tools);
  return r;
}

// Returns at the first chunk marked done, without waiting for the queue to close. A queue that
// closes earlier is an error, and the text read so far is not returned.
Result<ModelResponse> CollectStreamResponse(const Context& ctx,
                                            const std::shared_ptr<ChunkQueue>& queue) {
  if (queue == nullptr) return Fail("llm stream returned a nil channel");
  std::string text;
  std::vector<ToolCall> calls;
  std::string model_id;
  std::string finish;
  std::optional<TokenUsage> usage;
  while (true) {
    std::optional<StreamChunk> chunk = queue->Pop(ctx);
    if (!chunk) {
      if (ctx.Done()) return Fail(ctx.Err().value_or(kCanceled));
      return Fail("llm stream closed before its final chunk");
    }
    if (chunk->err) return Fail(*chunk->err);
    if (!chunk->error.empty()) return Fail(Errorf("llm stream failed: {}", chunk->error));
    text += chunk->content;
    // The final chunk lists all calls of the answer, including those already passed on, so its
    // list replaces the gathered one; appending would give each call twice. Gathered [x] and a
    // final [1] give [1], and an empty final list leaves none.
    if (chunk->done) {
      calls = chunk->tool_calls;
    } else {
      calls.insert(calls.end(), chunk->tool_calls.begin(), chunk->tool_calls.end());
    }
    if (!chunk->model_id.empty()) model_id = chunk->model_id;
    if (!chunk->finish_reason.empty()) finish = chunk->finish_reason;
    if (chunk->usage) usage = chunk->usage;
    if (chunk->done) {
      ModelResponse r;
      r.content = std::move(text);
      r.tool_calls = std::move(calls);
      r.finish_reason = finish.empty() ? "stop" : finish;
      r.usage = usage;
      r.raw_model_id = model_id;
      if (!ValidateResponse(&r)) return Fail(ErrEmptyResponse);
      return r;
    }
  }
}

// --- LLMManager: the streamed call ----------------------------------------------------------

struct LLMManager::StreamState {
  // Owned, because the forwarder outlives the string_view that Stream was given.
  std::string purpose;
  // The caller's own context: when it has ended, a failure is the caller's, not the model's.
  Context caller;
  models::ModelConfig candidate;
  CompleteRequest request;
  CallOptions options;
  std::chrono::steady_clock::time_point start;
  // Governs the forwarder's reads from `provider` and its pushes to `out`; ending it unblocks
  // both.
  Context attempt_ctx;
  // May be called more than once: by the forwarder's cancel hook and again when the forwarder
  // finishes.
  CancelFunc end_attempt;
  CancelFunc end_budget;
  bool text_mode = false;
  int64_t first_ms = 0;
  // The stream's client: held so that dropping it from the cache (a channel edit) does not
  // cancel a stream that is still being read.
  std::shared_ptr<ModelClient> client;
  std::shared_ptr<ChunkQueue> provider;
  std::shared_ptr<ChunkQueue> out;
  // Already popped by WaitForFirstStreamChunk, so it must be processed before anything read from
  // `provider`.
  StreamChunk first;
  std::vector<std::string> secrets;  // the runtime's known secrets when the stream began

  std::string text;
  std::vector<ToolCall> tool_calls;
  std::optional<TokenUsage> usage;
  std::string finish_reason;
  // Milliseconds from `start` to the latest activity, reasoning included; begins equal to
  // first_ms.
  int64_t last_ms = 0;
  size_t gathered = 0;    // bytes of text, tool arguments and tool-call names so far
  bool saw_done = false;  // the provider sent its final chunk
  std::optional<TimeoutDiagnostics> timing;  // the request's times, from its final chunk
  std::set<std::string> call_ids;  // of tool_calls: a call a provider repeats is taken once

  // Tells a failure with something to log from one with nothing. It is false, for example, when
  // the first chunk alone passes the byte limit, since that is checked before the chunk is added.
  bool HasPartial() const {
    return !text.empty() || !tool_calls.empty() || usage.has_value() || !finish_reason.empty();
  }
  ModelResponse Partial() const {
    ModelResponse r;
    r.content = text;
    r.tool_calls = tool_calls;
    r.finish_reason = finish_reason;
    r.usage = usage;
    return r;
  }
};

// A failure before the first content comes back as this call's error; a later one arrives as a
// final chunk in the returned queue.
Result<std::shared_ptr<ChunkQueue>> LLMManager::Stream(const Context& ctx,
                                                       std::string_view purpose,
                                                       const std::vector<ModelMessage>& messages,
                                                       const std::vector<CallOption>& options) {
  CallOptions opts;
  opts.stream = true;
  for (const auto& o : options) {
    if (o) o(opts);
  }
  // Set again after the options have run: they see a streamed call, but cannot turn it into a
  // plain one.
  opts.stream = true;
  Result<ResolvedRoute> resolved = ResolveCandidates(ctx, purpose, messages);
  if (!resolved) {
    ProbeAfterNoCandidate(ctx, purpose, resolved.error());
    return Fail(resolved.error());
  }
  ResolvedRoute route = std::move(*resolved);
  MAVREL_ASSIGN_OR_RETURN(route.candidates,
                          CandidatesForStreaming(purpose, std::move(route.candidates)));
  std::shared_ptr<ChunkQueue> out;
  MAVREL_RETURN_IF_ERROR(TryCandidates(
      ctx, purpose, route, messages, /*stream=*/true, opts,
      [this](Attempt& a) -> std::expected<Opened, FailedAttempt> {
        // An attempt counts as opened only when content has arrived. A provider that accepts the
        // request and then sends nothing useful is a failed attempt, and the next candidate may
        // still be tried.
        std::optional<Error> err;
        Opened opened;
        Result<std::shared_ptr<ChunkQueue>> q = a.client->Stream(a.ctx, a.request);
        if (!q) {
          err = NormalizeContextError(a.ctx, q.error());
        } else if (*q == nullptr) {
          err = Error("llm stream returned a nil channel");
        } else {
          opened.provider = std::move(*q);
          Result<StreamChunk> got = WaitForFirstStreamChunk(a.ctx, *opened.provider, a.worked);
          if (got) {
            opened.first = std::move(*got);
          } else {
            err = NormalizeContextError(a.ctx, got.error());
          }
        }
        opened.elapsed_ms = MsSince(*clock_, a.start);
        if (err) {
          // A failed attempt gets no forwarder that would end its context later. A successful one
          // must stay open, as the forwarder goes on reading under it.
          a.end_attempt();
          return std::unexpected(FailedAttempt{*err, std::nullopt, opened.elapsed_ms});
        }
        return opened;
      },
      [&](Attempt& a, Opened& o) {
        // Everything the forwarder needs moves into shared state, because Stream returns, and its
        // locals and the attempt go away, while the forwarder is still running.
        auto state = std::make_shared<StreamState>();
        state->purpose = std::string(purpose);
        state->caller = ctx;
        state->candidate = a.candidate;
        state->request = std::move(a.request);
        state->options = std::move(a.options);
        state->start = a.start;
        state->attempt_ctx = a.ctx;
        state->end_attempt = a.end_attempt;
        state->end_budget = a.end_budget;
        state->text_mode = a.text_mode;
        state->first_ms = o.elapsed_ms;
        state->last_ms = state->first_ms;
        state->client = a.client;
        state->provider = std::move(o.provider);
        state->out = std::make_shared<ChunkQueue>(kStreamQueueCapacity);
        state->first = std::move(*o.first);
        state->secrets = KnownSecrets();
        // Set before the task is started, so that the caller gets a queue, though a closed one,
        // even when the task is refused.
        out = state->out;
        if (!streams_.GoSafe("llm.stream_forwarder", [this, state](const Context& task_ctx) {
              ForwardStream(task_ctx, state);
            })) {
          // The manager is being destroyed: end the stream at once.
          a.end_budget();
          a.end_attempt();
          out->Close();
        }
      }));
  return out;
}

// Each chunk is redacted, counted against the size limit, added to the state and only then passed
// on. The loop does not stop at a done chunk but at the closed queue, since a provider may send
// usage or another finish reason after it.
void LLMManager::ForwardStream(const Context& task_ctx, std::shared_ptr<StreamState> st) {
  // Stopping the manager ends the attempt, so no forwarder outlives it.
  CancelFunc end_attempt = st->end_attempt;
  uint64_t hook = task_ctx.OnCancel([end_attempt] { end_attempt(); });
  // Must run once on every way out, after the last push, because the queue is closed here.
  // Removing the hook keeps a later cancel of the task from calling into an attempt that is over.
  auto finish = [&] {
    st->end_budget();
    st->end_attempt();
    st->out->Close();
    task_ctx.RemoveCallback(hook);
  };
  const Context& actx = st->attempt_ctx;
  // The error is scrubbed first, so neither the log nor the reader gets the raw text. Logging
  // comes before the push and the close, so a reader that has drained the queue finds the call
  // already logged.
  auto fail = [&](const Error& raw_err) {
    Error err = ScrubError(raw_err, st->secrets);
    ModelResponse partial = st->Partial();
    FinishStreamLog(st->HasPartial() ? &partial : nullptr, err, *st);
    st->out->TryPush(FailureChunk(err));
    finish();
  };

  bool first_pass = true;
  while (true) {
    std::optional<StreamChunk> chunk;
    if (first_pass) {
      chunk = std::move(st->first);
      first_pass = false;
    } else {
      chunk = st->provider->Pop(actx);
    }
    if (!chunk) {
      if (actx.Done()) {
        std::optional<Error> e = NormalizeContextError(actx, actx.Err());
        fail(e ? *e : kCanceled);
        return;
      }
      break;  // the provider's queue is closed
    }
    if (chunk->err || !chunk->error.empty()) {
      fail(chunk->err ? *chunk->err : Error(chunk->error));
      return;
    }
    // Only pure activity is skipped; a working chunk that also has usage or a finish reason takes
    // the normal path.
    if (chunk->working && chunk->content.empty() && chunk->tool_calls.empty() && !chunk->done &&
        !chunk->usage && chunk->finish_reason.empty()) {
      // The model's reasoning: activity, but nothing of the answer.
      st->last_ms = MsSince(*clock_, st->start);
      continue;
    }
    // A secret split over two chunks is caught in the answer as a whole (below).
    if (HoldsSecret(chunk->content, st->secrets)) {
      chunk->content = RedactSecrets(chunk->content, st->secrets);
    }
    for (ToolCall& call : chunk->tool_calls) {
      if (HoldsSecret(call.args_raw, st->secrets) || HoldsSecret(call.name, st->secrets)) {
        call.args_raw = RedactSecrets(call.args_raw, st->secrets);
        call.name = RedactSecrets(call.name, st->secrets);
        RedactSecretsInJSON(&call.args, st->secrets);
      }
    }
    st->gathered += chunk->content.size();
    for (const ToolCall& call : chunk->tool_calls) {
      // Every call costs its record too, so that a flood of empty ones is bounded as well.
      st->gathered += kToolCallCost + call.id.size() + call.name.size() + call.args_raw.size();
    }
    // Checked before the chunk is added, so the gathered answer stays within the limit. With a
    // limit of 100 bytes, a total of 100 passes and 101 ends the stream.
    if (st->gathered > max_answer_bytes_) {
      fail(AnswerTooLarge(max_answer_bytes_));
      return;
    }
    if (chunk->done) {
      st->saw_done = true;
      st->timing = chunk->timing;
    }
    st->text += chunk->content;
    for (ToolCall& call : chunk->tool_calls) {
      // insert() reports false for an id already seen. Calls without an id cannot be compared and
      // are all kept: the ids 1, "", 1, "" leave three calls.
      if (!call.id.empty() && !st->call_ids.insert(call.id).second) continue;
      st->tool_calls.push_back(call);
    }
    // A later "stop" does not replace a reason already seen: "tool_calls" then "stop" stays
    // "tool_calls", while "stop" then "length" becomes "length".
    if (!chunk->finish_reason.empty() &&
        !(!st->finish_reason.empty() && chunk->finish_reason == "stop")) {
      st->finish_reason = chunk->finish_reason;
    }
    if (chunk->usage) st->usage = chunk->usage;
    if (!chunk->content.empty() || !chunk->tool_calls.empty() || chunk->usage ||
        !chunk->finish_reason.empty()) {
      st->last_ms = MsSince(*clock_, st->start);
    }
    // Done chunks are not relayed, as the reader gets one final chunk built below. In text mode
    // nothing is relayed, since the pieces may hold the markup of a tool call.
    if (chunk->done || st->text_mode) continue;
    if (!st->out->Push(actx, std::move(*chunk))) {
      ModelResponse partial = st->Partial();
      FinishStreamLog(st->HasPartial() ? &partial : nullptr, actx.Err().value_or(kCanceled),
                      *st);
      finish();
      return;
    }
  }

  // Asked again after the loop: the provider's queue may have closed because the attempt ended,
  // and that is then the cause to report, not a cut stream.
  if (actx.Done()) {
    std::optional<Error> e = NormalizeContextError(actx, actx.Err());
    fail(e ? *e : kCanceled);
    return;
  }
  if (!st->saw_done) {
    // A provider ends every stream with a final chunk or a failure; a queue closed without
    // either was cut short, and what arrived is only part of an answer.
    fail(MakeLLMError(kCodeProviderUnavailable, "llm stream closed before its final chunk", true,
                      0));
    return;
  }
  ModelResponse answer =
      StreamResponse(st->text, st->tool_calls, st->usage, st->finish_reason, st->options.tools);
  ScrubAnswer(&answer, st->secrets);
  if (!ValidateResponse(&answer)) {
    Error err = ModelCallError(ErrEmptyResponse, st->candidate);
    FinishStreamLog(&answer, err, *st);
    st->out->TryPush(FailureChunk(err));
    finish();
    return;
  }
  // A success is settled here and a failure in FinishStreamLog, which settles nothing when it gets
  // no error. So a stream is settled once.
  SettleCall(*health_, *pace_, st->caller, st->purpose, st->candidate,
             {.kind = CallEnd::kStreamFinished,
              .took = std::chrono::milliseconds(MsSince(*clock_, st->start))});
  FinishStreamLog(&answer, std::nullopt, *st);
  StreamChunk final_chunk;
  final_chunk.done = true;
  final_chunk.finish_reason = answer.finish_reason;
  final_chunk.tool_calls = answer.tool_calls;
  final_chunk.usage = answer.usage;
  final_chunk.model_id = st->candidate.model_id;
  // In native mode the reader already has the text from the relayed chunks, and repeating it would
  // double it in CollectStreamResponse.
  if (st->text_mode) final_chunk.content = answer.content;
  st->out->Push(actx, std::move(final_chunk));
  finish();
}

// Common end of successful, failed and canceled streams. `answer` is null when nothing was
// gathered, and `err` is empty on success.
void LLMManager::FinishStreamLog(const ModelResponse* answer, std::optional<Error> err,
                                 const StreamState& st) {
  int64_t elapsed_ms = MsSince(*clock_, st.start);
  // The log has the request's times for every stream that answered: the provider's, else
  // what the forwarder saw of the stream.
  std::optional<ModelResponse> timed;
  if (answer != nullptr && !answer->timing) {
    timed = *answer;
    if (st.timing) {
      timed->timing = st.timing;
    } else {
      TimeoutDiagnostics t;
      t.timeout_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(st.request.timeout.TotalTimeout())
              .count();
      t.connected = true;
      t.response_started = true;
      t.first_response_ms = st.first_ms;
      t.last_activity_ms = st.last_ms;
      timed->timing = t;
    }
    // `answer` now points into the local copy, which lives until LogCall below has returned.
    answer = &*timed;
  }
  if (err && TimeoutPhaseOf(*err)) {
    TimeoutDiagnostics diag = TimeoutDiagnosticsOf(*err).value_or(TimeoutDiagnostics{});
    diag.connected = true;
    diag.response_started = true;
    diag.first_response_ms = st.first_ms;
    diag.last_activity_ms = st.last_ms;
    int64_t text_bytes = answer != nullptr ? static_cast<int64_t>(answer->content.size()) : 0;
    // The gathered text is a lower bound for what was received: 500 reported bytes and 1200 bytes
    // of text give 1200.
    diag.received_bytes = std::max(diag.received_bytes, text_bytes);
    err = WithTimeoutDiagnostics(*err, diag);
  }
  // Comes after the diagnostics are added, so the settled error and the logged one are the same.
  if (err) {
    SettleCall(*health_, *pace_, st.caller, st.purpose, st.candidate,
               {.kind = CallEnd::kStreamBroken, .error = err});
  }
  LogCall(st.purpose, answer, err, st.options, st.candidate, st.request, elapsed_ms);
}

}  // namespace mavrel::llm
