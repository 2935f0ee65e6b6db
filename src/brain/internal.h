// Small helpers that several of the brain's sources share; private to the brain package.
#ifndef MAVREL_BRAIN_INTERNAL_H_
#define MAVREL_BRAIN_INTERNAL_H_

#include <string>
#include <string_view>

#include "src/base/utf8.h"

namespace mavrel::brain {

// The all-zero chain id that stands for "none".
inline constexpr char kNilUUID[] = "00000000-0000-0000-0000-000000000000";

inline std::string Trim(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

}  // namespace mavrel::brain

#endif  // MAVREL_BRAIN_INTERNAL_H_
