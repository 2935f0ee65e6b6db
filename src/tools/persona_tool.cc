/*
 * Lets the agent rewrite its own persona by adding a version on top of the current one. Execute
 * reads the current version through a PersonaStore, fills in the fields according to the mode,
 * folds extra traits into the traits text and asks the store to create the successor. In
 * production use the store is a thin adapter over persona::Manager, while the interface lets
 * another implementation take its place.
 */
#include "src/tools/persona_tool.h"

#include <fmt/format.h>

#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/tools/args.h"

namespace mavrel::tools {

namespace {

// Forwards to a manager it does not own, which must outlive it.
class ManagerStore final : public PersonaStore {
 public:
  explicit ManagerStore(persona::Manager* m) : m_(m) {}
  Result<models::PersonaVersion> GetCurrent(const Context& ctx) override {
    return m_->GetCurrent(ctx);
  }
  Result<models::PersonaVersion> CreateNewVersion(
      const Context& ctx, const persona::NewVersionParams& params) override {
    return m_->CreateNewVersion(ctx, params);
  }

 private:
  persona::Manager* const m_;
};

}  // namespace

// A null manager gives a null store instead of an adapter that would crash on first use; Execute
// answers a null store with "persona manager unavailable".
std::unique_ptr<PersonaStore> PersonaStoreFor(persona::Manager* manager) {
  if (manager == nullptr) return nullptr;
  return std::make_unique<ManagerStore>(manager);
}

// Gives "" when there is nothing to add: no value, null or an empty object. Other values are kept
// as JSON text, so an empty array still yields "[]".
std::string CompactExtraTraits(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return "";
  std::string text = mavrel::json::Marshal(*value);
  if (text == "null" || text == "{}") return "";
  return text;
}

ToolDefinition SelfPersonaTool::Definition() const {
  ToolParameter mode =
      Param("mode", "string", "更新模式：merge=部分更新，replace=全量替换核心字段");
  mode.enum_values = {"merge", "replace"};
  mode.default_value = "merge";
  return ToolDefinition{
      .name = "update_self_persona",
      .description = "更新自己的名字与性格特征（内部工具，写入追加版本，支持 merge/replace）。",
      .parameters = {mode, Param("name", "string", "名字"), Param("traits", "string", "性格特征"),
                     Param("speaking_style", "string", "说话风格"),
                     Param("values", "string", "核心价值观"),
                     Param("extra_traits", "object", "额外人格特征（兼容旧参数，会合并进 traits）"),
                     Param("reason", "string", "更新原因（可选）")},
      .parallel_group = std::nullopt,
      .internal = true,
      .source = kSourceInProcess,
      .cleanup_supported = false};
}

Tool::Outcome SelfPersonaTool::Execute(const Context& ctx, const Args& args, const ToolContext&) {
  if (store_ == nullptr) return {.result = Failed("persona manager unavailable")};
  std::string mode(utf8::TrimSpace(StrArg(args, "mode")));
  // A missing or unknown mode becomes merge, the one that keeps existing fields. The match is
  // case-sensitive, so "REPLACE" merges too; applied_mode in the result tells the caller which
  // mode was used.
  if (mode != "merge" && mode != "replace") mode = "merge";

  Result<models::PersonaVersion> current = store_->GetCurrent(ctx);
  if (!current) return {.result = Failed(current.error().message())};

  // In "replace" mode the given fields stand alone, so a core field left out fails validation.
  const bool merge = mode == "merge";
  // In merge mode an empty string is the same as a missing argument, so a merge cannot clear a
  // field.
  auto field = [&](const char* key, const std::string& now) {
    std::string v = StrArg(args, key);
    if (v.empty() && merge) return now;
    return v;
  };
  persona::NewVersionParams params{
      .name = field("name", current->name),
      .traits = field("traits", current->traits),
      .speaking_style = field("speaking_style", current->speaking_style),
      .values = field("values", current->values),
      .change_reason = "",
      .changed_by = kSelfPersonaChangedBy,
      .supersedes_id = current->id,
  };
  const nlohmann::json* extra_value = nullptr;
  if (args.is_object()) {
    if (auto it = args.find("extra_traits"); it != args.end()) extra_value = &*it;
  }
  // Appended in both modes. With traits "calm" and {"a":1} the text becomes "calm", a line break,
  // then the label and {"a":1}. In replace mode without traits, the extra text alone makes up the
  // field.
  if (const std::string extra = CompactExtraTraits(extra_value); !extra.empty()) {
    if (!params.traits.empty()) params.traits += "\n";
    params.traits += "额外特征: " + extra;
  }
  params.change_reason = StrArg(args, "reason");
  if (params.change_reason.empty()) {
    params.change_reason = "internal self persona update (" + mode + ")";
  }

  Result<models::PersonaVersion> created = store_->CreateNewVersion(ctx, params);
  if (!created) return {.result = Failed(created.error().message())};
  // Returns both ids, so the caller can tell the new version from the one it supersedes.
  nlohmann::json data = {{"new_persona_id", created->id},
                         {"previous_persona_id", current->id},
                         {"applied_mode", mode}};
  return {.result = Succeeded(fmt::format("persona updated to version {}", created->id),
                              std::move(data))};
}

}  // namespace mavrel::tools
