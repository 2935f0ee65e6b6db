/*
 * Carries a finished command from the terminal tool into its chain. A notice passes through in a
 * fixed order: its chain id is parsed, its texts are redacted on a copy, the node is appended, and
 * only then is the chain woken. A failure before the wake ends the notice there, with nothing
 * retried and no error returned to the caller.
 */
#include "src/brain/terminal_notifier.h"

#include <fmt/format.h>

#include "src/base/gofmt.h"
#include "src/base/uuid.h"
#include "src/brain/brain.h"
#include "src/context/chain_store.h"
#include "src/tools/registry.h"

namespace mavrel::brain {

// The status is derived from the exit code: 0 gives "success", 3 gives "exit code 3". The duration
// becomes Go-style text, so 62500 ms reads "1m2.5s".
nlohmann::json CommandCompleteContent(const tools::CommandCompleteInfo& info) {
  return {{"event", "command_complete"},
          {"command", info.command},
          {"session_id", info.session_id},
          {"exit_code", info.exit_code},
          {"status", info.exit_code == 0 ? std::string("success")
                                         : fmt::format("exit code {}", info.exit_code)},
          {"duration", gofmt::FormatDuration(info.duration)},
          {"output_summary", info.output_summary}};
}

TerminalCompletionNotifier::TerminalCompletionNotifier(context::ChainManager* chains, Brain* brain,
                                                       logging::Logger log, SecretSource secrets)
    : chains_(chains), brain_(brain), log_(std::move(log)), secrets_(std::move(secrets)) {}

void TerminalCompletionNotifier::OnCommandComplete(const Context& ctx,
                                                   const tools::CommandCompleteInfo& info) {
  Result<std::string> chain_id = ParseUUID(info.chain_id);
  if (!chain_id) {
    log_.Warn("terminal_notify: invalid chainID",
              {{"chainID", info.chain_id}, {"err", chain_id.error()}});
    return;
  }
  if (chains_ == nullptr) return;
  // The notice is const, so redaction works on a copy; without a secret source the copy goes on
  // unchanged.
  tools::CommandCompleteInfo shown = info;
  if (secrets_) {
    // The terminal tool cut the summary with the bytes after it in view, so a secret cut off
    // at its end is gone already; what is left is redacted like any tool text.
    const tools::SecretMatcher secrets(secrets_());
    shown.command = secrets.Redact(info.command);
    shown.output_summary = secrets.Redact(info.output_summary);
  }
  Result<context::Node> node = chains_->AppendNode(
      ctx, {.chain_id = *chain_id,
            .node_type = "system",
            .role = "system",
            .content = CommandCompleteContent(shown),
            .metadata = {{"source", "terminal_completion_notifier"}}});
  // A chain is not woken for a node it could not read.
  if (!node) {
    log_.Warn("terminal_notify: append node failed",
              {{"chainID", *chain_id}, {"err", node.error()}});
    return;
  }
  // Waking comes after the append: a chain woken earlier could think before the node is there and
  // miss it.
  if (brain_ != nullptr) brain_->WakeupChain(*chain_id);
  // The log takes the command from the redacted copy, as the node does; info.command would put the
  // original text in the log.
  log_.Debug("terminal_notify: command complete notified", {{"chainID", *chain_id},
                                                            {"sessionID", info.session_id},
                                                            {"command", shown.command},
                                                            {"exitCode", info.exit_code}});
}

}  // namespace mavrel::brain
