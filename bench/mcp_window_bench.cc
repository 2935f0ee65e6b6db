// MCP: the size of one brain request with 5,000 MCP tools registered beside a sound server, as
// a ratio of a 128k window: the tools the request offers (by the brain's own rule), the system
// prompt that lists them and a one-message chain, counted by the context builder. Beside it the
// same request offering every tool, as it was before tools had a share of the window.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/base/context.h"
#include "src/brain/brain.h"
#include "src/brain/tool_offer.h"
#include "src/context/context_builder.h"
#include "src/mcpadapter/adapter.h"
#include "src/models/chain.h"
#include "src/tools/registry.h"

namespace mavrel::brain {
namespace {

constexpr int64_t kWindow = 128000;

int64_t RequestTokens(Brain& brain, const context::ContextBuilder& builder,
                      const std::vector<tools::ToolDefinition>& defs) {
  models::Chain chain;
  chain.is_main = true;
  context::BuildOptions opts;
  opts.system_prompt = brain.TEST_BuildSystemPrompt(Context::Background(), defs, chain);
  for (const auto& d : defs) opts.tool_defs.push_back(tools::ToLLMDefinition(d));
  opts.window_size = kWindow;
  context::Node message;
  message.id = "n1";
  message.sequence = 1;
  message.node_type = "perception";
  message.role = "user";
  message.content = {{"text", "请用 echo 工具回显这句话"}};
  return builder.Build({message}, opts).total_tokens;
}

int Run() {
  auto server = [](const std::string& id, int tools) {
    mcpadapter::ServerConfig s{
        .id = id,
        .command = {"/usr/bin/python3", "-S",
                    std::string(MAVREL_MCP_TESTDATA) + "/scripted_server.py", "normal"}};
    if (tools > 0) s.env = {{"MCP_SCRIPT_TOOLS", "[]"}, {"MCP_SCRIPT_TOOL_COUNT", std::to_string(tools)}};
    return s;
  };
  tools::Registry registry;
  auto adapter = mcpadapter::Adapter::New();
  if (!adapter->Start(Context::Background(), {server("big", 5000), server("good", 0)}, &registry)) {
    fmt::print("bench: mcp_5000_tools_request failed to start the servers\n");
    return 1;
  }
  const std::vector<tools::ToolDefinition> all = registry.List();
  Brain brain(BrainOptions{});
  context::ContextBuilder builder(context::kDefaultReserveForOutput, false, 0);
  const ToolOffer offer = OfferTools(
      all, static_cast<int64_t>(kDefaultToolWindowRatio * static_cast<double>(kWindow)),
      kDefaultToolsPerServer);
  const int64_t offered = RequestTokens(brain, builder, offer.offered);
  const int64_t unbounded = RequestTokens(brain, builder, all);
  adapter->Stop();
  fmt::print(
      "bench: mcp_5000_tools_request_tokens {} tokens ratio {:.3f} vs window_128000 (lower is "
      "better)\n",
      offered, static_cast<double>(offered) / kWindow);
  fmt::print("bench: mcp_5000_tools_offered {} tools of {}\n", offer.offered.size(), all.size());
  fmt::print(
      "bench: mcp_5000_tools_all_offered_request_tokens {} tokens ratio {:.3f} vs window_128000 "
      "(lower is better)\n",
      unbounded, static_cast<double>(unbounded) / kWindow);
  return offered <= kWindow ? 0 : 1;
}

}  // namespace
}  // namespace mavrel::brain

int main() { return mavrel::brain::Run(); }
