// Random (version 4) UUIDs and parsing into the canonical text form: 36 lower-case characters,
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx". Thread-safe (pure functions over a thread-safe
// random source).
#ifndef MAVREL_BASE_UUID_H_
#define MAVREL_BASE_UUID_H_

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace mavrel {

// The all-zero UUID, which stands for "no id" in stored rows and messages.
inline constexpr char kNilUUID[] = "00000000-0000-0000-0000-000000000000";

// A new random version 4, variant 10 UUID in canonical form.
std::string NewUUID();

// The canonical form of `text`. Accepts the 36-character form in either case, the same inside
// braces ("{...}") or after "urn:uuid:", and the 32-hex-digit form without dashes.
// Errors: "invalid UUID length: N", "invalid urn prefix: \"...\"", "invalid UUID format".
Result<std::string> ParseUUID(std::string_view text);

// True when ParseUUID accepts `text`.
bool IsValidUUID(std::string_view text);

}  // namespace mavrel

#endif  // MAVREL_BASE_UUID_H_
