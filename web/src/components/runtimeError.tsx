// Apart from the page parts, with no library component: the shell's token panel uses it too.

// What the runtime's own error texts (English, for logs and programs) mean, in Chinese. The
// first pattern that matches names the summary; the text itself stays one click away.
const ERROR_SUMMARIES: [RegExp, string | ((m: RegExpMatchArray) => string)][] = [
  [/context canceled/i, '调用被中途取消（等待被打断，或运行时放弃了这次调用）'],
  [/deadline exceeded|timed out|timeout/i, '等待超时'],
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
  [/connection refused/i, '连接被拒绝：对方没有在监听'],
  [/no such file or directory/i, '文件或目录不存在'],
  [/permission denied/i, '没有权限'],
  [/unauthorized/i, '未授权：访问令牌缺失或不对'],
  [/not found/i, '没有找到'],
  [/belongs to another chain/i, '这个实例属于另一条链'],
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
    if (hit) return { summary: `${typeof say === 'string' ? say : say(hit)}${status ? `（HTTP ${status}）` : ''}`, original };
  }
  const generic =
    status === 404 ? '没有找到' : status >= 500 ? '运行时处理时出错' : status ? '运行时拒绝了这个请求' : '运行时报告了错误';
  return { summary: `${generic}${status ? `（HTTP ${status}）` : ''}`, original };
}

export function RuntimeError({ text }: { text: string }) {
  const { summary, original } = explainError(text);
  return (
    <span className="runtime-error">
      {summary}
      {original && (
        <details className="raw-error">
          <summary>原文</summary>
          <code>{original}</code>
        </details>
      )}
    </span>
  );
}
