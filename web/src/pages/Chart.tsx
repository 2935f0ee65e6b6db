import { useEffect, useRef } from 'react';
import * as echarts from 'echarts';

// Only the trend and graph pages import this module, so the chart library stays in their chunk.
export default function Chart({ option, height = 360 }: { option: echarts.EChartsOption; height?: number }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!ref.current) return;
    const c = echarts.init(ref.current);
    c.setOption(option);
    // The chart follows its box, which settles after the first layout of the page.
    const seen = new ResizeObserver(() => c.resize());
    seen.observe(ref.current);
    return () => {
      seen.disconnect();
      c.dispose();
    };
  }, [option]);
  return <div ref={ref} style={{ width: '100%', height }} />;
}
