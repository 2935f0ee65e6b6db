import { Alert, Button, Form, Input, Modal, Popconfirm, Space, Typography } from 'antd';
import { useState } from 'react';
import { ApiError, api, post } from '../../api';
import { asText } from '../../components/common';
import { useNotify } from '../../components/Notices';
import type { ChainRow } from './ChainDetail';

// The text shown for a failed chain operation; a 409 of the permanent delete names how many
// child chains are in the way.
export function chainErrorText(e: unknown): string {
  const err = e as ApiError;
  if (err?.status === 409) {
    let n: unknown;
    try {
      n = JSON.parse(err.raw)?.children_count;
    } catch {
      /* no count in the answer */
    }
    if (n !== undefined) return `${err.message}（该链还有 ${asText(n)} 条子链，请先删除子链；children_count: ${asText(n)}）`;
  }
  return err?.message ?? String(e);
}

// Close, resume, archive and permanent delete of one chain. The main chain offers none of them:
// it runs for as long as the runtime does (the brain page's pause holds it), and the server
// refuses each.
export function ChainActions(props: { chain: ChainRow; onDone: (what: string) => void; onError: (text: string) => void }) {
  const notify = useNotify();
  const { chain } = props;
  const [archiveOpen, setArchiveOpen] = useState(false);
  const [reason, setReason] = useState('');
  const id = chain.id;
  const label = chain.purpose ? `「${chain.purpose}」` : id;
  const run = async (p: () => Promise<unknown>, done: string) => {
    try {
      await p();
      notify(true, done);
      props.onDone(done);
    } catch (e) {
      props.onError(chainErrorText(e));
    }
  };
  if (chain.is_main)
    return (
      <Typography.Text type="secondary" data-testid="main-chain-note" title="主链不能关闭、归档或删除；要让它暂时停下，在“总览”页点“暂停主链”">
        主链一直运行（可在总览暂停）
      </Typography.Text>
    );
  return (
    <Space size={4}>
      {chain.status === 'active' && (
        <Button size="small" onClick={() => run(() => post(`/api/chains/${id}/close`), '链已关闭')}>
          关闭
        </Button>
      )}
      {/* Only a child chain that stopped can be taken up again. */}
      {(chain.status === 'completed' || chain.status === 'paused') && (
        <Button size="small" onClick={() => run(() => post(`/api/chains/${id}/resume`), '链已恢复')}>
          恢复
        </Button>
      )}
      <Button size="small" onClick={() => setArchiveOpen(true)}>
        归档
      </Button>
      <Popconfirm
        title="永久删除"
        description={`将永久删除链 ${label}（${id}）及其全部节点与指向它的路由键；记忆保留。此操作无法撤销。`}
        okText="永久删除"
        okButtonProps={{ danger: true }}
        cancelText="取消"
        onConfirm={() => run(() => api('DELETE', `/api/chains/${id}/permanent`), '链已永久删除')}
      >
        <Button size="small" danger>
          永久删除
        </Button>
      </Popconfirm>
      <Modal
        title={`归档链 ${label}`}
        open={archiveOpen}
        okText="归档"
        cancelText="取消"
        onCancel={() => setArchiveOpen(false)}
        onOk={async () => {
          setArchiveOpen(false);
          await run(() => api('DELETE', `/api/chains/${id}`, reason.trim() ? { reason: reason.trim() } : undefined), '链已归档');
        }}
      >
        <Alert type="info" showIcon style={{ marginBottom: 12 }} message="活跃的链会先被关闭，指向它的路由键会被移除。" />
        <Input placeholder="归档原因（可选）" aria-label="归档原因" value={reason} onChange={(e) => setReason(e.target.value)} />
      </Modal>
    </Space>
  );
}

interface EnsureReply {
  status?: string;
  chain_id?: string;
  routing_key?: string;
  purpose?: string;
}

// Opening a child chain for a routing key (or finding the one it has), and spawning one.
export function EnsureSpawn({ onDone }: { onDone: () => void }) {
  const [mode, setMode] = useState<'ensure' | 'spawn'>();
  const [result, setResult] = useState<string>();
  const [error, setError] = useState<string>();
  const [form] = Form.useForm();
  const close = () => {
    setMode(undefined);
    setResult(undefined);
    setError(undefined);
    form.resetFields();
  };
  const submit = async () => {
    // A missing key is shown beside its field.
    const v = await form.validateFields().catch(() => null);
    if (!v) return;
    setError(undefined);
    try {
      if (mode === 'ensure') {
        const q = new URLSearchParams({ routing_key: String(v.routing_key ?? '').trim() });
        if (String(v.purpose ?? '').trim()) q.set('purpose', String(v.purpose).trim());
        const r = await post<EnsureReply>(`/api/chains/ensure?${q}`);
        setResult(`${r.status === 'exists' ? '已存在' : '已创建'}：路由键 ${asText(r.routing_key)} → 链 ${asText(r.chain_id)}`);
      } else {
        const r = await post<{ chain_id?: string }>('/api/chains/spawn', { purpose: String(v.purpose ?? '') });
        setResult(`已派生子链 ${asText(r.chain_id)}`);
      }
      onDone();
    } catch (e) {
      setError(chainErrorText(e));
    }
  };
  return (
    <>
      <Space>
        <Button onClick={() => setMode('ensure')}>按路由键确保子链</Button>
        <Button type="primary" onClick={() => setMode('spawn')}>
          派生子链
        </Button>
      </Space>
      <Modal
        title={mode === 'ensure' ? '按路由键确保子链' : '派生子链'}
        open={!!mode}
        onCancel={close}
        onOk={submit}
        okText={mode === 'ensure' ? '确保' : '派生'}
        cancelText="关闭"
        destroyOnHidden
      >
        <Form form={form} layout="vertical" preserve={false}>
          {mode === 'ensure' && (
            <Form.Item name="routing_key" label="路由键" rules={[{ required: true, whitespace: true, message: '请输入路由键' }]}>
              <Input placeholder="例如 telegram:12345" />
            </Form.Item>
          )}
          <Form.Item name="purpose" label={mode === 'ensure' ? '目的（可选，创建时使用）' : '目的'}>
            <Input.TextArea autoSize={{ minRows: 2 }} />
          </Form.Item>
        </Form>
        {result && <Alert type="success" showIcon message={result} />}
        {error && <Alert type="error" showIcon message={error} />}
      </Modal>
    </>
  );
}
