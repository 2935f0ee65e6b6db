#include "src/llm/call_end.h"

#include "src/llm/errors.h"

namespace mavrel::llm {

CallSettled SettleCall(HealthStore& health, PaceBoard& pace, const Context& caller,
                       std::string_view purpose, const models::ModelConfig& candidate,
                       const CallOutcome& outcome) {
  const int64_t id = candidate.channel_model_id;
  CallSettled out;
  switch (outcome.kind) {
    case CallEnd::kAnswered:
      if (outcome.whole) health.RecordModelSuccess(kSourceTraffic, outcome.took.count(), candidate);
      pace.Answered(purpose, id, outcome.took);
      return out;
    case CallEnd::kStreamFinished:
      health.RecordModelSuccess(kSourceTraffic, outcome.took.count(), candidate);
      return out;
    case CallEnd::kFailed:
    case CallEnd::kStreamBroken:
      out.decision = health.HandleModelFailure(caller, outcome.error, kSourceTraffic, candidate);
      if (outcome.kind == CallEnd::kStreamBroken) {
        // The call ends with its error, but the retry that follows should not wait on this
        // candidate again first, whether the failure cooled it or not.
        if (out.decision.code != kDecisionCanceled) pace.BrokeStream(purpose, id);
      } else if (out.decision.code == kDecisionCanceled || out.decision.code == kCodeTimeout) {
        pace.Silent(purpose, id, outcome.start, outcome.end, outcome.gap,
                    /*cut_by_caller=*/caller.Done());
      }
      return out;
    case CallEnd::kLostRace:
      // A cancellation the call made itself: no charge, whatever the attempt was doing.
      if (!outcome.overtaken) return out;
      pace.Silent(purpose, id, outcome.start, outcome.end, outcome.gap);
      pace.LostRace(purpose, id);
      out.measure = true;
      return out;
  }
  return out;
}

}  // namespace mavrel::llm
