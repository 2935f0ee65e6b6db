// The terminal tool's side of redaction: where its secrets come from. What it hides, and how
// cuts are handled, is in redaction.h.
#include <mutex>

#include "src/tools/redaction.h"
#include "src/tools/terminal_session.h"

namespace mavrel::tools {

void TerminalSessionTool::SetSecretSource(std::function<std::vector<std::string>()> source) {
  std::lock_guard<std::mutex> lock(mu_);
  secrets_ = source ? std::make_shared<const std::function<std::vector<std::string>()>>(
                          std::move(source))
                    : nullptr;
}

SecretMatcher TerminalSessionTool::Secrets() const {
  std::shared_ptr<const std::function<std::vector<std::string>()>> source;
  {
    std::lock_guard<std::mutex> lock(mu_);
    source = secrets_;
  }
  return SecretMatcher(source != nullptr ? (*source)() : std::vector<std::string>{});
}

}  // namespace mavrel::tools
