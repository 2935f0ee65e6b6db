// The memory-record rows of "mavrel_memory_records": a complete JSON copy of one episodic
// memory, cognition node or cognition edge, so that memory kept only on the vector database
// can be copied back into the database. Pure functions: thread-safe.
#ifndef MAVREL_MEMORY_VECTORSTORE_MILVUS_RECORDS_H_
#define MAVREL_MEMORY_VECTORSTORE_MILVUS_RECORDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/memory/vectorstore/milvus_client.h"
#include "src/models/memory.h"

namespace mavrel::vectorstore {

inline constexpr char kRecordEpisodic[] = "episodic";
inline constexpr char kRecordCognitiveNode[] = "cognitive_node";
inline constexpr char kRecordCognitiveEdge[] = "cognitive_edge";

// One row of the record collection. The vector field holds the constant [1, 0].
struct MemoryRecordRow {
  std::string record_key;  // "<type>:<canonical id>"
  std::string record_type;
  std::string payload;  // JSON document
  int64_t updated_timestamp = 0;  // Unix nanoseconds
};

// The payloads: the row's columns under their own names, in column order; optional columns
// left out when null; times in RFC 3339 with up to nine fraction digits ("0001-01-01T00:00:00Z"
// for an unset time); ids as lower-case canonical UUIDs.
std::string EpisodicPayload(const models::EpisodicMemoryRecord& r);
std::string CognitiveNodePayload(const models::CognitiveNode& n);
std::string CognitiveEdgePayload(const models::CognitiveEdge& e);

// The inverse, for the import. Fails on text that is no JSON object, on a member of the wrong
// type and on an "id" that is missing, not a UUID or the nil UUID.
Result<models::EpisodicMemoryRecord> DecodeEpisodicPayload(std::string_view payload);
Result<models::CognitiveNode> DecodeCognitiveNodePayload(std::string_view payload);
Result<models::CognitiveEdge> DecodeCognitiveEdgePayload(std::string_view payload);

// The record row of one database row: its key, type and payload, stamped with `stamp` (the
// current time when `stamp` is unset).
MemoryRecordRow MemoryPayloadRow(std::string_view record_type, std::string_view id,
                                 models::Time stamp, std::string payload);

// The columns of record rows as they go to the server (the payload as a JSON field).
std::vector<MilvusColumn> MemoryRecordColumns(const std::vector<MemoryRecordRow>& rows);

// A payload read back from the server: trimmed, and when it is a JSON string holding the
// document, the document.
std::string UnwrapJSONPayload(std::string_view bytes);

}  // namespace mavrel::vectorstore

#endif  // MAVREL_MEMORY_VECTORSTORE_MILVUS_RECORDS_H_
