/*
 * Builds the tools through which an agent finds, installs, opens, calls and closes applications.
 * Each tool pairs a definition with a lambda; Execute first makes sure there is a catalogue, then
 * the lambda reads its arguments, refuses a blank required one and calls the matching catalogue
 * method. Most answers pass through Control, which turns a value or an error into a tool result,
 * while CallApplicationTool returns the catalogue's outcome unchanged. The lambdas capture nothing
 * and receive the catalogue, context and arguments on each call.
 */
#include "src/tools/application_tools.h"

#include <cmath>
#include <functional>
#include <string>

#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/tools/args.h"

namespace mavrel::tools {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr char kCatalogUnavailable[] = "application catalog unavailable";

// Trimming first lets the callers' empty() test cover an absent argument and one of blanks alone,
// and the catalogue receives " notes " as "notes".
std::string TrimmedArg(const Args& args, std::string_view key) {
  return std::string(utf8::TrimSpace(StrArg(args, key)));
}

// Fills in what the application tools share, so that a registration states only its name,
// description, parameters and whether it is internal.
ToolDefinition Define(std::string name, std::string description,
                      std::vector<ToolParameter> params, bool internal) {
  return ToolDefinition{.name = std::move(name),
                        .description = std::move(description),
                        .parameters = std::move(params),
                        .parallel_group = std::nullopt,
                        .internal = internal,
                        .source = kSourceInProcess,
                        .cleanup_supported = false};
}

// One tool: a definition and the call it makes once the catalogue is known to be there.
class ApplicationTool final : public Tool {
 public:
  using Run = std::function<Outcome(ApplicationCatalog* catalog, const Context& ctx,
                                    const Args& args, const ToolContext& tc)>;
  ApplicationTool(ApplicationCatalog* catalog, ToolDefinition def, Run run)
      : catalog_(catalog), def_(std::move(def)), run_(std::move(run)) {}
  ToolDefinition Definition() const override { return def_; }
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override {
    // This comes before any argument is looked at, so without a catalogue a call that also lacks
    // its required argument still reports the catalogue.
    if (catalog_ == nullptr) return {Failed(kCatalogUnavailable), std::nullopt};
    return run_(catalog_, ctx, args, tc);
  }

 private:
  ApplicationCatalog* const catalog_;
  const ToolDefinition def_;
  const Run run_;
};

// A catalogue error ends up inside the ToolResult as a failed result; the outcome's own second
// member stays empty either way.
Tool::Outcome Control(const Result<ordered_json>& value) {
  return {ApplicationControlResult(value), std::nullopt};
}

Tool::Outcome Missing(std::string_view what) {
  return {Failed(std::string(what) + " is required"), std::nullopt};
}

}  // namespace

ToolResult ApplicationControlResult(const Result<ordered_json>& value) {
  if (!value) return Failed(value.error().message());
  std::string text = mavrel::json::Marshal(*value, {.escape_html = true, .prefix = "", .indent = "  "});
  ordered_json data = ordered_json::object();
  data["result"] = *value;
  return Succeeded(std::move(text), json(data));
}

std::vector<std::shared_ptr<Tool>> NewApplicationTools(ApplicationCatalog* catalog) {
  std::vector<std::shared_ptr<Tool>> out;
  // Captures by reference, which is sound because it is used only within this function. The order
  // of the add calls is the order of the returned list and must match kApplicationToolNames.
  auto add = [&](ToolDefinition def, ApplicationTool::Run run) {
    out.push_back(std::make_shared<ApplicationTool>(catalog, std::move(def), std::move(run)));
  };
  add(Define("ListApplications",
             "列出已安装的 App 及当前思维链已打开的实例。App 列表默认不在上下文中；需要知道有哪些 "
             "App 时必须调用本工具。这里只返回发现信息，不暴露 App 的具体工具。",
             {}, true),
      [](ApplicationCatalog* c, const Context& ctx, const Args&, const ToolContext& tc) {
        return Control(c->AgentList(ctx, tc.chain_id));
      });
  add(Define("SearchApplications",
             "按自然语言语义模糊检索已安装 App。检索使用与记忆系统相同的向量模型，并从本地持久化索引"
             "或 Milvus 返回相关 App；结果不包含具体工具定义。",
             {Param("query", "string", "需要完成的能力、场景或 App 名称", true),
              Param("limit", "integer",
                    "最多返回数量（1-50）；省略时使用 Applications 设置中的默认值")},
             true),
      [](ApplicationCatalog* c, const Context& ctx, const Args& args, const ToolContext& tc) {
        std::string query = TrimmedArg(args, "query");
        if (query.empty()) return Missing("query");
        // Stays 0 when the limit is left out or is not a JSON number, so the text "5" also gives
        // 0. The catalogue receives that 0 as it is.
        int limit = 0;
        if (args.is_object()) {
          auto it = args.find("limit");
          if (it != args.end() && it->is_number()) {
            // Truncates toward zero, so 2.7 becomes 2 and -2.7 becomes -2. The clamp must come
            // before the cast, because converting a double beyond the range of int is undefined;
            // 5e12, for example, is cut to 1e9, which fits a 32-bit int.
            double v = std::trunc(it->get<double>());
            if (v > 1e9) v = 1e9;
            if (v < -1e9) v = -1e9;
            limit = static_cast<int>(v);
          }
        }
        return Control(c->AgentSearch(ctx, tc.chain_id, query, limit));
      });
  add(Define("InstallApplication",
             "从本地 App 包目录热安装 App 到用户应用目录，无需重启 Mavrel。目录必须包含有效的 "
             "application.json；远程仓库应先用 terminal 下载到本地临时目录。安装只更新发现索引，"
             "不会自动打开 App。",
             {Param("path", "string", "包含 application.json 的本地绝对或相对目录", true)}, false),
      [](ApplicationCatalog* c, const Context& ctx, const Args& args, const ToolContext&) {
        // Only the surrounding blanks are removed; a relative path such as "rel/dir" is passed on
        // still relative. No chain id goes along, unlike in the other tools.
        std::string path = TrimmedArg(args, "path");
        if (path.empty()) return Missing("path");
        return Control(c->AgentInstall(ctx, path));
      });
  add(Define("OpenApplication",
             "打开一个 App 的全新隔离实例。打开后，该实例的具体工具 Schema "
             "会出现在下一轮动态上下文中，名称为 AppID.Instance.ToolName；使用常驻 "
             "CallApplicationTool 调用。同一 App 可多次打开以获得互不共享状态的实例。",
             {Param("application", "string", "ListApplications/SearchApplications 返回的 App ID 或唯一名称",
                    true),
              Param("config", "object", "仅传给这个新实例的可选启动配置")},
             false),
      [](ApplicationCatalog* c, const Context& ctx, const Args& args, const ToolContext& tc) {
        std::string app = TrimmedArg(args, "application");
        if (app.empty()) return Missing("application");
        // Stays empty unless the argument is a JSON object. Any other value, even a text holding
        // an object, is dropped without an error, so the catalogue can tell "no config" from an
        // empty object.
        std::optional<json> config;
        if (args.is_object()) {
          auto it = args.find("config");
          if (it != args.end() && it->is_object()) config = *it;
        }
        return Control(c->AgentOpen(ctx, tc.chain_id, app, config));
      });
  add(Define("CallApplicationTool",
             "调用当前思维链已打开 App 实例的具体工具。name 必须使用动态上下文中列出的完整规范名称"
             "（例如 browser.1.navigate），arguments 必须符合对应 Schema。这个稳定分发器避免 App "
             "工具变化破坏系统提示前缀缓存。",
             {Param("name", "string", "完整 App 工具名，格式 AppID.Instance.ToolName", true),
              Param("arguments", "object", "传给 App 工具的参数对象")},
             false),
      [](ApplicationCatalog* c, const Context& ctx, const Args& args,
         const ToolContext& tc) -> Tool::Outcome {
        std::string name = TrimmedArg(args, "name");
        if (name.empty()) return Missing("name");
        // The default when "arguments" is absent, blank text or another kind such as 7. An object
        // is taken as it stands, and a non-blank text is parsed as JSON.
        json call_args = json::object();
        if (args.is_object()) {
          auto it = args.find("arguments");
          if (it != args.end() && it->is_object()) {
            call_args = *it;
          } else if (it != args.end() && it->is_string() &&
                     !utf8::TrimSpace(it->get<std::string>()).empty()) {
            auto parsed = mavrel::json::Parse(it->get<std::string>());
            // Text such as "[1]" parses well but is no object. Turning it into an error here lets
            // the single check below report it in the same form as a syntax error.
            if (parsed && !parsed->is_object()) {
              parsed = Fail(Error("cannot unmarshal a non-object into an object"));
            }
            if (!parsed) {
              return {Failed("arguments must be an object: " + parsed.error().message()),
                      std::nullopt};
            }
            // Reached only with a parsed object, so the catalogue is never handed an array or a
            // scalar as arguments.
            call_args = std::move(*parsed);
          }
        }
        // The caller's context is const, so a copy carries the trimmed chain id. The catalogue
        // gets that id both as a parameter and inside the context, and the two must agree.
        ToolContext inner = tc;
        inner.chain_id = std::string(utf8::TrimSpace(tc.chain_id));
        // The outcome is returned without Control, since AgentCall already yields a complete one.
        return c->AgentCall(ctx, inner.chain_id, name, call_args, inner);
      });
  add(Define("CloseApplication",
             "关闭当前思维链拥有的 App 实例，终止其隔离进程并立即从后续上下文移除该实例的全部工具。"
             "完成操作后应及时关闭无用实例。",
             {Param("instance", "string", "OpenApplication 返回的完整实例 ID，例如 browser.2", true)},
             false),
      [](ApplicationCatalog* c, const Context& ctx, const Args& args, const ToolContext& tc) {
        // Expects the full instance id, such as browser.2; only blanks around it are removed
        // before the catalogue looks it up for the calling chain.
        std::string instance = TrimmedArg(args, "instance");
        if (instance.empty()) return Missing("instance");
        return Control(c->AgentClose(ctx, tc.chain_id, instance));
      });
  return out;
}

}  // namespace mavrel::tools
