import { App as AntApp, Card, Empty, Switch, Tag } from 'antd';
import { useState } from 'react';
import { post } from '../api';
import { asText, ErrorText, Page, zh } from '../components/common';
import { CellText, ListOf } from '../components/DataTable';
import { useGet } from '../hooks';

type Row = Record<string, unknown>;

const yesNo = (v: unknown) => (v ? '是' : '否');

// A hook's handler settings as the server shows them (secret members already masked).
function handlerConfig(r: Row): string {
  const h = (r.handler ?? {}) as { config?: unknown };
  return h.config === undefined ? '' : JSON.stringify(h.config);
}

function hookMatch(r: Row): string {
  const m = r.match as Record<string, unknown> | undefined;
  if (!m) return '';
  return Object.entries(m)
    .map(([k, v]) => `${k}=${asText(v)}`)
    .join(' ');
}

// The registered tools, each switched on or off here, and beside them the hooks the
// dispatcher holds (global ones first, then those of plug-ins, skills and applications).
export default function Tools() {
  const { message } = AntApp.useApp();
  const tools = useGet('/api/tools');
  const hooks = useGet('/api/hooks');
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState<string>();
  const toggle = async (name: string, on: boolean) => {
    setBusy(name);
    try {
      await post(`/api/tools/${encodeURIComponent(name)}/${on ? 'enable' : 'disable'}`);
      message.success(on ? `工具「${name}」已启用` : `工具「${name}」已停用`);
      setError(undefined);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(undefined);
      tools.reload();
    }
  };
  return (
    <Page title="工具">
      <ErrorText error={error} />
      <Card title="已注册的工具" size="small">
        <ListOf
          res={tools}
          what="工具"
          rowKey="name"
          columns={[
            { key: 'name', title: '名称' },
            { key: 'description', title: '说明', render: (r) => <CellText full={asText(r.description)}>{asText(r.description).split('\n')[0]}</CellText> },
            { key: 'source', title: '来源', render: (r) => zh(r.source) },
            { key: 'parallel_group', title: '并行组' },
            { key: 'internal', title: '内部工具', render: (r) => yesNo(r.internal) },
            {
              key: 'enabled',
              title: '启用',
              fixed: 'right',
              render: (r) => (
                <Switch
                  size="small"
                  aria-label={`启用 ${asText(r.name)}`}
                  checked={r.enabled === true}
                  loading={busy === asText(r.name)}
                  onChange={(on) => toggle(asText(r.name), on)}
                />
              ),
            },
          ]}
        />
      </Card>
      <Card title="钩子" size="small" style={{ marginTop: 16 }} data-testid="hook-list">
        <ListOf
          res={hooks}
          what="钩子"
          empty={<Empty description="没有钩子：在钩子配置文件里定义，或由插件、技能、应用注册" />}
          rowKey="id"
          columns={[
            { key: 'id', title: 'ID' },
            { key: 'event_pattern', title: '事件' },
            { key: 'handler', title: '处理方式', render: (r) => asText((r.handler as Row | undefined)?.type) },
            { key: 'handler_config', title: '处理配置', render: (r) => <CellText>{handlerConfig(r)}</CellText> },
            { key: 'match', title: '匹配条件', render: hookMatch },
            { key: 'priority', title: '优先级 / 异步', render: (r) => `${asText(r.priority)} / ${yesNo(r.async)}` },
            {
              key: 'timeout',
              title: '超时 / 超时时 / 出错时',
              render: (r) => `${Number(r.timeout ?? 0) / 1e9} 秒 / ${asText(r.on_timeout) || '—'} / ${asText(r.on_error) || '—'}`,
            },
            { key: 'scope', title: '作用域 / 来源', render: (r) => <CellText>{`${zh(r.scope)} / ${asText(r.source)}`}</CellText> },
            { key: 'enabled', title: '状态', render: (r) => (r.enabled ? <Tag color="green">启用</Tag> : <Tag>停用</Tag>) },
          ]}
        />
      </Card>
    </Page>
  );
}
