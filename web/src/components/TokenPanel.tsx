// Part of the shell: components by their own modules (see Providers).
import { AntApp, Modal } from '../onDemand';
import Button from 'antd/es/button';
// The password field alone: the input module brings every other kind of field with it.
import Password from 'antd/es/input/Password';
import Space from 'antd/es/space';
import Tag from 'antd/es/tag';
import { useCallback, useEffect, useRef, useState } from 'react';
import { get, getToken, post, setToken } from '../api';
import { restartStream } from '../events';
import { KV } from './plain';
import { RuntimeError } from './runtimeError';

const Input = { Password };

interface AuthStatus {
  configured?: boolean;
  required?: boolean;
  source?: string;
  bind_host?: string;
  token_preview?: string;
  persist_available?: boolean;
}

// Where the live token comes from.
const SOURCES: Record<string, string> = {
  db: '数据库（已保存）',
  env: '环境变量 API_AUTH_TOKEN',
  yaml: '配置文件',
  runtime: '运行时生成（没有数据库，重启后失效）',
  none: '未设置令牌',
};

// Whether authentication is on, the stored token, regeneration and clearing.
export function TokenPanelBody({ onSaved }: { onSaved?: () => void }) {
  const { message } = AntApp.useApp();
  const [status, setStatus] = useState<AuthStatus>();
  const [error, setError] = useState<string>();
  const [input, setInput] = useState(getToken());
  // Only the answer to the latest read counts: a 401 to a read sent before the token was saved
  // must not come in after the answer the saved token got, and stay on the card.
  const latest = useRef(0);
  const load = useCallback(() => {
    const n = ++latest.current;
    get<AuthStatus>('/api/auth/token')
      .then((s) => {
        if (n !== latest.current) return;
        setStatus(s);
        setError(undefined);
      })
      .catch((e: Error) => n === latest.current && setError(e.message));
  }, []);
  useEffect(() => {
    load();
  }, [load]);
  // A token saved anywhere in the console (the dialog, another card) is read again here, so
  // that an error of the old token does not stay once the new one is accepted.
  useEffect(() => {
    const changed = () => {
      setInput(getToken());
      load();
    };
    window.addEventListener('mavrel-token-changed', changed);
    return () => window.removeEventListener('mavrel-token-changed', changed);
  }, [load]);
  const save = () => {
    setToken(input);
    restartStream();
    message.success('令牌已保存');
    onSaved?.();
  };
  const regenerate = async () => {
    try {
      const r = await post<{ token: string }>('/api/auth/token/regenerate');
      setToken(r.token);
      setInput(r.token);
      restartStream();
      message.success('已生成新令牌并保存到本地');
      onSaved?.();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  const clear = () => {
    setToken('');
    setInput('');
    message.info('已清除本地令牌');
  };
  return (
    <div>
      {error && (
        <p style={{ color: '#cf1322' }}>
          <RuntimeError text={error} />
        </p>
      )}
      {status && (
        <KV
          bordered
          items={[
            ['认证已启用', <Tag color={status.configured ? 'green' : 'default'}>{status.configured ? '是' : '否'}</Tag>],
            ['必须使用令牌', <Tag color={status.required ? 'orange' : 'default'}>{status.required ? '是' : '否'}</Tag>],
            ['来源', SOURCES[status.source ?? ''] ?? status.source ?? ''],
            ['令牌预览', status.token_preview ? <code>{status.token_preview}</code> : '—'],
          ]}
        />
      )}
      <Space.Compact style={{ width: '100%', marginBottom: 8 }}>
        <Input.Password
          aria-label="管理令牌"
          placeholder="管理令牌"
          value={input}
          onChange={(e) => setInput(e.target.value)}
        />
        <Button type="primary" onClick={save}>
          保存
        </Button>
      </Space.Compact>
      <Space>
        <Button onClick={regenerate}>重新生成令牌</Button>
        <Button danger onClick={clear}>
          清除本地令牌
        </Button>
      </Space>
    </div>
  );
}

export function TokenModal(props: { open: boolean; onClose: () => void }) {
  return (
    <Modal title="访问令牌" open={props.open} onCancel={props.onClose} footer={null} destroyOnHidden>
      <TokenPanelBody onSaved={props.onClose} />
    </Modal>
  );
}
