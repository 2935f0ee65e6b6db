import { Button, Empty, Input, List, Modal, Space, Spin, Typography } from 'antd';
import { useCallback, useEffect, useRef, useState } from 'react';
import { get } from '../api';
import { ErrorText } from './common';

interface Listing {
  path: string;
  parent: string;
  entries: { name: string; path: string }[] | null;
}

// Picks a directory on the host through the server's directory browser. The path box doubles
// as type-ahead: a path that names no directory lists its parent's sub-directories starting
// with the last element. Only answers to the newest request are shown.
export function DirectoryPicker(props: {
  open: boolean;
  start?: string;
  route?: string;
  onPick: (path: string) => void;
  onClose: () => void;
}) {
  const route = props.route ?? '/api/plugins/fs/directories';
  const [text, setText] = useState('');
  const [listing, setListing] = useState<Listing>();
  const [error, setError] = useState<string>();
  const [loading, setLoading] = useState(false);
  const seq = useRef(0);

  const load = useCallback(
    async (p: string) => {
      const n = ++seq.current;
      setLoading(true);
      try {
        const r = await get<Listing>(`${route}?path=${encodeURIComponent(p)}`);
        if (n !== seq.current) return;
        setListing(r);
        setError(undefined);
      } catch (e) {
        if (n === seq.current) setError((e as Error).message);
      } finally {
        if (n === seq.current) setLoading(false);
      }
    },
    [route],
  );

  const go = (p: string) => {
    setText(p);
    void load(p);
  };

  useEffect(() => {
    if (!props.open) return;
    const p = props.start?.trim() || '~';
    setText(p);
    void load(p);
  }, [props.open, props.start, load]);

  const current = listing?.parent ?? '';
  const entries = listing?.entries ?? [];
  return (
    <Modal
      title="选择目录"
      open={props.open}
      onCancel={props.onClose}
      destroyOnHidden
      footer={
        <Space>
          <Button onClick={props.onClose}>取消</Button>
          <Button type="primary" disabled={!current || undefined} onClick={() => props.onPick(current)}>
            选择此目录
          </Button>
        </Space>
      }
    >
      <Space.Compact style={{ width: '100%', marginBottom: 8 }}>
        <Input
          aria-label="目录路径"
          value={text}
          onChange={(e) => go(e.target.value)}
          placeholder="输入服务器上的路径，例如 ~/data"
        />
        <Button disabled={!current || undefined} onClick={() => go(`${current.replace(/\/+$/, '')}/..`)}>
          上一级
        </Button>
      </Space.Compact>
      <Typography.Text type="secondary">
        当前目录：<Typography.Text code>{current}</Typography.Text>
      </Typography.Text>
      <ErrorText error={error} />
      <Spin spinning={loading}>
        <List
          size="small"
          style={{ maxHeight: 360, overflow: 'auto', marginTop: 8 }}
          dataSource={entries}
          locale={{ emptyText: <Empty description="没有子目录" /> }}
          renderItem={(e) => (
            <List.Item style={{ padding: 0 }}>
              <Button type="link" onClick={() => go(e.path)}>
                {e.name}
              </Button>
            </List.Item>
          )}
        />
      </Spin>
    </Modal>
  );
}
