// Apart from the page parts, with no library component: the shell's token panel uses it too.

// What the runtime's own error texts (English, for logs and programs) mean, in Chinese. The
// first pattern that matches names the summary; the text itself stays one click away.
// A name inside a summary (a tool, an argument, a chain) is marked off by backticks and shown
// as code: it is the runtime's own word, not one to translate.
const name = (n: string) => `\u0060${n}\u0060`;

// The kinds of JSON values as the tool argument check names them.
const KINDS: Record<string, string> = {
  'a string': '字符串',
  'an integer': '整数',
  'a number': '数字',
  'a boolean': '布尔值',
  'an object': '对象',
  'an array': '数组',
  null: 'null',
  'a value': '值',
};
const kinds = (text: string) =>
  text
    .split(/, | or /)
    .map((k) => KINDS[k.trim()] ?? k.trim())
    .join('或');

// One fault of a tool call's arguments, as the argument check words it.
function argumentFault(f: string): string {
  let m = f.match(/^missing required argument "(.+)"$/);
  if (m) return `缺少必填参数 ${name(m[1])}`;
  m = f.match(/^argument "(.+)" must be (.+), got (.+)$/);
  if (m) return `参数 ${name(m[1])} 应为${kinds(m[2])}，实际是${kinds(m[3])}`;
  m = f.match(/^arguments must be (.+), got (.+)$/);
  if (m) return `参数整体应为${kinds(m[1])}，实际是${kinds(m[2])}`;
  return '另有不合要求之处（见原文）';
}

// Text quoted as its writer gave it (a hook's reason) is marked off by this character and
// shown as written, in whatever language that is.
const QUOTE = '\u0001';
const quoted = (t: string) => `${QUOTE}${t.replaceAll(QUOTE, '').replaceAll('\u0060', "'")}${QUOTE}`;

// A hook's reason after its refusal.
function hookReason(reason: string): string {
  const r = reason.trim();
  return r ? `，原因：${quoted(r)}` : '（钩子没有给出原因）';
}

// What a value must be, as the runtime's checks of settings and plug-in configurations word it
// ("must be ..."), said in Chinese ("应为整数", "应不小于 1"); undefined for a wording not known
// here.
function ruleText(rule: string): string | undefined {
  const r = rule.trim();
  const named: Record<string, string> = {
    'an integer': '整数',
    'a number': '数字',
    'a finite number': '数字',
    'a string': '文本',
    'a boolean': '“是”或“否”',
    'a list': '列表',
    'an object': '对象',
    'a JSON object': ' JSON 对象',
    'a valid UUID': '有效的 UUID',
    'valid base64': '有效的 base64',
    'valid UTF-8': '有效的 UTF-8 文本',
    objects: '对象',
  };
  if (named[r]) return `应为${named[r]}`;
  let m = r.match(/^one of \[(.*)\]$/) ?? r.match(/^one of (.+)$/);
  if (m) {
    const list = m[1].includes(',') ? m[1].split(/,\s*/) : m[1].split(/\s+/);
    return `应为以下之一：${list.filter(Boolean).map(name).join('、')}`;
  }
  const compare = (side: string, orEqual: boolean) =>
    side.toLowerCase() === 'less' ? (orEqual ? '应不大于' : '应小于') : orEqual ? '应不小于' : '应大于';
  m = r.match(/^(greater|less) than (or equal to )?(-?[\d.e+]+)$/i);
  if (m) return `${compare(m[1], !!m[2])} ${m[3]}`;
  m = r.match(/^(greater|less) than (or equal to )?([a-z][\w.]*) \((-?[\d.e+]+)\)$/i);
  if (m) return `${compare(m[1], !!m[2])} ${name(m[3])}（${m[4]}）`;
  m = r.match(/^an http or https URL, such as (\S+)$/);
  if (m) return `应为 ${name('http')} 或 ${name('https')} 地址，例如 ${name(m[1])}`;
  if (r === 'an http or https URL or host:port') return `应为 ${name('http')} 或 ${name('https')} 地址，或 ${name('主机:端口')}`;
  m = r.match(/^a proxy URL, such as (\S+)$/);
  if (m) return `应为代理地址，例如 ${name(m[1])}`;
  return undefined;
}

// A rule that a value broke, with the setting or member it names: "<key> must be <rule>", led
// by the plug-in's id ("<plugin>: ") for a plug-in's own check.
function ruleRefusal(m: RegExpMatchArray): string | undefined {
  const [, owner, key, rule] = m;
  const what = ruleText(rule);
  if (!what) return undefined;
  const keys = key.split(' and ').map(name).join('、');
  return `${owner ? `插件 ${name(owner)} 的设置项 ` : '设置项 '}${keys} ${what}`;
}

const ERROR_SUMMARIES: [RegExp, string | ((m: RegExpMatchArray) => string | undefined)][] = [
  // Refusals of a tool call, before the general patterns below would take them.
  [/^invalid arguments for ([\w.:/-]+): ([\s\S]+)$/, (m) => `工具 ${name(m[1])} 的参数不合要求：${m[2].split('; ').map(argumentFault).join('；')}`],
  // The hook's own reason is what the operator needs: it stands beside the refusal as the hook
  // wrote it.
  [/^denied by hook for ([\w.:/-]+):\s*([\s\S]*)$/, (m) => `钩子拒绝了工具 ${name(m[1])} 的这次调用${hookReason(m[2])}`],
  [/^denied by hook:\s*([\s\S]*)$/, (m) => `钩子拒绝了这次发送${hookReason(m[1])}`],
  [/^tool ([\w.:/-]+) is not visible to this chain/, (m) => `这条链不能使用工具 ${name(m[1])}`],
  [/^tool ([\w.:/-]+) is (?:not allowed|disallowed) by active skill policy/, (m) => `当前激活的技能不允许调用工具 ${name(m[1])}`],
  // How an MCP server's start went wrong (led by the server's id in a refused save).
  [
    /^(?:([\w.:-]+) )?initialize: .*(?:unexpected end of server output|broken pipe|eof)/i,
    (m) => `MCP 服务${m[1] ? ` ${name(m[1])} ` : ''}在握手时就退出了：程序不存在、无法运行，或不会说 MCP${/standard error ended with/.test(m.input ?? '') ? '（它最后的标准错误输出见原文）' : ''}`,
  ],
  [/^(?:([\w.:-]+) )?initialize: .*(?:deadline exceeded|timed? ?out)/i, (m) => `MCP 服务${m[1] ? ` ${name(m[1])} ` : ''}没有在握手时限内应答`],
  [/^(?:([\w.:-]+) )?initialize: /, (m) => `MCP 服务${m[1] ? ` ${name(m[1])} ` : ''}没有完成握手`],
  [/^(?:([\w.:-]+) )?tools\/list: /, (m) => `MCP 服务${m[1] ? ` ${name(m[1])} ` : ''}没能列出它的工具`],
  // The server list's own checks, led by the setting's key.
  [/^mcp\.servers_json: server "(.+?)": program "(.+?)": executable file not found/, (m) => `MCP 服务 ${name(m[1])} 的程序 ${name(m[2])} 找不到：它不在 PATH 里，或路径不对`],
  [/^mcp\.servers_json: server "(.+?)" has no "command"/, (m) => `MCP 服务 ${name(m[1])} 缺少命令（要运行的程序和它的参数）`],
  [/^mcp\.servers_json: every server needs an "id" of its own/, '每个 MCP 服务都要有一个不重复的标识'],
  [/^mcp\.servers_json: server "(.+?)": unsupported transport/, (m) => `MCP 服务 ${name(m[1])} 的传输方式不受支持（只支持 stdio）`],
  [/^mcp\.servers_json: mcp servers: not an array of servers/, 'MCP 服务列表应为服务的列表，或含 "servers" 列表的对象'],
  // What the main chain cannot do, and what the brain refuses of chains.
  [/^main chain cannot be (closed|resumed|archived|deleted)/, (m) => `主链不能${({ closed: '关闭', resumed: '恢复', archived: '归档', deleted: '删除' } as Record<string, string>)[m[1]]}：它随运行时一直运行`],
  [/^spawn_chain disabled by config/, `不能派生子链：设置 ${name('brain.allow_spawn_chain')} 已关闭`],
  [/^chain has child chains/, '这条链还有子链，请先删除子链'],
  [/^chain not found/, '没有这条链'],
  [/^brain is shut down/, '大脑已经停止，暂时不能执行'],
  [/^register ([\w.:/-]+): /, (m) => `MCP 服务的工具 ${name(m[1])} 没能注册：这个名字已被别的工具占用`],
  [/^unsupported transport/, 'MCP 服务的传输方式不受支持（只支持 stdio）'],
  [/^tool panicked/, '工具运行时崩溃了'],
  [/^tool call could not start/, '工具调用没能开始'],
  [/^(?:unknown tool|tool not found)/i, '没有这个工具'],
  [/^only main chain can change the idle mode of other chains/, '只有主链能改变其他链的空闲模式'],
  [/^cannot (close|resume) main chain/, (m) => (m[1] === 'close' ? '主链不能关闭' : '主链不能恢复')],
  [/^cannot (send message|route perception) to self/, '不能发给自己所在的链'],
  [/^main chain cannot call finish_chain/, '主链不能结束自己，这个工具只给子链用'],
  [/^session not found/, '没有这个终端会话'],
  [/^session is not running/, '终端会话已经不在运行'],
  [/context canceled/i, '调用被中途取消（等待被打断，或运行时放弃了这次调用）'],
  [/deadline exceeded|timed out|\btimeout\b/i, '等待超时'],
  [/exited before handshake/i, '进程在完成握手之前就退出了（它可能不会说插件总线协议）'],
  [/wait hello for plugin|process exited/i, '插件进程启动后没有完成握手就退出了'],
  [/([\w.-]+(?: and [\w.-]+)*) (?:is|are) required/i, (m) => `缺少必填项 ${m[1].replace(/ and /g, '、')}`],
  [/(\w+) is empty/i, (m) => `${m[1]} 为空`],
  [/already installed/i, '同名的应用已经安装过了'],
  [/application\.json/i, '这个目录里没有可用的应用清单 application.json'],
  [/applications are disabled/i, '应用功能已关闭'],
  [/user application root is not configured/i, '没有配置用户应用目录 user_applications_dir'],
  [/contains the user application root/i, '所选目录包含了用户应用目录，不能从这里安装'],
  [/symlinks?/i, '应用包里不能有符号链接'],
  [/No SKILL\.md found/i, '压缩包里没有 SKILL.md'],
  [/Only \.zip files/i, '只接受 .zip 压缩包'],
  [/Invalid zip file/i, '不是有效的 zip 压缩包，或其中有指向包外的路径'],
  [/invalid skill name/i, '技能名称无效'],
  [/only external skills/i, '只有上传或安装的技能可以删除，内置和项目里的技能不能'],
  [/no model assigned|no_healthy_candidate|no healthy candidate/i, '没有可用的模型'],
  [/could(?: not|n't) resolve (?:host|proxy)|name or service not known|temporary failure in name resolution/i, '无法解析服务器的域名：没有网络或 DNS 不通'],
  [/couldn't connect to server|failed to connect to/i, '连接不上服务器'],
  [/connection refused/i, '连接被拒绝：对方没有在监听'],
  [/no such file or directory/i, '文件或目录不存在'],
  [/permission denied/i, '没有权限'],
  [/unauthorized/i, '未授权：访问令牌缺失或不对'],
  [/not found/i, '没有找到'],
  [/belongs to another chain/i, '这个实例属于另一条链'],
  // A value refused by its rule, with the setting it names: the rule said, not only that there
  // was one. Wordings not known here fall through to the general ones below.
  [/^(?:([\w-]+): )?([\w.]+(?: and [\w.]+)?) must be (.+?)\.?$/, ruleRefusal],
  [/^(?:([\w-]+): )?([\w.]+) and ([\w.]+) must differ$/, (m) => `${m[1] ? `插件 ${name(m[1])} 的` : ''}设置项 ${name(m[2])} 和 ${name(m[3])} 不能相同`],
  [/unknown (?:setting|config(?:uration)? key|key)\b/i, '没有这个设置项'],
  [
    /must be (less|greater) than (or equal to )?([a-z][\w.]*) \((-?[\d.]+)\)/i,
    (m) => `值应${m[1].toLowerCase() === 'less' ? (m[2] ? '不大于' : '小于') : m[2] ? '不小于' : '大于'} ${name(m[3])}（${m[4]}）`,
  ],
  [/must be (?:greater than or equal to|at least|>=) (-?[\d.]+)/i, (m) => `值应不小于 ${m[1]}`],
  [/must be (?:less than or equal to|at most|<=) (-?[\d.]+)/i, (m) => `值应不大于 ${m[1]}`],
  [/must be (?:greater than|>) (-?[\d.]+)/i, (m) => `值应大于 ${m[1]}`],
  [/must be (?:less than|<) (-?[\d.]+)/i, (m) => `值应小于 ${m[1]}`],
  [/must be a (?:finite )?number/i, '值应为数字'],
  [/must be an integer/i, '值应为整数'],
  [/must be a boolean/i, '值应为“是”或“否”'],
  [/must be a string/i, '值应为文本'],
  [/(?:not a valid|must be an?) (?:absolute )?(?:http\(s\) )?(?:url|address)/i, '不是有效的地址'],
  [/"value" is required|missing "?value"?/i, '缺少要保存的值 value'],
  [/parse json|invalid json|not valid json/i, 'JSON 格式不对'],
  [/must be|invalid|malformed/i, '请求的内容不合要求'],
];

const HTTP_PREFIX = /^请求失败（HTTP (\d+)）：([\s\S]*)$/;

// An error as an operator reads it: the text of a request that never got an answer is already
// Chinese; the runtime's own text is summed up in Chinese, the text itself folded beneath.
export function explainError(text: string): { summary: string; original?: string } {
  const m = text.match(HTTP_PREFIX);
  const status = m ? Number(m[1]) : 0;
  const original = (m ? m[2] : text).trim();
  // Already Chinese, or explained in Chinese by the console beside the runtime's words.
  if (!/[A-Za-z]{2,}/.test(original) || /[\u3400-\u9fff]/.test(original)) return { summary: text };
  for (const [re, say] of ERROR_SUMMARIES) {
    const hit = original.match(re);
    if (!hit) continue;
    const said = typeof say === 'string' ? say : say(hit);
    if (said !== undefined) return { summary: `${said}${status ? `（HTTP ${status}）` : ''}`, original };
  }
  const generic =
    status === 404 ? '没有找到' : status >= 500 ? '运行时处理时出错' : status ? '运行时拒绝了这个请求' : '运行时报告了错误';
  return { summary: `${generic}${status ? `（HTTP ${status}）` : ''}`, original };
}

// A summary's text with the names it marks shown as code and what it quotes as it was written.
export function Summary({ text }: { text: string }) {
  const parts = text.split(/(\u0060[^\u0060]*\u0060|\u0001[^\u0001]*\u0001)/);
  if (parts.length < 3) return <>{text}</>;
  return (
    <>
      {parts.map((p, i) => {
        if (!(i % 2)) return p;
        const inner = p.slice(1, -1);
        return p[0] === QUOTE ? (
          <q key={i} className="quoted-reason" data-verbatim data-testid="quoted-reason">
            {inner}
          </q>
        ) : (
          <code key={i}>{inner}</code>
        );
      })}
    </>
  );
}

export function RuntimeError({ text }: { text: string }) {
  const { summary, original } = explainError(text);
  return (
    <span className="runtime-error">
      <Summary text={summary} />
      {original && (
        <details className="raw-error">
          <summary>原文</summary>
          <code>{original}</code>
        </details>
      )}
    </span>
  );
}
