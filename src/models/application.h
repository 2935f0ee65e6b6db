// Records of the applications: enabled flag and settings, and the search index.
#ifndef MAVREL_MODELS_APPLICATION_H_
#define MAVREL_MODELS_APPLICATION_H_

#include "src/models/record.h"

namespace mavrel::models {

// Table application_states.
struct ApplicationState {
  std::string application_id;
  bool enabled = true;   // default true; false is stored as false
  std::string config;    // JSON, default {}
  Time created_at{};
  Time updated_at{};

  static const Mapping<ApplicationState>& Schema();
};

// Table application_index: the embedding is never written to JSON.
struct ApplicationIndexRecord {
  std::string application_id;
  std::string fingerprint;
  std::string embedding_key;
  std::string search_text;
  std::string embedding;  // bytes
  int64_t dimensions = 0;
  Time updated_at{};

  static const Mapping<ApplicationIndexRecord>& Schema();
};

}  // namespace mavrel::models

#endif  // MAVREL_MODELS_APPLICATION_H_
