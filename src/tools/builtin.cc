/*
 * Builds the built-in and the chain tools and hands them to a registry. BuiltinTools only
 * constructs, while RegisterBuiltinTools also connects the terminal tool to the registry's secrets
 * before giving each tool away. The chain tools are built around one brain pointer and registered
 * separately.
 */
#include "src/tools/builtin.h"

#include "src/base/utf8.h"
#include "src/tools/file_editor.h"
#include "src/tools/fetch/fetch.h"
#include "src/tools/file_tools.h"
#include "src/tools/search/search.h"

namespace mavrel::tools {

// Pieces are trimmed and empty ones dropped, so " a, ,b," gives "a" and "b", and a blank text
// gives an empty list.
std::vector<std::string> SplitConfigCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = utf8::TrimSpace(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void ApplyDisabledTools(Registry& registry, std::string_view setting) {
  registry.SetDisabled(SplitConfigCSV(setting));
}

// The file reader and the file writer are each built twice, under two names, with the same
// settings.
std::vector<std::shared_ptr<Tool>> BuiltinTools(const BuiltinToolDeps& deps) {
  const std::shared_ptr<const PrivateFiles>& private_files = deps.private_files;
  std::vector<std::shared_ptr<Tool>> out = {
      std::make_shared<TerminalSessionTool>(deps.terminal),
      std::make_shared<FileReaderTool>("read_file", kFileReaderMaxBytes, private_files),
      std::make_shared<FileReaderTool>("file_reader", kFileReaderMaxBytes, private_files),
      std::make_shared<FileWriterTool>("write_file", private_files),
      std::make_shared<FileWriterTool>("file_writer", private_files),
      std::make_shared<FileEditorTool>(private_files),
  };
  const web::SettingsGetter settings = web::OrFallback(deps.settings);
  // The purpose is read once, here, so this tool gets a fixed value, whereas the fetch and search
  // tools receive the getter itself.
  out.push_back(std::make_shared<MultimodalAnalyzeTool>(
      deps.multimodal, MultimodalPurpose(settings(Context::Background(), kMultimodalPurposeKey,
                                                  kDefaultMultimodalPurpose)),
      private_files));
  if (deps.persona != nullptr) out.push_back(std::make_shared<SelfPersonaTool>(deps.persona));
  out.push_back(fetch::NewFetchTool(settings));
  out.push_back(search::NewSearchTool(settings));
  return out;
}

Status RegisterBuiltinTools(Registry& registry, const BuiltinToolDeps& deps) {
  for (std::shared_ptr<Tool>& tool : BuiltinTools(deps)) {
    // This has to come before the move below, which leaves `tool` empty. The callback holds the
    // registry by reference and asks for the secrets anew on each call.
    if (auto* terminal = dynamic_cast<TerminalSessionTool*>(tool.get())) {
      // The registry owns the tool, so it outlives every call of the source.
      terminal->SetSecretSource([&registry] { return registry.KnownSecrets(); });
    }
    // The first failure ends the loop and is returned; tools handed over before it are not taken
    // back here.
    MAVREL_RETURN_IF_ERROR(registry.Register(std::move(tool)));
  }
  return OK();
}

// The alias wraps an IdleModeTool of its own, not the instance listed before it.
std::vector<std::shared_ptr<Tool>> ChainTools(BrainAccessor* brain) {
  return {
      std::make_shared<SpawnChainTool>(brain),
      std::make_shared<CloseChainTool>(brain),
      std::make_shared<FinishChainTool>(brain),
      std::make_shared<ResumeChainTool>(brain),
      std::make_shared<SendToChainTool>(brain),
      std::make_shared<RoutePerceptionToChainTool>(brain),
      std::make_shared<InspectChainsTool>(brain),
      std::make_shared<IdleModeTool>(brain),
      std::make_shared<IdleModeAliasTool>(std::make_shared<IdleModeTool>(brain)),
  };
}

// Results are dropped, so one refused tool does not keep the others from being registered.
void RegisterChainTools(Registry& registry, BrainAccessor* brain) {
  for (std::shared_ptr<Tool>& tool : ChainTools(brain)) {
    (void)registry.Register(std::move(tool));
  }
}

}  // namespace mavrel::tools
