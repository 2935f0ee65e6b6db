// The time zones of the times the brain writes for the model.
#ifndef MAVREL_BRAIN_TIME_ZONE_H_
#define MAVREL_BRAIN_TIME_ZONE_H_

#include <chrono>
#include <optional>
#include <string>

namespace mavrel::brain {

// The UTC offset of a zone of the system's time-zone database (such as "Asia/Shanghai") at
// `t`; nullopt for a name the database does not know. Thread-safe.
std::optional<std::chrono::seconds> ZoneOffset(const std::string& name,
                                               std::chrono::system_clock::time_point t);

}  // namespace mavrel::brain

#endif  // MAVREL_BRAIN_TIME_ZONE_H_
