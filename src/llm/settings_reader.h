// The narrow view of the settings store that the gateway reads: raw JSON values, with the
// difference between a stored row and a registered default kept. The composition root adapts
// config::Manager to it; tests use a map-backed fake.
// Implementations must be safe for concurrent use.
#ifndef MAVREL_LLM_SETTINGS_READER_H_
#define MAVREL_LLM_SETTINGS_READER_H_

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mavrel::llm {

class SettingsReader {
 public:
  virtual ~SettingsReader() = default;
  // The stored value, else the registered default; nullopt when the key has neither.
  virtual std::optional<nlohmann::json> Get(std::string_view key) const = 0;
  // Only a value stored in the settings table (registered defaults are not seen).
  virtual std::optional<nlohmann::json> GetExplicit(std::string_view key) const = 0;
};

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_SETTINGS_READER_H_
