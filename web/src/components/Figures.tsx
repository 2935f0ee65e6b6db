import { Card } from 'antd';
import type { ReactNode } from 'react';

// A row of figures, each with its Chinese label, value and unit, as the gateway's overview and
// the dashboard show their totals.
export interface Figure {
  label: string;
  value: ReactNode;
  unit?: string;
  hint?: string;
}

export function Figures({ items, testid }: { items: Figure[]; testid?: string }) {
  return (
    <div className="figures" data-testid={testid}>
      {items.map((f) => (
        <Card size="small" key={f.label} title={undefined}>
          <div className="figure-label" title={f.hint}>
            {f.label}
          </div>
          <div className="figure-value">
            {f.value}
            {f.unit ? <span className="figure-unit">{f.unit}</span> : null}
          </div>
        </Card>
      ))}
    </div>
  );
}

export const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
export const count = (v: unknown) => num(v).toLocaleString('zh-CN');
// A share from 0 to 1 as a percentage.
export const percent = (v: unknown) => `${(num(v) * 100).toFixed(1)}`;
export const millis = (v: unknown) => Math.round(num(v)).toLocaleString('zh-CN');
