/*
 * Stream and JSON output both go through view(), so embedded NUL bytes are kept.
 */
#include "src/base/inline_text.h"

#include <ostream>

#include <nlohmann/json.hpp>

namespace mavrel {

std::ostream& operator<<(std::ostream& os, const InlineText& t) { return os << t.view(); }

void to_json(nlohmann::json& j, const InlineText& t) { j = t.view(); }

// ordered_json is a distinct type, needing its own overload.
void to_json(nlohmann::ordered_json& j, const InlineText& t) { j = t.view(); }

}  // namespace mavrel
