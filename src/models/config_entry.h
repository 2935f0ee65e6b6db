// Record of one stored setting (table mavrel_config); value holds the document {"v": value}.
#ifndef MAVREL_MODELS_CONFIG_ENTRY_H_
#define MAVREL_MODELS_CONFIG_ENTRY_H_

#include "src/models/record.h"

namespace mavrel::models {

struct ConfigEntry {
  std::string key;
  std::string value;  // JSON
  std::string value_type;
  std::string module;
  bool is_secret = false;
  Time updated_at{};

  static const Mapping<ConfigEntry>& Schema();
};

}  // namespace mavrel::models

#endif  // MAVREL_MODELS_CONFIG_ENTRY_H_
