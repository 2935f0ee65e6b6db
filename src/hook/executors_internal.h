// Helpers of the command and HTTP hook executors, exposed for their tests only.
#ifndef MAVREL_HOOK_EXECUTORS_INTERNAL_H_
#define MAVREL_HOOK_EXECUTORS_INTERNAL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/hook/hook.h"

namespace mavrel::hook::internal {

// `s` unchanged when it has at most `limit` bytes, else its first `limit` bytes and "...".
std::string Truncate(std::string_view s, size_t limit);

// `value` as one single-quoted word of the POSIX shell.
std::string ShellQuote(std::string_view value);

// Walks `payload` along the dotted `path`: a missing member gives "", a member that is not an
// object is the result even when segments remain, and the object reached is the result
// otherwise.
nlohmann::json LookupPayload(const nlohmann::json& payload, std::string_view path);

// The text a placeholder stands for: a text unchanged, numbers in shortest decimal form,
// true/false, null as "", lists and objects as compact JSON.
std::string PlaceholderText(const nlohmann::json& value);

// Replaces "${EVENT}", "${CHAIN_ID}" and "${PAYLOAD:<path>}" with shell-quoted values; inserted
// text is never scanned again.
std::string SubstituteVars(std::string_view command, const Event& event);

// A header name in canonical form ("content-type" -> "Content-Type"); names holding a byte
// that is not a token character are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace mavrel::hook::internal

#endif  // MAVREL_HOOK_EXECUTORS_INTERNAL_H_
