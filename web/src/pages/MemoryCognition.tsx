import { Card, Tabs } from 'antd';
import { useMemo } from 'react';
import { asText, failedEmpty, LoadState, Page, rowsOf } from '../components/common';
import { ListOf } from '../components/DataTable';
import { LearningEmpty, useModuleOn } from '../components/moduleState';
import { RefusedMemories } from '../components/RefusedMemories';
import { useGet } from '../hooks';
import Chart from './Chart';

export default function MemoryCognition() {
  const graph = useGet<{ nodes?: unknown[]; edges?: unknown[] }>('/api/memory/cognition/graph?limit=200');
  const nodes = useGet('/api/memory/cognition/nodes');
  const edges = useGet('/api/memory/cognition/edges');
  const learning = useModuleOn('cognition_learning');
  const ns = rowsOf(graph.data?.nodes ?? []);
  const option = useMemo(() => {
    const es = rowsOf(graph.data?.edges ?? []);
    return {
      tooltip: {},
      series: [
        {
          type: 'graph' as const,
          layout: 'force' as const,
          roam: true,
          label: { show: true },
          data: ns.map((n) => ({ id: asText(n.id), name: asText(n.name ?? n.title ?? n.label ?? n.id) })),
          links: es.map((e) => ({ source: asText(e.source ?? e.from), target: asText(e.target ?? e.to) })),
        },
      ],
    };
  }, [graph.data, ns]);
  const empty = <LearningEmpty on={learning} what="认知节点" module="认知学习" />;
  return (
    <Page title="认知图谱">
      <RefusedMemories table="cognition" />
      <Tabs
        items={[
          {
            key: 'graph',
            label: '图谱',
            children: (
              <>
                <LoadState res={graph} what="图谱" />
                {failedEmpty(graph) ? null : ns.length ? (
                  <Chart option={option} height={480} />
                ) : (
                  <Card size="small">{graph.loading ? '加载中' : empty}</Card>
                )}
              </>
            ),
          },
          {
            key: 'nodes',
            label: '节点',
            children: (
              <ListOf
                res={nodes}
                what="认知节点"
                empty={empty}
                columns={['title', 'node_type', 'content', 'confidence_score', 'success_count', 'failure_count', 'updated_time']}
              />
            ),
          },
          {
            key: 'edges',
            label: '边',
            children: (
              <ListOf
                res={edges}
                what="认知关系"
                empty={empty}
                columns={[
                  { key: 'source', title: '起点' },
                  { key: 'relation_name', title: '关系' },
                  { key: 'target', title: '终点' },
                  'created_at',
                ]}
              />
            ),
          },
        ]}
      />
    </Page>
  );
}
