// Default purpose routes: makes sure every built-in purpose has an enabled route with an
// enabled candidate, pointing the ones that lack it at the first enabled model, and the writer
// of direct routes (routes whose candidates each name one channel model).
// Thread safety: the functions are safe to call from any thread; each direct route is written
// in one database transaction.
#ifndef MAVREL_LLM_DEFAULT_ROUTES_H_
#define MAVREL_LLM_DEFAULT_ROUTES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/db/database.h"
#include "src/llm/routing.h"
#include "src/logging/logging.h"

namespace mavrel::llm {

// The purposes the runtime calls the gateway with, in the order they are ensured; "default"
// is the fallback route of every purpose.
inline constexpr std::array<std::string_view, 17> kBuiltinPurposes = {
    "brain_thinking",
    "tool_multimodal",
    "memory_narrative",
    "memory_generator",
    "memory_episode_extractor",
    "memory_cognition_extractor",
    "recall_memory_summary",
    "auto_recall_query",
    "auto_recall_refine",
    "context_compression",
    "importance_assessment",
    "memory_cognition_dedup",
    "memory_step_experience_extractor",
    "memory_task_experience_summarizer",
    "memory_operation_detail_learner",
    "tool_param_validator",
    "default",
};

// Makes the purpose's route (created when missing, enabled again when disabled) a direct route
// to `channel_model_ids` (zeros and repeats dropped, order kept) at positions 0, 1, ...;
// `use_streaming` set when given. All in one transaction; ErrNoModel when no id is left.
// Does not rebuild the routing snapshot.
Status ReplaceDirectRoute(const Context& ctx, db::Database& database, std::string_view purpose,
                          const std::vector<int64_t>& channel_model_ids,
                          std::optional<bool> use_streaming);

// Gives every built-in purpose without an enabled route, or whose route has no enabled
// candidate, a direct route to the primary model (the lowest-id enabled, non-stale channel
// model), then rebuilds `router`'s snapshot. No such model: a warning and success.
Status EnsureDefaultAssignments(const Context& ctx, db::Database* database, Router& router,
                                const logging::Logger& log);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_DEFAULT_ROUTES_H_
