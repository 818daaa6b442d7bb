import { useEffect, useState } from 'react';
import { commandApi, useCoreEvent, useMounted } from '../lib/bridge';
import type { AutoApply, JobState, LangUpdate, Runtime, RuntimeAction } from '../lib/bridge';
import { errorText } from '../lib/errorText';

export interface RuntimesData {
  runtimes: Runtime[] | null;
  probeTimedOut: boolean;
  loginSkipsRc: string | null;
  scanning: boolean;
  job: JobState | null;
  error: string | null;
  autoApply: AutoApply | null;
  updates: LangUpdate[];
  scan: (force: boolean) => Promise<void>;
  readAutoApply: () => void;
  dismissJob: () => void;
  change: (lang: string, action: RuntimeAction, version: string) => void;
  upgrade: (u: LangUpdate) => void;
}

// The languages, the version change under way, the prompt hook and the offered updates, read again whenever the
// tab is shown and whenever the core says a version changed.
export function useRuntimesData(focusSignal: number): RuntimesData {
  const mounted = useMounted();
  const [runtimes, setRuntimes] = useState<Runtime[] | null>(null);
  const [probeTimedOut, setProbeTimedOut] = useState(false);
  const [loginSkipsRc, setLoginSkipsRc] = useState<string | null>(null);
  const [scanning, setScanning] = useState(false);
  const [job, setJob] = useState<JobState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [autoApply, setAutoApply] = useState<AutoApply | null>(null);
  const [updates, setUpdates] = useState<LangUpdate[]>([]);

  const scan = async (force: boolean) => {
    setScanning(true);
    try {
      const found = await commandApi.runtimesScan(force);
      if (!mounted()) return;
      setRuntimes(found.runtimes);
      setProbeTimedOut(found.probeTimedOut);
      setLoginSkipsRc(found.loginSkipsRc);
      setError(null);
    } catch (failure) {
      if (mounted()) setError(errorText(failure));
    } finally {
      if (mounted()) setScanning(false);
    }
  };
  const loadUpdates = async () => {
    try {
      const list = await commandApi.runtimesUpdates();
      if (mounted()) setUpdates(list);
    } catch {
      if (mounted()) setUpdates([]);
    }
  };
  const readJob = () => {
    commandApi.runtimesJob().then((j) => mounted() && setJob(j), () => undefined);
  };
  const readAutoApply = () => {
    commandApi.runtimesAutoApply().then(
      (a) => mounted() && setAutoApply(a),
      () => mounted() && setAutoApply(null),
    );
  };

  useEffect(() => {
    // The unforced scan shows the cached state at once; the forced one brings it up to date.
    void scan(false).then(() => (mounted() ? scan(true) : undefined)).then(() => (mounted() ? loadUpdates() : undefined));
    readJob();
    readAutoApply();
  }, [focusSignal]);

  useCoreEvent('runtimes://job', readJob);
  useCoreEvent('runtimes://changed', () => {
    void scan(false).then(() => (mounted() ? loadUpdates() : undefined));
  });

  const change = (lang: string, action: RuntimeAction, version: string) => {
    commandApi.runtimesRun(lang, action, version).catch((failure) => mounted() && setError(errorText(failure)));
  };
  const upgrade = (u: LangUpdate) => {
    commandApi.runtimesUpgrade(u.lang, u.from, u.to).catch((failure) => mounted() && setError(errorText(failure)));
  };

  return {
    runtimes, probeTimedOut, loginSkipsRc, scanning, job, error, autoApply, updates, scan, readAutoApply, change, upgrade,
    dismissJob: () => setJob(null),
  };
}
