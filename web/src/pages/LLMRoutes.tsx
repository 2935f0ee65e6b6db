import { App as AntApp, AutoComplete, Button, Empty, Form, InputNumber, Modal, Select, Space, Switch, Table, Tag } from 'antd';
import { useState } from 'react';
import { get, put } from '../api';
import { asText, ErrorText, failedEmpty, LoadState, Page, rowsOf } from '../components/common';
import { PURPOSES, purposeLabel, purposeView } from '../components/purposes';
import { actionsColumn, CellText, TABLE_SCROLL } from '../components/DataTable';
import { useGet } from '../hooks';

interface Candidate {
  target_type?: string;
  channel_id?: number | null;
  channel_model_id?: number | null;
  group_id?: number | null;
  model_key?: string;
}
interface RouteRow {
  id?: number;
  purpose?: string;
  use_streaming?: boolean;
  max_attempts?: number;
  total_budget_seconds?: number;
  hedge_delay_seconds?: number | null;
  recent_hedges?: number;
  enabled?: boolean;
  candidates?: Candidate[];
}
type Row = Record<string, unknown>;

// The gateway's hedge delay when a route names none.
const DEFAULT_HEDGE_S = 30;

const seconds = (v: number) => `${Number.isInteger(v) ? v : v.toFixed(1)} 秒`;

function hedgeText(v: unknown): string {
  if (typeof v !== 'number') return `${seconds(DEFAULT_HEDGE_S)}（默认）`;
  return v === 0 ? '不对冲' : seconds(v);
}

const budgetText = (v: unknown) => (typeof v === 'number' && v > 0 ? seconds(v) : '不限');


// One candidate row of the form: a channel (optionally one of its models) or a channel group.
function CandidateFields(props: { name: number; channels: Row[]; groups: Row[]; models: Row[]; remove: () => void }) {
  const form = Form.useFormInstance();
  const type = Form.useWatch(['candidates', props.name, 'target_type'], form) ?? 'channel';
  const channel = Form.useWatch(['candidates', props.name, 'channel_id'], form);
  const models = props.models.filter((m) => m.channel_id === channel);
  const keys = [...new Set(props.models.map((m) => asText(m.model_key)).filter(Boolean))].sort();
  return (
    <Space align="baseline" wrap>
      <Form.Item name={[props.name, 'target_type']} initialValue="channel" noStyle>
        <Select
          aria-label="候选类型"
          style={{ width: 110 }}
          options={[
            { value: 'channel', label: '渠道' },
            { value: 'group', label: '渠道组' },
          ]}
        />
      </Form.Item>
      {type === 'group' ? (
        <>
          <Form.Item name={[props.name, 'group_id']} rules={[{ required: true, message: '请选择渠道组' }]} noStyle>
            <Select
              aria-label="渠道组"
              style={{ width: 200 }}
              placeholder="选择渠道组"
              options={props.groups.map((g) => ({ value: g.id as number, label: asText(g.name) }))}
            />
          </Form.Item>
          <Form.Item name={[props.name, 'model_key']} rules={[{ required: true, whitespace: true, message: '请输入模型标识' }]} noStyle>
            <AutoComplete
              aria-label="模型标识"
              style={{ width: 220 }}
              placeholder="组内渠道的模型标识"
              options={keys.map((k) => ({ value: k }))}
            />
          </Form.Item>
        </>
      ) : (
        <>
          <Form.Item name={[props.name, 'channel_id']} rules={[{ required: true, message: '请选择渠道' }]} noStyle>
            <Select
              aria-label="渠道"
              style={{ width: 200 }}
              placeholder="选择渠道"
              options={props.channels.map((c) => ({ value: c.id as number, label: asText(c.name) }))}
              onChange={() => form.setFieldValue(['candidates', props.name, 'channel_model_id'], undefined)}
            />
          </Form.Item>
          <Form.Item name={[props.name, 'channel_model_id']} rules={[{ required: true, message: '请选择模型' }]} noStyle>
            <Select
              aria-label="模型"
              style={{ width: 220 }}
              placeholder="选择模型"
              options={models.map((m) => ({ value: m.id as number, label: asText(m.model_key || m.upstream_model_id) }))}
            />
          </Form.Item>
        </>
      )}
      <Button onClick={props.remove}>移除</Button>
    </Space>
  );
}

export default function LLMRoutes() {
  const { message } = AntApp.useApp();
  const res = useGet<RouteRow[]>('/api/llm/routes');
  const known = useGet('/api/llm/channels');
  const knownGroups = useGet('/api/llm/groups');
  const knownModels = useGet('/api/llm/models');
  const [open, setOpen] = useState(false);
  // The purpose of the route being edited; none for a new route.
  const [editingPurpose, setEditingPurpose] = useState<string>();
  const [error, setError] = useState<string>();
  const [lists, setLists] = useState<{ channels: Row[]; groups: Row[]; models: Row[] }>({ channels: [], groups: [], models: [] });
  const [form] = Form.useForm();

  const edit = async (r?: RouteRow) => {
    setError(undefined);
    try {
      const [channels, groups, models] = await Promise.all([
        get('/api/llm/channels'),
        get('/api/llm/groups'),
        get('/api/llm/models'),
      ]);
      setLists({ channels: rowsOf(channels), groups: rowsOf(groups), models: rowsOf(models) });
    } catch (e) {
      setError((e as Error).message);
      return;
    }
    form.resetFields();
    setEditingPurpose(r?.purpose);
    form.setFieldsValue(
      r
        ? {
            purpose: r.purpose,
            use_streaming: !!r.use_streaming,
            max_attempts: r.max_attempts,
            total_budget_seconds: r.total_budget_seconds ?? 0,
            // Blank: the route has none of its own and the default applies.
            hedge_delay_seconds: typeof r.hedge_delay_seconds === 'number' ? r.hedge_delay_seconds : undefined,
            enabled: r.enabled !== false,
            candidates: (r.candidates ?? []).map((c) => ({
              target_type: c.target_type || 'channel',
              channel_id: c.channel_id ?? undefined,
              channel_model_id: c.channel_model_id ?? undefined,
              group_id: c.group_id ?? undefined,
              model_key: c.model_key || undefined,
            })),
          }
        : { use_streaming: false, enabled: true, total_budget_seconds: 0, candidates: [{ target_type: 'channel' }] },
    );
    setOpen(true);
  };

  const save = async () => {
    const v = await form.validateFields();
    const candidates = (v.candidates ?? []).map((c: Candidate) =>
      c.target_type === 'group'
        ? { target_type: 'group', group_id: c.group_id, model_key: String(c.model_key ?? '').trim() }
        : { target_type: 'channel', channel_id: c.channel_id, channel_model_id: c.channel_model_id },
    );
    const purpose = String(v.purpose).trim();
    try {
      await put(`/api/llm/routes/${encodeURIComponent(purpose)}`, {
        use_streaming: !!v.use_streaming,
        max_attempts: v.max_attempts ?? 0,
        total_budget_seconds: typeof v.total_budget_seconds === 'number' ? v.total_budget_seconds : 0,
        // Always named: a blank field sends null, which gives the route the default again.
        hedge_delay_seconds: typeof v.hedge_delay_seconds === 'number' ? v.hedge_delay_seconds : null,
        enabled: v.enabled !== false,
        candidates,
      });
      message.success(`路由「${purposeLabel(purpose)}」已保存`);
      setOpen(false);
      setError(undefined);
      res.reload();
      known.reload();
      knownGroups.reload();
      knownModels.reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const groupName = (id: unknown) => asText(rowsOf(knownGroups.data).find((g) => g.id === id)?.name ?? `#${asText(id)}`);
  const channelName = (id: unknown) => asText(rowsOf(known.data).find((c) => c.id === id)?.name ?? `#${asText(id)}`);
  // A channel's model by the key the gateway knows it by, its upstream name when it has none.
  const modelName = (id: unknown) => {
    const m = rowsOf(knownModels.data).find((x) => x.id === id);
    return m ? asText(m.model_key || m.upstream_model_id || m.display_name) : `#${asText(id)}`;
  };
  const rows = rowsOf(res.data) as RouteRow[];
  return (
    <Page title="用途路由" extra={<Button type="primary" onClick={() => edit()}>新建路由</Button>}>
      <ErrorText error={open ? undefined : error} />
      <LoadState res={res} what="路由" />
      {!failedEmpty(res) && <Table
        size="small"
        rowKey={(r) => asText(r.purpose)}
        loading={res.loading}
        dataSource={rows}
        pagination={false}
        scroll={TABLE_SCROLL}
          tableLayout="auto"
        locale={{
          emptyText: (
            <Empty
              description={
                <>
                  还没有路由：没有路由时每个用途都使用任一已启用的模型。
                  <br />
                  点右上角“新建路由”为某个用途指定渠道和模型；运行时重启时会为内置用途补上指向首个模型的路由。
                </>
              }
            />
          ),
        }}
        columns={[
          { title: '用途', dataIndex: 'purpose', render: (v) => <CellText full={asText(v)}>{purposeView(v)}</CellText> },
          { title: '启用', dataIndex: 'enabled', render: (v) => (v === false ? '否' : '是') },
          { title: '流式', dataIndex: 'use_streaming', render: (v) => (v ? '是' : '否') },
          { title: '最多尝试', dataIndex: 'max_attempts', render: (v) => asText(v) },
          { title: '对冲延迟', dataIndex: 'hedge_delay_seconds', render: (v) => <span className="nowrap">{hedgeText(v)}</span> },
          { title: '总预算', dataIndex: 'total_budget_seconds', render: (v) => <span className="nowrap">{budgetText(v)}</span> },
          { title: '近期对冲', dataIndex: 'recent_hedges', render: (v) => <span data-testid="recent-hedges">{asText(v ?? 0)}</span> },
          {
            title: '候选',
            dataIndex: 'candidates',
            render: (cs: Candidate[] | undefined) => (
              <CellText>
                {(cs ?? []).map((c, i) => (
                  <Tag key={i}>
                    {c.target_type === 'group'
                      ? `渠道组 ${groupName(c.group_id)} / ${asText(c.model_key)}`
                      : `渠道 ${channelName(c.channel_id)}${c.channel_model_id ? ` / 模型 ${modelName(c.channel_model_id)}` : ''}`}
                  </Tag>
                ))}
              </CellText>
            ),
          },
          actionsColumn<RouteRow>((r) => <Button size="small" onClick={() => edit(r)}>编辑</Button>),
        ]}
      />}
      <Modal title={editingPurpose ? `编辑路由「${purposeLabel(editingPurpose)}」` : '新建路由'} open={open} onOk={save} onCancel={() => setOpen(false)} okText="保存" cancelText="取消" width={720} forceRender>
        <ErrorText error={open ? error : undefined} />
        <Form form={form} layout="vertical">
          <Form.Item name="purpose" label="用途" rules={[{ required: true, message: '请选择用途' }]}>
            <Select
              aria-label="用途"
              showSearch
              optionFilterProp="label"
              disabled={!!editingPurpose || undefined}
              placeholder="选择用途"
              options={[...new Set([...PURPOSES.map(([p]) => p), ...rows.map((r) => asText(r.purpose))])].map((p) => ({
                value: p,
                label: purposeLabel(p),
              }))}
            />
          </Form.Item>
          <Space size="large">
            <Form.Item name="enabled" label="启用" valuePropName="checked">
              <Switch />
            </Form.Item>
            <Form.Item name="use_streaming" label="流式调用" valuePropName="checked">
              <Switch />
            </Form.Item>
            <Form.Item name="max_attempts" label="最多尝试次数（0 为默认）">
              <InputNumber min={0} />
            </Form.Item>
          </Space>
          <Space size="large" align="start" wrap>
            <Form.Item
              name="hedge_delay_seconds"
              label="对冲延迟（秒）"
              extra={`一个候选这么久还没有送来内容时，同时去问下一个候选，先送来内容的回答。留空为默认 ${DEFAULT_HEDGE_S} 秒；0 为不对冲。`}
              style={{ maxWidth: 320 }}
            >
              <InputNumber aria-label="对冲延迟（秒）" min={0} placeholder={`默认 ${DEFAULT_HEDGE_S}`} style={{ width: 140 }} />
            </Form.Item>
            <Form.Item
              name="total_budget_seconds"
              label="总预算（秒，0 为不限）"
              extra="整次调用的时间上限，所有尝试共用；还有候选时，一次尝试最多用剩余时间的均分。"
              style={{ maxWidth: 320 }}
            >
              <InputNumber aria-label="总预算（秒，0 为不限）" min={0} style={{ width: 140 }} />
            </Form.Item>
          </Space>
          <Form.List name="candidates">
            {(fields, { add, remove }) => (
              <Form.Item label="候选（按顺序尝试）" required>
                <Space direction="vertical" style={{ width: '100%' }}>
                  {fields.map((f) => (
                    <CandidateFields key={f.key} name={f.name} {...lists} remove={() => remove(f.name)} />
                  ))}
                  <Button onClick={() => add({ target_type: 'channel' })}>添加候选</Button>
                </Space>
              </Form.Item>
            )}
          </Form.List>
        </Form>
      </Modal>
    </Page>
  );
}
