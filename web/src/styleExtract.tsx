// Run by the build, in Node: renders every console page (with no data) and the library parts
// that only show after a click or a reply, and gives the library's styles those renders
// generated as one plain style sheet, which ends with the map of what it holds.
import { createCache, extractStyle, StyleProvider } from '@ant-design/cssinjs';
import {
  Alert,
  AutoComplete,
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
import { MemoryRouter } from 'react-router-dom';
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

// Parts that a page without data never renders: pop-ups as their inline panels, a table row.
const PARTS: ReactNode[] = [
  <Modal._InternalPanelDoNotUseOrYouWillBeFired title="x" />,
  <Popconfirm._InternalPanelDoNotUseOrYouWillBeFired title="x" />,
  <Tooltip._InternalPanelDoNotUseOrYouWillBeFired title="x" />,
  <Select._InternalPanelDoNotUseOrYouWillBeFired />,
  <AutoComplete._InternalPanelDoNotUseOrYouWillBeFired />,
  <message._InternalPanelDoNotUseOrYouWillBeFired content="x" type="success" />,
  <Drawer._InternalPanelDoNotUseOrYouWillBeFired title="x" />,
  <Table dataSource={[{ k: 1 }]} rowKey="k" columns={[{ title: 'k', dataIndex: 'k' }]} />,
  <Form>
    <Form.Item label="x" help="x" validateStatus="error">
      <Input />
    </Form.Item>
  </Form>,
  <InputNumber />,
  <Input.TextArea />,
  <Input.Password />,
  <Checkbox />,
  <Tag color="blue">x</Tag>,
  <Tag color="green">x</Tag>,
  <Switch />,
  <Alert type="info" message="x" />,
  <Collapse items={[{ key: 1, label: 'x', children: 'x' }]} />,
  <Empty />,
  <Segmented options={['a', 'b']} />,
  <Tabs items={[{ key: '1', label: 'x', children: 'x' }]} />,
  <Timeline items={[{ children: 'x' }]} />,
  <Tree treeData={[{ key: '1', title: 'x' }]} />,
  <Upload />,
];

async function render(cache: ReturnType<typeof createCache>, node: ReactNode): Promise<void> {
  const { prelude } = await prerenderToNodeStream(
    <StyleProvider cache={cache}>
      <Providers>{node}</Providers>
    </StyleProvider>,
  );
  for await (const _ of prelude) {
    /* only the styles the render registered are wanted */
  }
}

export async function extractLibraryStyles(): Promise<string> {
  const cache = createCache();
  for (const p of PATHS) {
    await render(
      cache,
      <MemoryRouter initialEntries={[p]}>
        <Shell />
      </MemoryRouter>,
    );
  }
  for (const part of PARTS) await render(cache, part);
  return extractStyle(cache, true);
}
