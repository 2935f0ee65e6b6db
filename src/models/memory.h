// Records of the memory subsystem: episodic memories, the cognition graph, learning
// watermarks, vector back-end fingerprints, users and their platform identities, and the
// sensory buffer.
#ifndef MAVREL_MODELS_MEMORY_H_
#define MAVREL_MODELS_MEMORY_H_

#include "src/models/record.h"

namespace mavrel::models {

// Table episodic_memories.
struct EpisodicMemoryRecord {
  std::string id;
  std::string content;
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  double importance_score = 0;  // default 0.5
  int64_t access_count = 0;
  bool vector_synced = false;
  std::optional<std::string> source_chain_id;
  std::optional<std::string> category;
  // Set while the embedding endpoint refuses the row's texts: why, when to ask again, the
  // embedding settings and texts the refusal was for (a change of either asks again at once),
  // and how many refusals came in a row. Not part of the record's JSON.
  std::optional<std::string> vector_refused;
  std::optional<Time> vector_retry_at;
  std::optional<std::string> vector_refused_key;
  int64_t vector_refusals = 0;
  Time event_time{};
  Time created_at{};
  Time updated_at{};

  static const Mapping<EpisodicMemoryRecord>& Schema();
};

// Table cognitive_nodes.
struct CognitiveNode {
  std::string id;
  std::string node_type;
  std::string title;
  std::string content;
  double strength = 0;    // default 0.5
  double confidence = 0;  // default 0.5
  int64_t success_count = 0;
  int64_t failure_count = 0;
  bool vector_synced = false;
  std::optional<std::string> source_chain_id;
  // As on EpisodicMemoryRecord: set while the embedding endpoint refuses the node's texts: why, when to ask again, the
  // embedding settings and texts the refusal was for (a change of either asks again at once),
  // and how many refusals came in a row. Not part of the record's JSON.
  std::optional<std::string> vector_refused;
  std::optional<Time> vector_retry_at;
  std::optional<std::string> vector_refused_key;
  int64_t vector_refusals = 0;
  Time created_at{};
  Time updated_at{};

  static const Mapping<CognitiveNode>& Schema();
};

// Table cognitive_edges: a directed edge from source_id to target_id.
struct CognitiveEdge {
  std::string id;
  std::string source_id;
  std::string target_id;
  std::string relation;
  double weight = 0;  // default 0.5
  bool milvus_synced = false;
  Time created_at{};

  static const Mapping<CognitiveEdge>& Schema();
};

// Table memory_learning_state: the learning watermarks of one chain.
struct MemoryLearningState {
  std::string chain_id;
  int64_t episodic_last_learned_sequence = 0;
  int64_t cognition_last_learned_sequence = 0;
  int64_t last_learned_sequence = 0;
  Time updated_at{};

  static const Mapping<MemoryLearningState>& Schema();
};

// Table vector_sync_states: one row per back-end name ("active", "milvus").
struct VectorSyncState {
  std::string backend;
  std::string fingerprint;
  Time updated_at{};

  static const Mapping<VectorSyncState>& Schema();
};

// Table users.
struct User {
  std::string id;
  std::optional<std::string> name;
  Time created_at{};
  Time updated_at{};

  static const Mapping<User>& Schema();
};

// Table user_identities: (platform, platform_user_id) is indexed but not unique.
struct UserIdentity {
  int64_t id = 0;
  std::string user_id;
  std::string platform;
  std::string platform_user_id;
  std::optional<std::string> platform_user_name;
  Time created_at{};

  static const Mapping<UserIdentity>& Schema();
};

// Table sensory_buffer: one pending sensory input.
struct SensoryBufferEntry {
  std::string id;
  std::optional<std::string> chain_id;
  std::string key;
  std::string content;
  int64_t priority = 0;
  bool consumed = false;
  Time created_at{};

  static const Mapping<SensoryBufferEntry>& Schema();
};

}  // namespace mavrel::models

#endif  // MAVREL_MODELS_MEMORY_H_
