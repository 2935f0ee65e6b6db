// The user-interface library writes a few labels for screen readers in English whatever its
// locale (a dialog's "Close", a number field's "Increase Value", an icon's own name). They are
// said in Chinese here as they reach the page: a known label is replaced, and an icon whose name
// has no Chinese word here is hidden from screen readers, since the control around it carries
// the meaning.
const LABELS: Record<string, string> = {
  Close: '关闭',
  'Increase Value': '增加',
  'Decrease Value': '减少',
  'for screen reader': '用键盘在树中移动',
  'segmented control': '分段选择',
};

const ICONS: Record<string, string> = {
  close: '关闭',
  'close-circle': '清除',
  search: '搜索',
  eye: '显示内容',
  'eye-invisible': '隐藏内容',
  plus: '添加',
  minus: '减少',
  delete: '删除',
  edit: '编辑',
  reload: '刷新',
  loading: '加载中',
  check: '完成',
  'check-circle': '成功',
  'exclamation-circle': '警告',
  'info-circle': '提示',
  'question-circle': '帮助',
  'warning': '警告',
  'close-circle-filled': '清除',
  'copy': '复制',
  'upload': '上传',
  'inbox': '空',
  'folder': '目录',
  'folder-open': '目录',
  'file': '文件',
  'calendar': '日历',
};

const CJK = /[\u3400-\u9fff]/;

function relabel(el: Element) {
  const label = el.getAttribute('aria-label');
  if (label === null || CJK.test(label)) return;
  const own = LABELS[label] ?? (label.startsWith('Select ') ? `选择 ${label.slice(7)}` : undefined);
  if (own !== undefined) {
    el.setAttribute('aria-label', own);
    return;
  }
  if (el.getAttribute('role') === 'img' && el.classList.contains('anticon')) {
    const icon = ICONS[label];
    if (icon) el.setAttribute('aria-label', icon);
    else {
      el.removeAttribute('aria-label');
      el.setAttribute('aria-hidden', 'true');
    }
  }
}

function walk(node: Node) {
  if (!(node instanceof Element)) return;
  relabel(node);
  for (const el of node.querySelectorAll('[aria-label]')) relabel(el);
}

let installed = false;

export function installScreenReaderLabels() {
  if (installed || typeof MutationObserver === 'undefined') return;
  installed = true;
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes') relabel(r.target as Element);
      else r.addedNodes.forEach(walk);
    }
  });
  observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-label'] });
  walk(document.documentElement);
}
