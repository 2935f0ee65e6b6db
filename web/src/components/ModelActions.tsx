import { Alert, Button, Space } from 'antd';
import { useState } from 'react';
import { post } from '../api';
import { asText } from './common';

// A channel model probed, or released from its cool-down, by its id; the outcome is shown
// through the note of `useModelActions`, and the caller reloads what shows the model's state.
export function useModelActions(reload: () => void) {
  const [note, setNote] = useState<{ ok: boolean; text: string }>();
  const act = async (p: () => Promise<string>) => {
    try {
      setNote({ ok: true, text: await p() });
    } catch (e) {
      setNote({ ok: false, text: (e as Error).message });
    }
    reload();
  };
  const noteView = note && <Alert type={note.ok ? 'success' : 'error'} showIcon message={note.text} style={{ marginBottom: 8 }} />;
  const buttons = (id: unknown, label: unknown) => (
    <Space>
      <Button
        size="small"
        onClick={() =>
          act(async () => {
            const r = await post<{ latency_ms?: number }>(`/api/llm/models/${asText(id)}/probe`);
            return `模型「${asText(label)}」探测成功，耗时 ${asText(r?.latency_ms)} ms`;
          })
        }
      >
        探测
      </Button>
      <Button
        size="small"
        onClick={() =>
          act(async () => {
            await post(`/api/llm/models/${asText(id)}/clear-cooldown`);
            return `模型「${asText(label)}」已解除冷却`;
          })
        }
      >
        解除冷却
      </Button>
    </Space>
  );
  return { noteView, buttons };
}
