import type { ReactNode } from 'react';

// The purposes the runtime calls the gateway with, each with what it is for; "default" serves
// every purpose without a route of its own.
export const PURPOSES: [string, string][] = [
  ['default', '默认（其他用途的后备）'],
  ['brain_thinking', '大脑思考'],
  ['tool_multimodal', '多模态工具'],
  ['memory_narrative', '记忆叙述'],
  ['memory_generator', '记忆生成'],
  ['memory_episode_extractor', '情景提取'],
  ['memory_cognition_extractor', '认知提取'],
  ['recall_memory_summary', '召回摘要'],
  ['auto_recall_query', '自动召回查询'],
  ['auto_recall_refine', '自动召回优化'],
  ['context_compression', '上下文压缩'],
  ['importance_assessment', '重要性评估'],
  ['memory_cognition_dedup', '认知去重'],
  ['memory_step_experience_extractor', '步骤经验提取'],
  ['memory_task_experience_summarizer', '任务经验总结'],
  ['memory_operation_detail_learner', '操作细节学习'],
  ['tool_param_validator', '工具参数校验'],
];

const NAMES = new Map(PURPOSES);

// A purpose as its Chinese name with its key, the key as code, or its key alone when it is not
// a known one.
export function purposeView(p: unknown): ReactNode {
  const k = typeof p === 'string' ? p : String(p ?? '');
  const n = NAMES.get(k);
  return n ? (
    <>
      {n} <code>{k}</code>
    </>
  ) : (
    <code>{k}</code>
  );
}

// The same as text, "中文（key）", where only text fits (a select's options, a title).
export function purposeLabel(p: unknown): string {
  const k = typeof p === 'string' ? p : String(p ?? '');
  const n = NAMES.get(k);
  return n ? `${n}（${k}）` : k;
}
