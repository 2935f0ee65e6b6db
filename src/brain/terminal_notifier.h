// The terminal tool's completion notifier: records a finished background command in its chain
// as a "command_complete" system node and wakes the chain, which sees it at its next think.
// Runs on the terminal session's waiter thread; safe for concurrent use. The chain store and
// the brain are not owned and must outlive the notifier.
#ifndef MAVREL_BRAIN_TERMINAL_NOTIFIER_H_
#define MAVREL_BRAIN_TERMINAL_NOTIFIER_H_

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/logging/logging.h"
#include "src/tools/terminal_session.h"

namespace mavrel::context {
class ChainManager;
}

namespace mavrel::brain {

class Brain;

// The content of the node OnCommandComplete appends.
nlohmann::json CommandCompleteContent(const tools::CommandCompleteInfo& info);

class TerminalCompletionNotifier final : public tools::CompletionNotifier {
 public:
  // The runtime's known secrets, asked for at every notice (tools::Registry::KnownSecrets).
  using SecretSource = std::function<std::vector<std::string>()>;

  // `brain` may be null (nothing is woken); `log` carries component "terminal_notifier". The
  // command and the output summary of a notice lose every secret of `secrets` (when given),
  // as a tool result does, before they enter the chain.
  TerminalCompletionNotifier(context::ChainManager* chains, Brain* brain, logging::Logger log,
                             SecretSource secrets = nullptr);
  void OnCommandComplete(const Context& ctx, const tools::CommandCompleteInfo& info) override;

 private:
  context::ChainManager* const chains_;
  Brain* const brain_;
  logging::Logger log_;
  const SecretSource secrets_;
};

}  // namespace mavrel::brain

#endif  // MAVREL_BRAIN_TERMINAL_NOTIFIER_H_
