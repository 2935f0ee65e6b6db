// The descriptions of the settings shown by the console's settings page, one per key, and the
// fallback for a key without one.
#include <map>
#include <string>
#include <string_view>

#include "src/api/handlers/config_schema.h"

namespace mavrel::handlers {

namespace {

using Table = std::map<std::string_view, std::string_view, std::less<>>;

// Built on the first call, under the language's guarantee that concurrent first callers wait for a
// single initialisation. Keys and texts are views into string literals, which last for the whole
// program; an entry made from a temporary string would dangle. The map keeps one entry per key, so
// a key listed twice compiles without complaint and loses one of its texts. The order and grouping
// of the rows have no effect on lookup, because the map sorts by key.
const Table& Descriptions() {
  static const Table kTable = {
      // brain
      {"brain.enabled", "控制 大脑主循环是否启动。关闭后主循环停止，记忆学习和工具执行不会继续由大脑触发。"},
      {"brain.main_paused", "暂停主链思考。暂停期间感知仍会被记录，恢复后主链继续处理积压内容。"},
      {"brain.timezone", "大脑生成时间上下文时使用的时区，例如 Asia/Shanghai。留空时使用系统时区。"},
      {"brain.active_cooldown_seconds", "主链完成一次活跃思考后的冷却时间，单位秒。冷却期内不会因空闲规则再次唤醒。"},
      {"brain.thinking_interval_seconds", "主循环两次定时思考之间的间隔，单位秒。数值越小思考越频繁，模型调用也越多。"},
      {"brain.min_think_interval_ms", "两次思考之间的最短间隔，单位毫秒，用于防止感知密集时连续调用模型。"},
      {"brain.force_think_after_no_thinking_seconds", "长时间没有思考时强制触发一次思考的阈值，单位秒。设为 0 表示不强制。"},
      {"brain.tool_call_arguments_format", "工具调用参数的书写格式。json 适合大多数模型，xml 适合对 JSON 转义不稳定的模型。"},
      {"brain.maintenance_enabled", "启用后台维护任务，例如重要性评估和过期数据整理。保存后会切换维护模块。"},
      {"brain.maintenance_interval_seconds", "后台维护任务的运行间隔，单位秒。"},
      {"brain.schedule_learning_on_perception", "收到新感知时是否安排一次记忆学习任务，使新内容更快进入长期记忆。"},
      {"brain.before_think_memory_enabled", "思考前是否先检索相关记忆并注入上下文。关闭可减少检索开销，但回答缺少长期记忆支撑。"},
      {"brain.auto_recall.enabled", "思考进行中时在后台持续召回记忆：根据链上最新的节点生成检索语句，把找到的情景记忆和认知放进下一次思考。会额外调用模型（用途 auto_recall_query）。"},
      {"brain.auto_recall.nearby_nodes", "后台召回生成检索语句时读取的链上最新节点数。"},
      {"brain.auto_recall.episodic_top_k", "后台召回每次最多取回的情景记忆条数。"},
      {"brain.auto_recall.cognition_top_k", "后台召回每次最多取回的认知条数。"},
      {"brain.auto_recall.cognition_max_depth", "后台召回沿认知图谱的关系向外展开的最大层数。"},
      {"brain.auto_recall.min_interval_ms", "后台召回两次检索之间的最短间隔，单位毫秒；链上没有新节点时也按这个间隔等待。"},
      {"brain.auto_recall_on_perception", "收到感知时是否自动召回相关记忆，并作为系统节点写入链中。"},
      {"brain.auto_recall.mode", "自动召回使用的记忆类型：hybrid 同时检索情景与认知记忆，episodic 仅情景记忆，cognition 仅认知记忆。"},
      {"brain.recall.episodic_top_k", "思考前召回的情景记忆条数上限。"},
      {"brain.recall.cognition_top_k", "思考前召回的认知节点条数上限。"},
      {"brain.recall.cognition_max_depth", "认知图谱召回时沿关系扩展的最大深度。深度越大上下文越丰富，检索也越慢。"},
      {"brain.idle_condition_prompt", "判断链是否进入空闲状态时附加给模型的提示词。留空时使用内置提示。"},
      {"brain.idle_chain_states", "各链 idle 状态的持久化快照。通常由系统写入，手动修改需保持 JSON 结构正确。"},
      {"brain.context_window_size", "上下文窗口大小，单位 token。设为 0 时使用模型路由给出的窗口大小。"},
      {"brain.compression_enabled", "启用上下文压缩。链上内容接近窗口上限时，较早的节点会被总结为摘要节点。"},
      {"brain.compression_trigger_ratio", "上下文使用量达到该比例时触发压缩，例如 0.7 表示 70%。应低于 hard_limit_ratio。"},
      {"brain.compression_hard_limit_ratio", "上下文使用量达到该比例后硬切兜底（直接丢弃最旧节点），例如 0.95 表示 95%。应高于 trigger_ratio。"},
      {"brain.tool_definitions_window_ratio", "MCP 工具定义（含系统提示里的工具清单）最多占模型上下文窗口的比例；内置与链工具另计，总是提供；各 MCP server 平分这一份额。"},
      {"brain.tools_offered_per_server", "每次请求中单个 MCP server 最多提供给模型的工具数；设为 0 表示不限。"},
      {"brain.compression_min_nodes", "链上可见节点数达到该数量后才会考虑压缩。"},
      {"brain.tool_result_visible_chars", "单条工具结果在上下文中可见的字符上限，超出部分保存到文件并以预览显示。最小 256。"},
      {"brain.tool_result_visible_ratio", "单条工具结果可占用上下文窗口的比例上限，与字符预算取较小者，例如 0.1 表示 10%。"},
      {"brain.tool_error_visible_chars", "单条工具错误信息在上下文中可见的字符上限。最小 64。"},
      {"brain.perception_visible_chars", "单条感知内容在上下文中可见的字符上限，超出部分保存到文件并以预览显示。最小 256。"},
      {"brain.perception_visible_ratio", "单条感知内容可占用上下文窗口的比例上限，与字符预算取较小者。"},
      {"brain.compression_protected_recent", "压缩与硬截断时保护的最近节点数（至少 1），这些节点始终保持原文。"},
      {"brain.compression_min_span_nodes", "一个压缩片段至少包含的节点数，片段过短时不压缩。"},
      {"brain.compression_max_parallel_spans", "同时进行压缩的片段数上限，用于限制并发的总结调用。"},
      {"brain.compression_max_span_nodes", "一个压缩片段最多包含的节点数。"},
      {"brain.max_compression_rounds", "一次思考前最多进行的压缩轮数，超过后改用硬切兜底。"},
      {"brain.importance_assessment_enabled", "启用节点重要性评估。评估结果影响压缩时保留哪些内容。"},
      {"brain.importance_assessment_cooldown_minutes", "同一条链两次重要性评估之间的冷却时间，单位分钟。"},
      {"brain.importance_assessment_batch_size", "每批交给模型评估的节点数。"},
      {"brain.importance_assessment_max_batches", "一次评估任务最多处理的批次数。"},
      {"brain.importance_reassess_hours", "节点评估后经过多少小时可再次评估，单位小时。设为 0 表示不重新评估。"},
      {"brain.allow_spawn_chain", "是否允许大脑创建子链处理独立任务。关闭后创建子链的工具会被拒绝。"},
      {"brain.preemption_enabled", "启用抢占。思考进行中收到新的高优先级感知时，会取消当前调用并重新思考。"},
      {"brain.child_chain_max_consecutive_errors", "子链连续出错达到该次数后自动停止，避免反复失败消耗调用。"},
      {"brain.llm_connect_timeout_seconds", "所有模型调用建立连接的超时时间，单位秒。未设置时为内置的 30 秒；设为 0 表示不限制。模型自己的超时字段优先。"},
      {"brain.llm_first_token_timeout_seconds", "所有模型调用等待首个有效响应的超时时间，单位秒。未设置时为内置的 300 秒；设为 0 表示不限制。模型自己的超时字段优先。"},
      {"brain.llm_read_idle_timeout_seconds", "流式响应两段数据之间允许的最长空闲时间，单位秒。未设置时为内置的 120 秒；设为 0 表示不限制。模型自己的超时字段优先。"},
      {"brain.llm_total_timeout_seconds", "单个模型一次调用的总时限，单位秒。未设置时为内置的 900 秒；设为 0 表示不限制。模型自己的超时字段优先。"},
      {"brain.llm_connect_timeout_seconds.brain_thinking", "仅对大脑思考调用生效的连接超时覆盖，单位秒；只在全局值未设置时生效，设为 0 表示不限制。"},
      {"brain.llm_first_token_timeout_seconds.brain_thinking", "仅对大脑思考调用生效的首响应超时覆盖，单位秒；只在全局值未设置时生效，设为 0 表示不限制。"},
      {"brain.llm_read_idle_timeout_seconds.brain_thinking", "仅对大脑思考调用生效的读取空闲超时覆盖，单位秒；只在全局值未设置时生效，设为 0 表示不限制。"},
      {"brain.llm_total_timeout_seconds.brain_thinking", "仅对大脑思考调用生效的单模型总超时覆盖，单位秒；只在全局值未设置时生效，设为 0 表示不限制。"},
      // memory
      {"memory.embedding.api_base", "嵌入服务的接口地址，兼容 OpenAI 的 /embeddings 接口。"},
      {"memory.embedding.api_key", "嵌入服务访问密钥。保存后不回显明文。"},
      {"memory.embedding.model", "生成向量使用的 嵌入模型名称。更换模型后需要重建向量索引。"},
      {"memory.embedding.dimensions", "嵌入向量维度，必须与所选模型的输出一致。"},
      {"memory.milvus.uri", "Milvus 服务地址，例如 http://127.0.0.1:19530。仅在向量存储后端为 milvus 时使用。"},
      {"memory.milvus.username", "连接 Milvus 的用户名。"},
      {"memory.milvus.password", "连接 Milvus 的密码。保存后不回显明文。"},
      {"memory.milvus.api_key", "连接 Milvus 或托管服务的访问密钥。保存后不回显明文。"},
      {"memory.milvus.db_name", "Milvus 中存放记忆集合的数据库名称。"},
      {"memory.milvus.tls", "连接 Milvus 时是否使用 TLS 加密。"},
      {"memory.tool_param_validator.enabled", "启用工具参数校正：根据以往成功的调用修正模型给出的工具参数。"},
      {"memory.recall.result_mode", "记忆召回结果的呈现方式：pruned 返回裁剪后的原始记忆，llm_summary 由模型总结后返回。"},
      {"memory.recall.summary.max_input_chars", "交给模型总结的召回内容字符上限。"},
      {"memory.recall.summary.max_output_tokens", "召回总结的输出 token 上限。"},
      {"memory.recall.summary.timeout_seconds", "管理页执行 LLM 记忆召回总结的超时时间，单位秒；有效范围 10 到 115 秒。"},
      {"memory.periodic_learning.episodic_enabled", "启用定期情景记忆学习，从链上新内容中提取事件记忆。保存后会切换对应模块。"},
      {"memory.periodic_learning.episodic_interval_seconds", "定期情景记忆学习的间隔，单位秒。"},
      {"memory.periodic_learning.cognition_enabled", "启用定期认知学习，从链上新内容中提取知识节点和关系。保存后会切换对应模块。"},
      {"memory.periodic_learning.cognition_interval_seconds", "定期认知学习的间隔，单位秒。"},
      {"memory.consolidation_enabled", "启用记忆整合，合并重复或相近的记忆。"},
      {"memory.semantic.enabled", "启用语义检索。关闭后记忆检索只使用关键词匹配。"},
      {"memory.cognition.extractor.target_node_limit", "一次认知提取最多处理的目标节点数。"},
      {"memory.cognition.extractor.target_char_budget", "一次认知提取中目标节点内容的字符预算。"},
      {"memory.cognition.extractor.full_context_limit", "认知提取时附带的完整上下文节点数上限。"},
      {"memory.cognition.extractor.full_context_char_budget", "认知提取时附带的完整上下文字符预算。"},
      {"memory.cognition.extractor.dialogue_limit", "认知提取时附带的对话节点数上限。"},
      {"memory.cognition.extractor.dialogue_char_budget", "认知提取时附带的对话内容字符预算。"},
      {"memory.cognition.extractor.node_text_limit", "认知提取时单个节点文本的字符上限，超出部分被截断。"},
      {"memory.cognition.extractor.max_input_tokens", "一次认知提取调用的输入 token 上限。"},
      {"memory.cognition.dedup.threshold_reject", "新认知节点与已有节点相似度达到该阈值时视为重复并丢弃。应不低于 merge 阈值。"},
      {"memory.cognition.dedup.threshold_merge", "相似度达到该阈值时把新节点合并进已有节点。应介于 similar 与 reject 阈值之间。"},
      {"memory.cognition.dedup.threshold_similar", "相似度达到该阈值时为新节点追加 similar_to 关系。"},
      {"memory.reranker.enabled", "启用重排服务，对召回结果按相关性重新排序。"},
      {"memory.reranker.api_base", "重排服务的接口地址。"},
      {"memory.reranker.api_key", "重排服务访问密钥。保存后不回显明文。"},
      {"memory.reranker.model", "重排使用的模型名称。"},
      {"memory.reranker.timeout_seconds", "重排请求的超时时间，单位秒。超时后使用未重排的结果。"},
      // applications
      {"applications.enabled", "启用 应用运行时。关闭后不能打开新的应用实例。"},
      {"applications.search.backend", "应用语义搜索的后端：builtin 使用内置索引，milvus 使用外部向量数据库。"},
      {"applications.search.default_limit", "应用搜索默认返回的结果数，范围 1 到 50。"},
      {"applications.open_timeout_seconds", "打开应用实例的超时时间，单位秒。"},
      {"applications.tool_timeout_seconds", "调用应用工具的超时时间，单位秒。"},
      {"applications.instance_idle_ttl_seconds", "应用实例空闲多久后自动关闭，单位秒。设为 0 表示不自动关闭。"},
      {"vector_store.backend", "记忆向量存储后端。in-process 适合本地轻量运行，milvus 用于外部向量数据库。"},
      // tools
      {"tools.disabled_tools", "停用的工具名称，以逗号分隔。保存后立即从可用工具中移除。"},
      {"tools.multimodal.purpose", "多模态分析工具调用模型时使用的用途名称，对应模型路由中的用途。"},
      {"tools.search.provider", "网页搜索使用的服务：searxng、brave、tavily 或 zhipu。"},
      {"tools.search.searxng_url", "SearXNG 实例地址。未配置时 searxng 搜索不可用。"},
      {"tools.search.searxng_proxy", "访问 SearXNG 时使用的代理地址，留空表示直连。"},
      {"tools.search.brave_api_key", "Brave 搜索 访问密钥。保存后只显示已设置状态，不回显明文。"},
      {"tools.search.brave_proxy", "访问 Brave 搜索 时使用的代理地址，留空表示直连。"},
      {"tools.search.tavily_api_key", "Tavily 搜索访问密钥。保存后只显示已设置状态，不回显明文。"},
      {"tools.search.tavily_base_url", "Tavily 搜索接口地址。未配置时 tavily 搜索不可用。"},
      {"tools.search.tavily_proxy", "访问 Tavily 搜索时使用的代理地址，留空表示直连。"},
      {"tools.search.zhipu_api_key", "智谱搜索访问密钥。保存后只显示已设置状态，不回显明文。"},
      {"tools.search.zhipu_proxy", "访问智谱搜索时使用的代理地址，留空表示直连。"},
      {"tools.search.default_num_results", "搜索默认返回的结果条数。"},
      {"tools.search.max_num_results", "一次搜索允许返回的最大结果条数。"},
      {"tools.search.default_category", "搜索默认使用的分类，例如 general。"},
      {"tools.search.default_language", "搜索默认使用的语言代码，例如 zh-CN。"},
      {"tools.fetch.provider", "网页抓取使用的后端：local 由本机直接抓取，tavily 使用 Tavily 提取服务。"},
      {"tools.fetch.fallback_to_local", "外部抓取服务失败时是否改用本机抓取。"},
      {"tools.fetch.tavily_base_url", "Tavily 提取接口地址。"},
      {"tools.fetch.tavily_api_key", "Tavily 提取服务访问密钥。保存后只显示已设置状态，不回显明文。"},
      {"tools.fetch.tavily_proxy", "访问 Tavily 提取服务时使用的代理地址，留空表示直连。"},
      {"tools.fetch.timeout_seconds", "单次网页抓取的超时时间，单位秒。"},
      {"tools.fetch.max_redirects", "网页抓取允许跟随的最大重定向次数。"},
      {"tools.fetch.default_max_length", "抓取结果默认保留的最大字符数。"},
      {"tools.fetch.default_preview_length", "抓取结果在上下文中默认显示的预览字符数，完整内容保存到文件。"},
      {"tools.fetch.default_save_dir", "抓取结果文件的默认保存目录。"},
      {"tools.fetch.default_user_agent", "网页抓取请求默认使用的用户代理标识（User-Agent 请求头）。"},
      {"tools.terminal.default_timeout_seconds", "终端命令的默认超时时间，单位秒。"},
      {"tools.terminal.quick_wait_seconds", "终端命令启动后等待首批输出的时间，单位秒；超过后命令转入后台继续运行。"},
      {"tools.terminal.default_max_output_bytes", "终端命令输出保留的默认字节上限。"},
      {"tools.terminal.default_save_dir", "终端命令完整输出的默认保存目录。"},
      {"tools.terminal.default_preview_chars", "终端命令输出在上下文中显示的预览字符数。"},
      {"tools.terminal.session_ttl_seconds", "终端会话空闲多久后被回收，单位秒。"},
      // llm
      {"llm.logging.enabled", "是否记录模型调用日志。关闭后调用日志页面不再有新记录。"},
      {"llm.logging.retention_days", "调用日志保留天数，超过后由定期清理删除。设为 0 表示不按时间清理。"},
      {"llm.logging.max_rows", "调用日志最多保留的行数，超出时删除最旧的记录。设为 0 表示不限制。"},
      {"llm.logging.prune_interval_seconds", "调用日志定期清理的间隔，单位秒。"},
      {"llm.logging.max_request_messages_bytes", "每条日志保存的请求消息字节上限，超出部分被裁剪。"},
      {"llm.logging.max_request_tools_bytes", "每条日志保存的工具定义字节上限，超出部分被裁剪。"},
      {"llm.logging.max_response_content_bytes", "每条日志保存的回复文本字节上限，超出部分被裁剪。"},
      {"llm.logging.max_response_tool_calls_bytes", "每条日志保存的工具调用字节上限，超出部分被裁剪。"},
      {"llm.logging.max_response_raw_bytes", "每条日志保存的原始回复字节上限，超出部分被裁剪。"},
      {"llm.logging.max_error_bytes", "每条日志保存的错误信息字节上限，超出部分被裁剪。"},
      {"llm.logging.max_prune_batch_rows", "每次清理最多删除的日志行数，避免一次删除过多阻塞数据库。"},
      // skill
      {"skill.disable_shell_execution", "禁止 技能注入时执行 shell 命令。开启后 技能中的命令片段不会运行。"},
      {"skill.injection_timeout_seconds", "技能注入时执行命令的超时时间，单位秒。"},
      {"skill.injection_max_output_bytes", "技能注入时命令输出保留的字节上限。"},
      {"skill.active_chain_skills", "各链已激活技能 的持久化记录。通常由系统写入，重启后据此恢复。"},
      // hook
      {"hook.disable_hook_shell_execution", "禁止 钩子执行 shell 命令。开启后 command 类型的钩子 不会运行。"},
      {"disable_hook_shell_execution", "禁止 钩子执行 shell 命令。开启后 command 类型的钩子 不会运行。"},
      // mcp
      {"mcp.enabled", "启用 MCP 客户端，连接外部 MCP server 并注册其工具。"},
      {"mcp.servers_json", "MCP server 配置 JSON。保存后会热重启 MCP 适配器并重新注册工具。"},
      {"mcp.handshake_timeout_seconds", "每个 MCP server 握手（initialize 与 tools/list）的时限，单位秒；超时则保存失败并指明该 server。"},
      {"mcp.max_tools_per_server", "单个 MCP server 最多注册的工具数；超出时只注册前面的工具，并报告该 server。"},
      {"mcp.max_shown_schema_bytes", "单个 MCP 工具展示给模型的参数 schema 上限（字节）；超出时退回为简单参数列表。"},
      // spine
      {"spine.event_bus_backend", "事件总线后端。当前运行时只支持 in-process。"},
      {"spine.node_cache_backend", "节点缓存后端。当前运行时只支持 in-process。"},
      {"spine.node_cache_max_nodes", "节点缓存最多保留的节点数（所有链合计）。超出时最久未读的链被移出缓存，下次从数据库读取。启动时读取。"},
  };
  // Hands out a reference to the one static table, so callers share it without copying. It is
  // const and does not change once built, which lets several threads read it without a lock.
  return kTable;
}

}  // namespace

// Counts the distinct keys that have a text of their own. Keys served by the fallbacks below are
// not included, and a key entered twice in the table counts once. The first call may be the one
// that builds the table.
size_t ConfigDescriptionCount() { return Descriptions().size(); }

// Looks for the exact key first, then guesses a general text from a word contained in the key, and
// returns an empty string when neither applies. The result is an owned string, so callers do not
// depend on the lifetime of the key they passed. A setting whose meaning differs from the general
// text needs its own row in the table, because nothing tells the caller that a fallback was used.
std::string ConfigFieldDescription(std::string_view key) {
  // Bound by reference; a plain Table here would copy the whole map on each lookup.
  const Table& t = Descriptions();
  // The match covers the whole key and respects letter case, with no trimming and no search by
  // prefix. A key such as "brain.llm_total_timeout_seconds.other" therefore does not inherit the
  // text of "brain.llm_total_timeout_seconds"; it falls through to the timeout text below. The
  // conversion is spelled out because a string_view does not turn into a string implicitly.
  if (auto it = t.find(key); it != t.end()) return std::string(it->second);
  // Finds the part anywhere in the key, not just at its end or between dots, and respects letter
  // case. The capture copies the view and not the characters, which is enough because the lambda
  // does not outlive this call.
  auto has = [key](std::string_view part) { return key.find(part) != std::string_view::npos; };
  // The order of these tests decides when a key contains several of the words, and the first match
  // wins. Secrets come first, so a key like "x.api_key_enabled" is described as a credential whose
  // value is not shown again, rather than as a switch.
  if (has("api_key")) return "该服务的访问密钥。保存后只显示已设置状态，不回显明文。";
  // Matches names such as "x.timeout_seconds" as well as a bare "x.timeout", so the text says just
  // that the unit is usually seconds. It also says that 0 leaves the behaviour to the caller. The
  // model call timeouts in the table define 0 as no limit instead, so a setting with its own
  // meaning for 0 should not rely on this line.
  if (has("timeout")) return "超时时间，单位通常为秒。设为 0 时按调用方默认行为处理。";
  // Catches on/off switches. "disabled" does not contain "enabled", so a key named for switching
  // something off is not given this text, which would state its effect the wrong way round. A key
  // like "x.provider_enabled" stops here and is not described as a choice of service.
  if (has("enabled")) return "启用或停用对应功能。保存后会尽量热生效。";
  // Tested last, so it describes keys that name a provider without any of the earlier words. For
  // example "x.provider" gets this text, while "x.provider_timeout" has already been answered as a
  // timeout.
  if (has("provider")) return "选择该能力使用的后端服务。";
  // An empty result means that no description is known; it is not reported as an error. A new
  // setting that matches none of the words above will come back without text until it gets a row
  // in the table.
  return "";
}

}  // namespace mavrel::handlers
