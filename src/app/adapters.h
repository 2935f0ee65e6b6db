// Adapters that join subsystems through the narrow interfaces each side declares. Used only by
// the application's phases.
#ifndef MAVREL_APP_ADAPTERS_H_
#define MAVREL_APP_ADAPTERS_H_

#include <utility>

#include "src/config/manager.h"
#include "src/context/compressor.h"
#include "src/llm/manager.h"
#include "src/llm/settings_reader.h"
#include "src/memory/memory_system.h"
#include "src/memory/sensory_buffer.h"
#include "src/memory/user_manager.h"
#include "src/perception/perception_manager.h"
#include "src/perception/transmission_manager.h"
#include "src/plugins/memory_bus.h"
#include "src/tools/send_message.h"

namespace mavrel::app::internal {

// The perception hub's sender resolution over memory's user manager (not owned).
class UserResolverAdapter final : public perception::UserResolver {
 public:
  explicit UserResolverAdapter(memory::UserManager* users) : users_(users) {}
  Result<std::string> ResolveUserID(const Context& ctx, std::string_view platform,
                                    std::string_view platform_user_id) override;

 private:
  memory::UserManager* users_;
};

// The perception hub's sensory queue over memory's sensory buffer (not owned).
class SensorySinkAdapter final : public perception::SensorySink {
 public:
  explicit SensorySinkAdapter(memory::SensoryMemory* sensory) : sensory_(sensory) {}
  void Push(const Context& ctx, std::string_view key, memory::SensoryEvent event) override {
    sensory_->Push(ctx, key, std::move(event));
  }

 private:
  memory::SensoryMemory* sensory_;
};

// send_message's outbound side over the transmission hub (not owned).
class MessageSenderAdapter final : public tools::MessageSender {
 public:
  explicit MessageSenderAdapter(perception::TransmissionManager* transmission)
      : transmission_(transmission) {}
  Result<perception::SendResult> Send(const Context& ctx,
                                      const perception::TransmissionTarget& target,
                                      perception::UnifiedMessage message) override;

 private:
  perception::TransmissionManager* transmission_;
};

// The gateway's settings reads over the settings manager (not owned).
class SettingsReaderAdapter final : public llm::SettingsReader {
 public:
  explicit SettingsReaderAdapter(config::Manager* config) : config_(config) {}
  std::optional<nlohmann::json> Get(std::string_view key) const override;
  std::optional<nlohmann::json> GetExplicit(std::string_view key) const override;

 private:
  config::Manager* config_;
};

// The model calls of the compressor and the assessor over the gateway (not owned).
class CompleterAdapter final : public context::Completer {
 public:
  explicit CompleterAdapter(llm::LLMManager* llm) : llm_(llm) {}
  Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& options) override {
    return llm_->Complete(ctx, purpose, messages, options);
  }

 private:
  llm::LLMManager* llm_;
};

// The plug-in bus's episodic subjects over the memory facade (not owned). Each call takes the
// facade's current back-end record and holds it while the store works, so a reload of the
// back ends in the meantime cannot pull the store from under the call.
class EpisodicServiceAdapter final : public plugins::EpisodicMemoryService {
 public:
  explicit EpisodicServiceAdapter(memory::MemorySystem* memory) : memory_(memory) {}
  std::optional<std::vector<memory::MemoryRecallResult>> Recall(const Context& ctx,
                                                                std::string_view query,
                                                                int top_k) override;
  std::optional<std::vector<memory::MemoryRecallResult>> SearchEpisodic(
      const Context& ctx, std::string_view user_id, std::string_view query, int top_k) override;
  Result<std::string> Store(const Context& ctx, std::string_view content,
                            std::string_view user_id, std::string_view user_name,
                            double importance, models::Time event_time,
                            std::optional<std::string> source_chain_id) override;

 private:
  memory::MemorySystem* memory_;
};

// The plug-in bus's cognition subjects over the memory facade (not owned); the record is held
// per call as above.
class CognitionServiceAdapter final : public plugins::CognitionMemoryService {
 public:
  explicit CognitionServiceAdapter(memory::MemorySystem* memory) : memory_(memory) {}
  Result<std::optional<plugins::CognitionContextView>> SearchCognition(const Context& ctx,
                                                                       std::string_view query,
                                                                       int top_k,
                                                                       int max_depth) override;
  Result<std::string> AddWithEdges(const Context& ctx, std::string_view node_type,
                                   std::string_view title, std::string_view content,
                                   std::optional<std::string> source_chain_id,
                                   const std::vector<plugins::CognitiveEdgeInput>& edges) override;
  Status Reinforce(const Context& ctx, const std::string& node_id, bool success) override;

 private:
  memory::MemorySystem* memory_;
};

}  // namespace mavrel::app::internal

#endif  // MAVREL_APP_ADAPTERS_H_
