// Chinese titles, and descriptions where a plug-in gives none in Chinese, of the settings of the
// built-in plug-ins and of the descriptions of those plug-ins. A setting is looked up as
// "<plug-in id>.<key>" first, then by its key alone.
const SETTINGS: Record<string, [string, string?]> = {
  // Shared keys.
  api_base: ['接口地址'],
  state_dir: ['状态目录', '保存登录状态与轮询进度的目录（服务器路径）'],
  download_dir: ['下载目录', '接收文件的下载目录（服务器路径）'],
  listen_host: ['监听地址'],
  listen_port: ['监听端口'],
  health_path: ['健康检查路径'],
  request_timeout_seconds: ['请求超时（秒）'],
  poll_timeout_seconds: ['长轮询超时（秒）'],
  polling_retry_base_seconds: ['轮询重试基础退避（秒）'],
  polling_retry_max_seconds: ['轮询重试最大退避（秒）'],
  allowed_chat_ids: ['允许的会话 ID'],
  bot_token: ['机器人令牌'],
  // http-api
  'http-api.listen_host': ['监听地址', '接收消息的 HTTP 服务监听地址；只在本机使用时保持 127.0.0.1'],
  'http-api.listen_port': ['监听端口', '接收消息的 HTTP 服务端口'],
  'http-api.ingest_path': ['消息接收路径', '外部程序把消息 POST 到这个路径，交给大脑感知'],
  'http-api.health_path': ['健康检查路径', '返回插件是否在运行的路径'],
  'http-api.auth_token': ['接收令牌', '设置后，发到接收路径的请求必须带上这个令牌（Bearer）'],
  'http-api.outbound_webhook_url': ['回复推送地址（Webhook）', '大脑发送的消息以 JSON POST 到这个地址；留空则不推送'],
  'http-api.outbound_typing_webhook_url': ['“正在输入”推送地址', '大脑开始思考时通知的地址；留空则不通知'],
  'http-api.outbound_auth_token': ['推送令牌', '推送到 Webhook 时附带的令牌（Bearer）'],
  'http-api.outbound_timeout_seconds': ['推送超时（秒）', '等待 Webhook 应答的最长时间'],
  'http-api.enable_docs': ['开放接口文档', '在监听地址上提供接口说明页面'],
  // tailscale
  'tailscale.hostname': ['节点主机名', '这个 Tailscale 节点在网络中的主机名'],
  'tailscale.auth_key': ['认证密钥', '加入 Tailscale 网络用的 auth key'],
  'tailscale.state_dir': ['状态目录', '内嵌 Tailscale 节点的状态目录（服务器路径）'],
  'tailscale.derp_url': ['自定义 DERP 地址', '自建中继节点的 DERP map 地址；留空使用官方中继'],
  'tailscale.tun': ['启用 TUN 虚拟网卡', '创建虚拟网络接口，让本机程序直接访问 Tailscale 网络'],
  // wechat
  'wechat.bot_token': ['机器人令牌（bot_token）'],
  'wechat.auto_login': ['自动扫码登录'],
  'wechat.qr_notify_platform': ['二维码推送平台'],
  'wechat.qr_notify_chat_id': ['二维码接收会话'],
  'wechat.channel_version': ['渠道版本'],
  'wechat.bot_type': ['机器人类型'],
  // telegram
  'telegram-bot.bot_token': ['机器人令牌', '从 @BotFather 取得的 Telegram Bot Token'],
  'telegram-bot.proxy_url': ['代理地址'],
  'telegram-bot.ignore_usernames': ['忽略的用户名'],
  'telegram-bot.outbound_parse_mode': ['发送文本格式'],
  // feishu
  'feishu.app_id': ['应用 App ID'],
  'feishu.app_secret': ['应用 App Secret'],
  'feishu.receive_mode': ['事件接收方式'],
  'feishu.verification_token': ['事件订阅 Verification Token'],
  'feishu.encrypt_key': ['事件订阅 Encrypt Key'],
  'feishu.event_path': ['事件回调路径'],
  'feishu.default_receive_id_type': ['私聊默认接收 ID 类型'],
  'feishu.ignore_user_ids': ['忽略的用户 ID'],
  // mavrel-im
  'mavrel-im.im_base_url': ['IM 平台地址', 'Mavrel IM 平台的地址'],
  'mavrel-im.mavrel_token': ['平台令牌', '连接 Mavrel IM 平台用的令牌'],
  'mavrel-im.mirror_agent_timeline': ['同步活动状态'],
  'mavrel-im.mirror_thinking': ['显示思考摘要'],
  'mavrel-im.mirror_tool_calls': ['显示工具调用'],
  'mavrel-im.mirror_tool_results': ['显示工具结果'],
};

const PLUGINS: Record<string, string> = {
  feishu: '飞书（Lark）机器人感知与发送插件',
  'telegram-bot': 'Telegram 机器人感知与发送插件',
  'mavrel-im': '进程内 Mavrel IM 平台桥接、子链路由与智能体时间线同步',
  tailscale: '内嵌的 Tailscale 节点，通过节点库集成',
  'http-api': 'HTTP 接口感知与发送插件：经 HTTP 接收消息，把回复推送到回调地址',
};

const CJK = /[\u3400-\u9fff]/;

// The setting's Chinese title (the key itself when none is known) and its description: the
// plug-in's own when it is in Chinese, else the one kept here, else the plug-in's as it is.
export function settingText(plugin: string, key: string, given?: string): { title: string; description?: string } {
  const t = SETTINGS[`${plugin}.${key}`] ?? SETTINGS[key];
  const own = given && CJK.test(given) ? given : undefined;
  return { title: t?.[0] ?? key, description: own ?? t?.[1] ?? given };
}

// The console's own description of a built-in plug-in, else the plug-in's own.
export function pluginDescription(id: string, given: unknown): string {
  return PLUGINS[id] ?? (typeof given === 'string' ? given : '');
}

// The Chinese names of the built-in plug-ins, which give their id as their name.
const PLUGIN_NAMES: Record<string, string> = {
  feishu: '飞书机器人',
  wechat: '微信机器人',
  'telegram-bot': 'Telegram 机器人',
  'http-api': 'HTTP 消息接入',
  tailscale: 'Tailscale 节点',
  'mavrel-im': 'MavrelIM 桥接',
};

// A plug-in's name as a person reads it: the console's for a built-in one whose own name is only
// its id, else the plug-in's own.
export function pluginName(id: string, given?: unknown): string {
  const own = typeof given === 'string' ? given.trim() : '';
  if (own && own !== id) return own;
  return PLUGIN_NAMES[id] ?? (own || id);
}

// The keys a person sets first, in that order, ahead of the rest (which keep key order): what the
// README sends an operator to a form for.
const FIRST_KEYS: Record<string, string[]> = {
  'http-api': ['outbound_webhook_url', 'listen_host', 'listen_port', 'auth_token'],
  brain: ['brain.thinking_interval_seconds', 'brain.min_think_interval_ms', 'brain.active_cooldown_seconds'],
};

export function orderedKeys(form: string, keys: string[]): string[] {
  const first = FIRST_KEYS[form] ?? [];
  const rank = (k: string) => {
    const i = first.indexOf(k);
    return i < 0 ? first.length : i;
  };
  return keys.slice().sort((a, b) => rank(a) - rank(b) || (a < b ? -1 : a > b ? 1 : 0));
}
