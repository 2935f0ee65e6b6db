// The memory services of the bus: episodic recall, search and store; cognition search, add
// with edges and reinforce; the sensory buffer's push and check; and the registry of people
// with their platform identities. Each subject checks its params and calls one operation of
// the memory part it belongs to.
//
// The parts are read from a snapshot that the owner swaps atomically (MemoryPartsHolder), once
// per request, so a rebuild of the memory back ends while requests run is safe: a request keeps
// the parts it started with alive. The interfaces below are the smallest the services need;
// the memory facade provides them.
#ifndef MAVREL_PLUGINS_MEMORY_BUS_H_
#define MAVREL_PLUGINS_MEMORY_BUS_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/memory/recall_result.h"
#include "src/memory/sensory_buffer.h"
#include "src/memory/user_manager.h"
#include "src/models/value.h"
#include "src/pluginbus/server.h"

namespace mavrel::plugins {

class EpisodicMemoryService {
 public:
  virtual ~EpisodicMemoryService() = default;
  // Both: nullopt when the memory returns no list at all.
  virtual std::optional<std::vector<memory::MemoryRecallResult>> Recall(const Context& ctx,
                                                                        std::string_view query,
                                                                        int top_k) = 0;
  virtual std::optional<std::vector<memory::MemoryRecallResult>> SearchEpisodic(
      const Context& ctx, std::string_view user_id, std::string_view query, int top_k) = 0;
  virtual Result<std::string> Store(const Context& ctx, std::string_view content,
                                    std::string_view user_id, std::string_view user_name,
                                    double importance, models::Time event_time,
                                    std::optional<std::string> source_chain_id) = 0;
};

struct CognitiveEdgeInput {
  std::string source_id;  // the zero UUID: the node being added
  std::string target_id;
  std::string relation;
  double weight = 0.5;
  bool operator==(const CognitiveEdgeInput&) const = default;
};

// What the bus shows of a cognition search; unset lists are written as null.
struct CognitionContextView {
  std::optional<std::vector<std::string>> context_lines;
  std::optional<std::vector<std::string>> node_ids;
};

class CognitionMemoryService {
 public:
  virtual ~CognitionMemoryService() = default;
  // nullopt: no context at all.
  virtual Result<std::optional<CognitionContextView>> SearchCognition(const Context& ctx,
                                                                      std::string_view query,
                                                                      int top_k, int max_depth) = 0;
  virtual Result<std::string> AddWithEdges(const Context& ctx, std::string_view node_type,
                                           std::string_view title, std::string_view content,
                                           std::optional<std::string> source_chain_id,
                                           const std::vector<CognitiveEdgeInput>& edges) = 0;
  virtual Status Reinforce(const Context& ctx, const std::string& node_id, bool success) = 0;
};

class SensoryMemoryService {
 public:
  virtual ~SensoryMemoryService() = default;
  virtual void Push(const Context& ctx, std::string_view key, memory::SensoryEvent event) = 0;
  virtual std::vector<memory::SensoryEvent> CheckBuffer(const Context& ctx,
                                                        std::string_view key) const = 0;
};

class UserMemoryService {
 public:
  virtual ~UserMemoryService() = default;
  virtual Result<memory::ResolvedUser> Resolve(const Context& ctx, std::string_view platform,
                                               std::string_view platform_user_id) = 0;
  virtual Status SetUserName(const Context& ctx, std::string_view user_id,
                             std::string_view name) = 0;
  virtual Status LinkIdentity(const Context& ctx, std::string_view user_id,
                              std::string_view platform, std::string_view platform_user_id) = 0;
};

// One set of parts; any may be absent.
struct MemoryParts {
  std::shared_ptr<EpisodicMemoryService> episodic;
  std::shared_ptr<CognitionMemoryService> cognition;
  std::shared_ptr<SensoryMemoryService> sensory;
  std::shared_ptr<UserMemoryService> users;
};

// The current parts, swapped as a whole. Thread-safe.
class MemoryPartsHolder {
 public:
  void Set(std::shared_ptr<const MemoryParts> parts) { parts_.store(std::move(parts)); }
  std::shared_ptr<const MemoryParts> Get() const { return parts_.load(); }

 private:
  std::atomic<std::shared_ptr<const MemoryParts>> parts_;
};

// Adapters over the memory package's own buffer and registry of people (not owned).
std::shared_ptr<SensoryMemoryService> SensoryServiceOf(memory::SensoryMemory* sensory);
std::shared_ptr<UserMemoryService> UserServiceOf(memory::UserManager* users);

// The first line of the trimmed text, trimmed, cut to `max` code points when max > 0.
std::string FirstLine(std::string_view text, size_t max);
// The edges of "memory.cognitive.add"; a failure carries the refusal's text.
Result<std::vector<CognitiveEdgeInput>> CognitiveEdgeInputs(const nlohmann::json& items);

// Registers the eleven subjects (nothing without a server). `parts` must outlive the server's
// use of the handlers; an empty holder answers every subject "... unavailable".
void RegisterMemoryBusHandlers(pluginbus::Server* server, const MemoryPartsHolder* parts);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_MEMORY_BUS_H_
