// Text and timing helpers shared by the vector stores' database jobs: UTF-8 cleaning, cuts on a
// character boundary, a cancellable pause, and the key that ties a snapshot to its embedder.
// Pure functions (SleepContext blocks the caller); thread-safe.
#ifndef MAVREL_MEMORY_VECTORSTORE_TEXT_H_
#define MAVREL_MEMORY_VECTORSTORE_TEXT_H_

#include <chrono>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"

namespace mavrel::vectorstore {

// `text` with every invalid UTF-8 byte sequence removed (nothing put in its place).
std::string SanitizeUTF8(std::string_view text);

// `text` cleaned with SanitizeUTF8 and cut to at most `max_bytes` bytes, moved back to the
// start of the character in which the limit falls. Empty for a maximum below 1.
std::string TruncateString(std::string_view text, int max_bytes);

// Waits for `d` or until `ctx` ends; the context's error in the second case.
Status SleepContext(const Context& ctx, std::chrono::nanoseconds d);

// The identity of an embedding configuration: SHA-256 hex of the base address without trailing
// "/", NUL, the model name, NUL, the dimension in decimal. Vectors of two configurations with
// different keys are not comparable even when their dimensions agree.
std::string EmbeddingKey(std::string_view api_base, std::string_view model, int dimension);

}  // namespace mavrel::vectorstore

#endif  // MAVREL_MEMORY_VECTORSTORE_TEXT_H_
