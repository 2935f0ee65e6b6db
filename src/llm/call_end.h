// What the end of one attempt of a call does to the availability record: the one rule every
// attempt's result goes through, as SettleProbe is for probes. The health store (cool-downs,
// streaks, what the operator sees) and the pace board (pace, silence, demotion) hear of it
// here and nowhere else.
//
//   CallSettled s = SettleCall(health, pace, caller_ctx, purpose, candidate,
//                              {.kind = CallEnd::kFailed, .error = err, .start = start,
//                               .end = now, .gap = delay / 2});
//   if (!s.decision.failover) ...;  // the call ends with this error
//
// Thread safety: as safe as the health store and the pace board it writes (both are).
#ifndef MAVREL_LLM_CALL_END_H_
#define MAVREL_LLM_CALL_END_H_

#include <chrono>
#include <optional>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/llm/failure.h"
#include "src/llm/health.h"
#include "src/llm/pace.h"
#include "src/models/llm.h"

namespace mavrel::llm {

// How an attempt ended.
enum class CallEnd {
  // It brought content after `took` (a plain call's whole answer, or a stream's first chunk
  // with content): its silence on the purpose is over and its pace noted. Its records are made
  // healthy once the answer is whole (`whole`; a stream's comes with kStreamFinished).
  kAnswered,
  // A stream whose first content was settled as kAnswered came to its end: its records are
  // made healthy after `took`.
  kStreamFinished,
  // It failed with `error`: the failure decision (under the caller's context) charges it or
  // not; one that ended without content because it was cancelled or timed out continues the
  // model's silence, cut short by its caller when the caller's context is done.
  kFailed,
  // A stream failed with `error` after its first chunk: charged as kFailed, and the next call
  // of the purpose tries the others first unless the caller cancelled it.
  kStreamBroken,
  // Another candidate of the call brought content first and this one was cancelled for it:
  // nothing is charged. One `overtaken` (started before the winner, so silent all that time)
  // continues its silence and goes behind the others for a rung of the ladder; its pace under
  // the model's traffic limits is worth measuring.
  kLostRace,
};

struct CallOutcome {
  CallEnd kind = CallEnd::kFailed;
  std::optional<Error> error;         // kFailed, kStreamBroken
  std::chrono::milliseconds took{0};  // kAnswered, kStreamFinished
  bool whole = true;                  // kAnswered
  bool overtaken = false;             // kLostRace
  // The attempt's span, and the gap within which a silent attempt continues the silence of
  // the one before it (see PaceBoard::Silent).
  PaceBoard::TimePoint start{}, end{};
  std::chrono::nanoseconds gap{0};
};

// What the caller does next.
struct CallSettled {
  FailureDecision decision;  // kFailed, kStreamBroken; empty otherwise
  bool measure = false;      // probe the model under its traffic limits for this purpose
};

CallSettled SettleCall(HealthStore& health, PaceBoard& pace, const Context& caller,
                       std::string_view purpose, const models::ModelConfig& candidate,
                       const CallOutcome& outcome);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_CALL_END_H_
