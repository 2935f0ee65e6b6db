import { Button, Empty } from 'antd';
import { useNavigate } from '../router';
import { useGet } from '../hooks';

// Whether a background module (episodic or cognition learning, say) runs; undefined until known.
export function useModuleOn(name: string): boolean | undefined {
  const res = useGet<{ modules?: { name?: string; enabled?: boolean }[] }>('/api/status/modules');
  const m = res.data?.modules?.find((x) => x.name === name);
  return m ? m.enabled === true : undefined;
}

// The empty state of a memory page: why it is empty and what would fill it.
export function LearningEmpty({ on, what, module }: { on: boolean | undefined; what: string; module: string }) {
  const nav = useNavigate();
  if (on === false)
    return (
      <Empty
        data-testid="learning-off"
        description={
          <>
            还没有{what}：{module}已关闭，大脑不会从对话中学习新的{what}。
            <br />
            在“总览”的“模块开关”里打开{module}后，新的对话会被整理成{what}。
          </>
        }
      >
        <Button onClick={() => nav('/')}>前往模块开关</Button>
      </Empty>
    );
  return <Empty description={`还没有${what}：和智能体对话后，${module}会把对话整理成${what}。`} />;
}
