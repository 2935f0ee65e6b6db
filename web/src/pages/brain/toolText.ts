// What the runtime's own tools answer in fixed English sentences ("entered idle mode for chain
// ..."), said in Chinese. Only those sentences: what a tool read or a program printed is the
// tool's data and stays as it came. Names inside (chains, sessions, paths) are marked off by
// backticks, as in the error summaries, and shown as code.
const name = (n: string) => `\u0060${n}\u0060`;

const FILE_ACTIONS: Record<string, string> = { created: '已创建', appended: '已追加', overwritten: '已覆盖' };

const OUTPUTS: [RegExp, (m: RegExpMatchArray) => string][] = [
  [/^(entered|exited) idle mode for chain (\S+)$/, (m) => `链 ${name(m[2])} ${m[1] === 'entered' ? '已进入' : '已退出'}空闲模式`],
  [/^message sent to chain (\S+)$/, (m) => `消息已发送到链 ${name(m[1])}`],
  [/^perception routed to chain (\S+)$/, (m) => `感知已转给链 ${name(m[1])}`],
  [/^message sent to ([^:\s]+):(\S+)$/, (m) => `消息已发送到 ${name(m[1])} 的会话 ${name(m[2])}`],
  [/^spawned child chain (\S+)$/, (m) => `已派生子链 ${name(m[1])}`],
  [/^closed chain (\S+)$/, (m) => `已关闭链 ${name(m[1])}`],
  [/^finished chain (\S+)$/, (m) => `链 ${name(m[1])} 已完成`],
  [/^resumed chain (\S+)$/, (m) => `已恢复链 ${name(m[1])}`],
  [/^persona updated to version (\S+)$/, (m) => `人格已更新到版本 ${name(m[1])}`],
  [/^applied (\d+) edit\(s\) \((\d+) replacement\(s\)\) to (.+)$/, (m) => `已修改 ${name(m[3])}：${m[1]} 处编辑，替换 ${m[2]} 处`],
  [/^File (created|appended|overwritten): (.+) \((\d+) chars, (\d+) lines\)$/, (m) => `文件 ${name(m[2])} ${FILE_ACTIONS[m[1]]}（${m[3]} 个字符，${m[4]} 行）`],
  [/^session (\S+) started \(background\)$/, (m) => `终端会话 ${name(m[1])} 已在后台启动`],
  [/^resized session (\S+) to (\d+)x(\d+)$/, (m) => `终端会话 ${name(m[1])} 已调整为 ${m[2]} 列 × ${m[3]} 行`],
  [/^killed session (\S+)$/, (m) => `已结束终端会话 ${name(m[1])}`],
  [/^signal sent: (\S+)$/, (m) => `已发送信号 ${name(m[1])}`],
  [/^input sent$/, () => '输入已发送'],
  [/^interrupt sent$/, () => '中断信号已发送'],
  [/^No sessions\.$/, () => '没有终端会话'],
  [/^ok$/, () => '完成'],
];

// The Chinese of a tool's output when it is one of the runtime's fixed sentences, else null.
export function toolOutputSummary(output: string): string | null {
  const t = output.trim();
  for (const [re, say] of OUTPUTS) {
    const m = t.match(re);
    if (m) return say(m);
  }
  return null;
}
