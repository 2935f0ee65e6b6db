// Run by the build, in Node: renders every console page (with no data) and the library parts
// that only show after a click or a reply, and gives the library's styles those renders
// generated as two plain style sheets: the main one with what the shell and the overview need,
// which the page loads at start, and one with the rest, which the other pages wait for. Each
// ends with the map of the styles it holds; the second's map names both sheets' styles. The
// overview's render itself goes into the page (vite.config.ts).
import { createCache, extractStyle, StyleProvider } from '@ant-design/cssinjs';
import {
  Alert,
  AutoComplete,
  Badge,
  Card,
  Descriptions,
  List,
  Checkbox,
  Collapse,
  Drawer,
  Empty,
  Form,
  Input,
  InputNumber,
  message,
  Modal,
  Popconfirm,
  Segmented,
  Select,
  Spin,
  Switch,
  Table,
  Tabs,
  Tag,
  Timeline,
  Tooltip,
  Tree,
  Upload,
} from 'antd';
import type { ReactNode } from 'react';
import { prerenderToNodeStream } from 'react-dom/static';
import { MemoryRouter } from './router';
import { Providers } from './Providers';
import { Shell } from './Shell';

const PATHS = [
  '/',
  '/brain',
  '/memory/episodic',
  '/memory/cognition',
  '/memory/recall',
  '/llm',
  '/llm/channels',
  '/llm/groups',
  '/llm/routes',
  '/llm/health',
  '/llm/logs',
  '/llm/dashboard',
  '/plugins',
  '/applications',
  '/skills',
  '/tools',
  '/persona',
  '/config',
];

// Parts that the overview without data never renders but shows after a reply or a click: its
// dialogs, notices, switches and tags, and the token panel's inputs.
const FIRST_PARTS: ReactNode[] = [
  <Modal._InternalPanelDoNotUseOrYouWillBeFired title="x" />,
  <message._InternalPanelDoNotUseOrYouWillBeFired content="x" type="success" />,
  <message._InternalPanelDoNotUseOrYouWillBeFired content="x" type="error" />,
  <Input />,
  <Input.Password />,
  <Checkbox />,
  <Tag color="blue">x</Tag>,
  <Tag color="green">x</Tag>,
  <Tag color="success">x</Tag>,
  <Switch />,
  <Alert type="info" message="x" />,
  <Alert type="error" message="x" />,
  <Alert type="warning" showIcon message="x" description="x" action={<span>x</span>} />,
  <Empty />,
  <Spin />,
];

// Parts that other pages without data never render: pop-ups as their inline panels, a table row.
const PARTS: ReactNode[] = [
  <Popconfirm._InternalPanelDoNotUseOrYouWillBeFired title="x" />,
  <Tooltip._InternalPanelDoNotUseOrYouWillBeFired title="x" />,
  <Select._InternalPanelDoNotUseOrYouWillBeFired />,
  <AutoComplete._InternalPanelDoNotUseOrYouWillBeFired />,
  <Drawer._InternalPanelDoNotUseOrYouWillBeFired title="x" />,
  <Table dataSource={[{ k: 1 }]} rowKey="k" columns={[{ title: 'k', dataIndex: 'k' }]} />,
  <Table
    dataSource={[{ k: 1 }]}
    rowKey="k"
    columns={[{ title: 'k', dataIndex: 'k' }]}
    expandable={{ expandedRowRender: () => 'x', defaultExpandedRowKeys: [1] }}
  />,
  <Input.Search allowClear />,
  <Form>
    <Form.Item label="x" help="x" validateStatus="error">
      <Input />
    </Form.Item>
  </Form>,
  <InputNumber />,
  <Input.TextArea />,
  <Tag color="orange">x</Tag>,
  <Tag color="red">x</Tag>,
  <Tag color="gold">x</Tag>,
  <Badge status="error" text="x" />,
  <Collapse items={[{ key: 1, label: 'x', children: 'x' }]} />,
  <Segmented options={['a', 'b']} />,
  <Tabs items={[{ key: '1', label: 'x', children: 'x' }]} />,
  <Timeline items={[{ children: 'x' }]} />,
  <Tree treeData={[{ key: '1', title: 'x' }]} />,
  <Upload />,
  <Card size="small" title="x">
    x
  </Card>,
  <List size="small" bordered dataSource={[1]} renderItem={() => <List.Item>x</List.Item>} />,
  <Descriptions size="small" bordered column={1} items={[{ key: 1, label: 'x', children: 'x' }]} />,
];

// The render's markup; most callers want only the styles it registered.
async function render(cache: ReturnType<typeof createCache>, node: ReactNode): Promise<string> {
  const { prelude } = await prerenderToNodeStream(
    <StyleProvider cache={cache}>
      <Providers>{node}</Providers>
    </StyleProvider>,
  );
  let html = '';
  for await (const chunk of prelude) html += String(chunk);
  return html;
}

// The button styles of the preset colours ("blue", "volcano" and the rest, each in six
// variants): a third of the main sheet, and the console's buttons use none of them (only the
// default, primary, danger, link and text looks). A button given one of these colours would
// show in its default look.
const PRESET_BUTTON = /\.ant-btn-color-(?:blue|purple|cyan|green|magenta|pink|red|orange|yellow|volcano|geekblue|lime|gold)(?![\w-])/;

// Splits a sheet by selector: a rule whose every selector `moves` names goes to the second
// sheet, one with some such selectors is split between the two, the rest stays. At-rule blocks
// are walked into; quoted text is skipped over.
export function splitRules(css: string, moves: RegExp): { kept: string; moved: string } {
  let kept = '';
  let moved = '';
  let i = 0;
  const blockEnd = (from: number): number => {
    let depth = 0;
    for (let j = from; j < css.length; j++) {
      const c = css[j];
      if (c === '"' || c === "'") {
        j = css.indexOf(c, j + 1);
        if (j < 0) return css.length;
      } else if (c === '{') depth++;
      else if (c === '}' && --depth === 0) return j + 1;
    }
    return css.length;
  };
  while (i < css.length) {
    const open = css.indexOf('{', i);
    if (open < 0) {
      kept += css.slice(i);
      break;
    }
    const head = css.slice(i, open);
    const end = blockEnd(open);
    if (head.trim().startsWith('@')) {
      const inner = css.slice(open + 1, end - 1);
      if (/^\s*@(media|supports|layer|container)/.test(head)) {
        const part = splitRules(inner, moves);
        if (part.kept.trim()) kept += `${head}{${part.kept}}`;
        if (part.moved.trim()) moved += `${head}{${part.moved}}`;
      } else kept += `${head}{${inner}}`;
    } else {
      const body = css.slice(open, end);
      const sels = head.split(',');
      const stay = sels.filter((sel) => !moves.test(sel));
      const go = sels.filter((sel) => moves.test(sel));
      if (stay.length) kept += `${stay.join(',')}${body}`;
      if (go.length) moved += `${go.join(',')}${body}`;
    }
    i = end;
  }
  return { kept, moved };
}

// The sheet without the rules whose every selector names a preset button colour; a selector
// list keeps its other selectors.
export function withoutPresetButtonColours(css: string): string {
  return splitRules(css, PRESET_BUTTON).kept;
}

// Forms of the overview's components that the overview never takes (field groups and search
// fields, button groups, dashed and filled buttons, tag colours, counting badges, right-to-left
// text, big sizes, the build's own inline panels, other components' rules inside these): a
// third of the main sheet. Their rules go to the pages' sheet, which every other page waits
// for; a state a component takes as it is used (checked, loading, disabled, focused, an
// animation) stays in the main sheet. Not every form can move: the sheet the library wrote
// puts some rules after others of the same weight on purpose, and a moved rule comes after
// them all (text and link buttons, closable alerts, vertical rows and spinners around content
// stay for that reason).
const NOT_ON_FIRST_PAGE = new RegExp(
  [
    String.raw`\.ant-input-(?:group|search|filled|underlined|borderless|textarea|data-count|show-count|number|out-of-range|lg|sm)(?![\w])`,
    String.raw`\.ant-input-affix-wrapper-(?:textarea|lg|sm)`,
    String.raw`\.ant-btn-(?:group|background-ghost|round|circle|lg|block|variant-dashed|variant-filled)(?![\w])`,
    String.raw`\.ant-space-gap-(?:row|col)-(?:large|middle)`,
    String.raw`\.ant-badge-(?:count|dot|multiple-words|color-)`,
    String.raw`\.ant-scroll-number`,
    String.raw`\.ant-tag-(?:borderless|checkable|cyan|geekblue|gold|lime|magenta|pink|purple|red|volcano|yellow|[a-z]+-inverse)(?![\w])`,
    String.raw`\.ant-spin-(?:fullscreen|lg)`,
    String.raw`\.ant-[\w-]+-rtl(?![\w-])`,
    String.raw`\.ant-(?:cascader|select|picker|pagination|table|menu|row)(?![\w])`,
    String.raw`-pure-panel(?![\w-])`,
    String.raw`\.ant-modal-(?:confirm|body-skeleton)`,
  ].join('|'),
);

const MAP_RULE = /\.data-ant-cssinjs-cache-path\{content:"([^"]*)";\}\s*$/;

export async function extractLibraryStyles(): Promise<{ main: string; pages: string; firstPage: string }> {
  const cache = createCache();
  const atPath = (p: string) => (
    <MemoryRouter initialEntries={[p]}>
      <Shell />
    </MemoryRouter>
  );
  const firstPage = await render(cache, atPath('/'));
  for (const part of FIRST_PARTS) await render(cache, part);
  const first = splitRules(withoutPresetButtonColours(extractStyle(cache, { plain: true, once: true })), NOT_ON_FIRST_PAGE);
  const main = first.kept;
  for (const p of PATHS.filter((x) => x !== '/')) await render(cache, atPath(p));
  for (const part of PARTS) await render(cache, part);
  const rest = withoutPresetButtonColours(extractStyle(cache, { plain: true, once: true }));
  const mainMap = main.match(MAP_RULE);
  const restMap = rest.match(MAP_RULE);
  if (!mainMap || !restMap) throw new Error('the extracted styles lack their map');
  const both = [mainMap[1], restMap[1]].filter(Boolean).join(';');
  // Right after the main sheet's rules, where they stood in it.
  return { firstPage, main, pages: first.moved + rest.replace(MAP_RULE, `.data-ant-cssinjs-cache-path{content:"${both}";}`) };
}
