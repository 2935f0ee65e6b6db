import { Alert } from 'antd';
import { useGet } from '../hooks';
import { when } from './common';
import { DataTable } from './DataTable';

interface RefusedRow {
  table?: string;
  id?: string;
  reason?: string;
  retry_at?: string | null;
  refusals?: number;
}

interface MemoryStats {
  vector_refused?: { episodic?: number; cognitive_nodes?: number; rows?: RefusedRow[] };
}

// A memory page's table as the stats name it: its count, the `table` of its rows, its word.
const TABLES = {
  episodic: { count: 'episodic', what: '情景记忆', id: '记忆 ID' },
  cognition: { count: 'cognitive_nodes', what: '认知节点', id: '节点 ID' },
} as const;

// The memories of a page's table that the embedding endpoint refuses: they are in no vector
// index, so a recall by meaning misses them until a later attempt is accepted. The stats list
// the first of them only. Nothing is shown when there are none or the stats cannot be loaded:
// the page's own lists show a failed load.
export function RefusedMemories({ table }: { table: keyof typeof TABLES }) {
  const res = useGet<MemoryStats>('/api/memory/stats');
  const { count, what, id } = TABLES[table];
  const refused = res.data?.vector_refused;
  const n = refused?.[count] ?? 0;
  if (!(n > 0)) return null;
  const rows = (refused?.rows ?? []).filter((r) => r.table === table);
  return (
    <Alert
      data-testid="vector-refused"
      type="warning"
      showIcon
      style={{ marginBottom: 12 }}
      message={`有 ${n} 条${what}被向量嵌入服务拒收，没有进入向量索引`}
      description={
        <>
          按语义召回时找不到这些{what}；系统稍后会再次请求嵌入。
          {rows.length > 0 && (
            <details className="raw-json">
              <summary>{rows.length < n ? `查看被拒收的${what}（前 ${rows.length} 条）` : `查看被拒收的${what}`}</summary>
              <DataTable
                rows={rows as Record<string, unknown>[]}
                pageSize={0}
                columns={[
                  { key: 'id', title: id },
                  { key: 'reason', title: '拒收原因' },
                  { key: 'refusals', title: '拒收次数' },
                  { key: 'retry_at', title: '下次重试', render: (r) => when(r.retry_at) || '下次同步时' },
                ]}
              />
            </details>
          )}
        </>
      }
    />
  );
}
