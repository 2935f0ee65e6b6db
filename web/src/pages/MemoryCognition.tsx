import { Tabs } from 'antd';
import { useMemo } from 'react';
import { asText, ErrorText, Page, rowsOf } from '../components/common';
import { ListOf } from '../components/DataTable';
import { useGet } from '../hooks';
import Chart from './Chart';

export default function MemoryCognition() {
  const graph = useGet<{ nodes?: unknown[]; edges?: unknown[] }>('/api/memory/cognition/graph?limit=200');
  const nodes = useGet('/api/memory/cognition/nodes');
  const edges = useGet('/api/memory/cognition/edges');
  const option = useMemo(() => {
    const ns = rowsOf(graph.data?.nodes ?? []);
    const es = rowsOf(graph.data?.edges ?? []);
    return {
      tooltip: {},
      series: [
        {
          type: 'graph' as const,
          layout: 'force' as const,
          roam: true,
          label: { show: true },
          data: ns.map((n) => ({ id: asText(n.id), name: asText(n.name ?? n.label ?? n.id) })),
          links: es.map((e) => ({ source: asText(e.source ?? e.from), target: asText(e.target ?? e.to) })),
        },
      ],
    };
  }, [graph.data]);
  return (
    <Page title="认知图谱">
      <Tabs
        items={[
          {
            key: 'graph',
            label: '图谱',
            children: (
              <>
                <ErrorText error={graph.error} />
                <Chart option={option} height={480} />
              </>
            ),
          },
          { key: 'nodes', label: '节点', children: <ListOf res={nodes} /> },
          { key: 'edges', label: '边', children: <ListOf res={edges} /> },
        ]}
      />
    </Page>
  );
}
