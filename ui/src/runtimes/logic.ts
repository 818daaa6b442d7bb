import type { Available, Installed, JobState, Runtime } from '../lib/bridge';

const GB = 1024 ** 3;
const MB = 1024 ** 2;

export function sizeText(bytes: number): string {
  if (bytes >= GB) return `${(bytes / GB).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(bytes / MB))} MB`;
}

export function shortPath(text: string): string {
  return text.replace(/^\/home\/[^/]+/, '~');
}

// The hint after a make-default: how soon terminals see the new default.
export function appliedHint(runtime: Runtime, hookOn: boolean): string | null {
  if (runtime.manager === 'rustup') return 'rt.applied.now';
  if (hookOn) return 'rt.applied.next';
  if (runtime.manager === 'nvm') return 'rt.applied.newOnly';
  if (runtime.manager === 'uv' || runtime.manager === 'mise') return 'rt.applied.hashR';
  return null;
}

export type PickMode = 'lines' | 'lts' | 'all';
export const PICK_LIMIT = 40;
export const FILTER_FROM = 8;

export const hasLts = (versions: Available[]) => versions.some((v) => v.tag?.startsWith('LTS') ?? false);
export const hasLines = (versions: Available[]) => versions.some((v) => v.line !== '');

// The versions the picker lists for the filter text and mode.
export function shownVersions(versions: Available[], filter: string, mode: PickMode): Available[] {
  let typed = filter.trim();
  if (typed.startsWith('v')) typed = typed.slice(1);
  if (typed !== '') {
    const lower = typed.toLowerCase();
    return versions.filter(
      (v) => v.version.toLowerCase().startsWith(lower) || (v.tag?.toLowerCase().includes(lower) ?? false),
    );
  }
  if (mode === 'lts' && hasLts(versions)) return versions.filter((v) => v.tag?.startsWith('LTS') ?? false);
  if (mode === 'lines' && hasLines(versions)) {
    const seen = new Set<string>();
    return versions.filter((v) => {
      if (v.line === '' || v.tag === 'pre-release' || seen.has(v.line)) return false;
      seen.add(v.line);
      return true;
    });
  }
  return versions;
}

const withoutV = (text: string) => (text.startsWith('v') ? text.slice(1) : text);
const textOf = (installed: Installed[], id: string) => installed.find((i) => i.id === id)?.version ?? withoutV(id);

// The catalog key and parameters of a job's line, while it runs and once it ended.
export function jobTexts(job: JobState, runtime: Runtime) {
  const name = runtime.name;
  const version = textOf(runtime.installed, job.version);
  const from = job.from === null ? '' : textOf(runtime.installed, job.from);
  const inPlace = job.action === 'upgrade' && job.from === job.version;
  let doneKey = 'rt.job.done';
  if (job.action === 'install_manager') doneKey = 'rt.job.doneManager';
  else if (inPlace) doneKey = 'rt.job.doneUpdate';
  else if (job.action === 'upgrade') doneKey = 'rt.job.doneUpgrade';
  return { inPlace, doneKey, params: { name, version, from } };
}
