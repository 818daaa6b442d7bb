import type { Load, Shown } from '../lib/bridge';

export const METRICS = ['cpu', 'ram', 'disk'] as const;
export type MetricName = (typeof METRICS)[number];

const GIB = 1024 * 1024 * 1024;

// Used and total in GB with one decimal each: "5.3 / 15.5 GB".
export function gigabytes(used: number, total: number): string {
  return `${(used / GIB).toFixed(1)} / ${(total / GIB).toFixed(1)} GB`;
}

function share(used: number, total: number): number | null {
  return total === 0 ? null : Math.min(100, (used * 100) / total);
}

// The gauge's value of a metric and its lines under the label; a line is a catalog key with its values, a plain
// text, or a path (the disk's mount point, which alone as "/" would read as a stray slash).
export type SubLine = { key: string; values: Record<string, string | number> } | { text: string } | { path: string };
export function gaugeOf(metric: MetricName, load: Load): { value: number | null; lines: SubLine[] } {
  switch (metric) {
    case 'cpu':
      return { value: load.cpuPercent, lines: [{ key: 'sys.cores', values: { n: load.cpuCores } }] };
    case 'ram':
      return { value: share(load.ramUsed, load.ramTotal), lines: [{ text: gigabytes(load.ramUsed, load.ramTotal) }] };
    case 'disk':
      if (load.diskMount === null) return { value: null, lines: [] };
      return {
        value: share(load.diskUsed, load.diskTotal),
        lines: [{ text: gigabytes(load.diskUsed, load.diskTotal) }, { path: load.diskMount }],
      };
  }
}

export function withMetric(shown: Shown, metric: MetricName, on: boolean): Shown {
  return { ...shown, [metric]: on };
}
