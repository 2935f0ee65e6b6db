// Pieces of the streamed call path: the streaming filter over a route's candidates, the wait for
// a provider stream's first chunk with content, the answer built from accumulated chunks, and
// the collector that turns an output queue back into one response.
// Thread-safe (functions over the given queues, which are themselves thread-safe).
#ifndef MAVREL_LLM_STREAM_PATH_H_
#define MAVREL_LLM_STREAM_PATH_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/llm/types.h"
#include "src/models/llm.h"

namespace mavrel::llm {

// Room of a streamed call's output queue.
inline constexpr size_t kStreamQueueCapacity = 16;

// The candidates that may stream: those not declared "supports_streaming" false (in order);
// "no_compatible" when none stays.
Result<std::vector<models::ModelConfig>> CandidatesForStreaming(
    std::string_view purpose, std::vector<models::ModelConfig> candidates);

// The first chunk with non-blank text or tool calls: the answer itself. The model's work before
// it (StreamChunk::working: reasoning, tool-call arguments on their way) is told to `worked`
// (when given) and dropped, as are chunks without content (blank, role-only, usage or finish
// only): the forwarder would pass none of them on. A closed queue gives the context's cause
// (when it ended) or ErrEmptyResponse; a chunk with an error gives that error.
Result<StreamChunk> WaitForFirstStreamChunk(const Context& attempt_ctx, ChunkQueue& queue,
                                            const std::function<void()>& worked = {});

// The answer of a finished stream ("stop" when no finish reason was seen), post-processed for
// the offered tools.
ModelResponse StreamResponse(std::string text, std::vector<ToolCall> tool_calls,
                             std::optional<TokenUsage> usage, std::string finish_reason,
                             const std::vector<ToolDefinition>& tools);

// Reads the output queue of a streamed call to its final chunk and returns one response.
Result<ModelResponse> CollectStreamResponse(const Context& ctx,
                                            const std::shared_ptr<ChunkQueue>& queue);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_STREAM_PATH_H_
