/*
 * Carries calls from the perception hub, the send_message tool, the gateway and the plug-in bus to
 * the subsystems that do the work, and reshapes the results for the asking side. Each adapter
 * keeps a bare pointer, so the subsystem must outlive it. The memory adapters first take the
 * current back-end record, then test for the store they need, then call it. Without that store,
 * searches and recalls answer with an empty optional, while writes fail with an unavailable error.
 */
#include "src/app/adapters.h"

#include <utility>

#include "src/perception/message.h"
#include "src/plugins/bus_util.h"

namespace mavrel::app::internal {

// Passes on only the id of the resolved user; a failed lookup leaves through the macro before
// resolved can be read.
Result<std::string> UserResolverAdapter::ResolveUserID(const Context& ctx,
                                                       std::string_view platform,
                                                       std::string_view platform_user_id) {
  MAVREL_ASSIGN_OR_RETURN(memory::ResolvedUser resolved,
                          users_->Resolve(ctx, platform, platform_user_id));
  return resolved.user.id;
}

Result<perception::SendResult> MessageSenderAdapter::Send(
    const Context& ctx, const perception::TransmissionTarget& target,
    perception::UnifiedMessage message) {
  perception::SendOutcome outcome = transmission_->Send(ctx, target, std::move(message));
  // The outcome has room for an error beside a result. The error is tested first, so a result that
  // came with one is dropped.
  if (outcome.error) return Fail(*outcome.error);
  return std::move(outcome.result);
}

std::optional<nlohmann::json> SettingsReaderAdapter::Get(std::string_view key) const {
  // This interface passes no context, so the read runs on the background one. A JSON null becomes
  // an empty optional, while false, 0 and "" still come back as values.
  nlohmann::json v = config_->Get(Context::Background(), key);
  if (v.is_null()) return std::nullopt;
  return v;
}

// The gateway asks on every call: the stored value comes through the settings cache, which
// every write of the runtime updates at once.
std::optional<nlohmann::json> SettingsReaderAdapter::GetExplicit(std::string_view key) const {
  // No folding of null here, unlike Get: the manager's answer goes back as it is.
  return config_->GetStoredOK(Context::Background(), key);
}

std::optional<std::vector<memory::MemoryRecallResult>> EpisodicServiceAdapter::Recall(
    const Context& ctx, std::string_view query, int top_k) {
  // The test and the call below both go through this one record. Asking for the record twice could
  // test one and then use another after a reload.
  std::shared_ptr<const memory::MemoryBackends> b = memory_->Backends();
  if (!b->Episodic) return std::nullopt;
  return b->Episodic->Recall(ctx, query, top_k);
}

std::optional<std::vector<memory::MemoryRecallResult>> EpisodicServiceAdapter::SearchEpisodic(
    const Context& ctx, std::string_view user_id, std::string_view query, int top_k) {
  std::shared_ptr<const memory::MemoryBackends> b = memory_->Backends();
  if (!b->Episodic) return std::nullopt;
  // A person named by something that is no id has no list at all, which the bus shows apart
  // from a person without matching memories.
  if (!user_id.empty() && memory::NormalizeUUID(user_id).empty()) return std::nullopt;
  // The normalised id served only as a test; the store gets the id as the caller wrote it. An
  // empty user_id skips that test and also reaches the store.
  return b->Episodic->SearchEpisodic(ctx, user_id, query, top_k);
}

Result<std::string> EpisodicServiceAdapter::Store(const Context& ctx, std::string_view content,
                                                  std::string_view user_id,
                                                  std::string_view user_name, double importance,
                                                  models::Time event_time,
                                                  std::optional<std::string> source_chain_id) {
  std::shared_ptr<const memory::MemoryBackends> b = memory_->Backends();
  if (!b->Episodic) return Fail(plugins::UnavailableError("episodic memory unavailable"));
  return b->Episodic->Store(ctx, content, user_id, user_name, importance, event_time,
                            std::move(source_chain_id));
}

Result<std::optional<plugins::CognitionContextView>> CognitionServiceAdapter::SearchCognition(
    const Context& ctx, std::string_view query, int top_k, int max_depth) {
  std::shared_ptr<const memory::MemoryBackends> b = memory_->Backends();
  // A missing store is a success holding an empty optional, not an error, so callers have to check
  // both layers before reading the view.
  if (!b->Cognition) return std::optional<plugins::CognitionContextView>();
  memory::CognitionContext found = b->Cognition->SearchCognition(ctx, query, top_k, max_depth);
  // The ids are copied as strings in their iteration order, while the context lines are moved out
  // of the local result.
  std::vector<std::string> ids(found.node_ids.begin(), found.node_ids.end());
  return std::optional<plugins::CognitionContextView>(plugins::CognitionContextView{
      .context_lines = std::move(found.context_lines), .node_ids = std::move(ids)});
}

Result<std::string> CognitionServiceAdapter::AddWithEdges(
    const Context& ctx, std::string_view node_type, std::string_view title,
    std::string_view content, std::optional<std::string> source_chain_id,
    const std::vector<plugins::CognitiveEdgeInput>& edges) {
  std::shared_ptr<const memory::MemoryBackends> b = memory_->Backends();
  if (!b->Cognition) return Fail(plugins::UnavailableError("cognitive memory unavailable"));
  std::vector<memory::CognitiveEdgeInput> inputs;
  inputs.reserve(edges.size());
  // The bus and the memory side each have their own CognitiveEdgeInput, so edges are copied field
  // by field. A field added to both types is lost here until it is copied too.
  for (const plugins::CognitiveEdgeInput& e : edges) {
    inputs.push_back({.source_id = e.source_id, .target_id = e.target_id,
                      .relation = e.relation, .weight = e.weight});
  }
  return b->Cognition->AddWithEdges(ctx, node_type, title, content, std::move(source_chain_id),
                                    inputs);
}

// Without a store this fails, as AddWithEdges does, so the caller learns that nothing was
// recorded.
Status CognitionServiceAdapter::Reinforce(const Context& ctx, const std::string& node_id,
                                          bool success) {
  std::shared_ptr<const memory::MemoryBackends> b = memory_->Backends();
  if (!b->Cognition) return Fail(plugins::UnavailableError("cognitive memory unavailable"));
  return b->Cognition->Reinforce(ctx, node_id, success);
}

}  // namespace mavrel::app::internal
