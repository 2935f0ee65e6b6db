import { Alert, Button } from 'antd';
import { useNavigate } from '../router';
import { useGet } from '../hooks';

// No model to think with: the brain idles on errors until a channel with a model is set up.
// The gateway's overview shows the same notice.
export function NoModelNotice({ models }: { models?: number }) {
  const gw = useGet<{ models?: number }>(models === undefined ? '/api/llm/overview' : null);
  const nav = useNavigate();
  const n = models ?? gw.data?.models;
  if (n === undefined || n > 0) return null;
  return (
    <Alert
      data-testid="no-model"
      type="warning"
      showIcon
      style={{ marginBottom: 16 }}
      message="还没有可用的模型，大脑无法思考"
      description="请先新建一个模型渠道（接口地址与 API 密钥），再同步或手动添加模型。添加后大脑会自动开始使用它。"
      action={
        <Button type="primary" onClick={() => nav('/llm/channels?new=1')}>
          新建渠道
        </Button>
      }
    />
  );
}
