import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { commandApi, useMounted } from '../lib/bridge';
import { useCoreRead } from '../lib/coreRead';
import type { PortEntry } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { focusAtTop } from '../lib/focus';
import { SearchField } from '../lib/SearchField';
import { useI18n } from '../i18n';
import { Icon } from '../frame/Icon';
import type { TabViewProps } from '../frame/tabs';
import { PortOwner } from './PortOwner';
import { QuietActions } from './QuietActions';
import type { QuietAction } from './QuietActions';
import { dangerAction, filterRows, holdOrder, rowKey } from './rows';
import type { ShownRow } from './rows';
import './ports.css';

export const SCAN_PERIOD_MS = 2000;
export const KILL_WAIT_MS = 3000;
export const FORCED_KILL_WAIT_MS = 1000;
export const ALIVE_CHECK_MS = 250;
export const TOAST_MS = 2500;
// A failed action (an Open without a browser, a refused kill) is the user's own doing and has to be read; it stays
// this long whatever the rescans find, while a failed scan shows only until a scan succeeds.
export const ACTION_ERROR_MS = 6000;

type RowState = { kind: 'confirm' } | { kind: 'working'; text: string } | { kind: 'stubborn' };

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

const laidOut = (found: readonly PortEntry[]): ShownRow[] => found.map((row) => ({ row, gone: false }));

// Whether the layout still differs from the scan: a row gone, or rows in another order.
function isHeld(layout: readonly ShownRow[], found: readonly PortEntry[]): boolean {
  return layout.length !== found.length || layout.some(({ row, gone }, i) => gone || row !== found[i]);
}

export function PortsTab({ focusSignal }: TabViewProps) {
  const { t } = useI18n();
  // The rows as laid out: the last scan's, or, while the pointer rests on the table, the earlier layout with the
  // scan's data (see holdOrder). `scanned` is the last scan itself, taken up as soon as the pointer moves.
  const [rows, setRows] = useState<ShownRow[] | null>(null);
  const scanned = useRef<PortEntry[]>([]);
  const pointerOver = useRef(false);
  const lastPointer = useRef<{ x: number; y: number } | null>(null);
  const [query, setQuery] = useState('');
  const [scanError, setScanError] = useState<string | null>(null);
  const [engineSilent, setEngineSilent] = useState(false);
  const [actionError, setActionError] = useState<{ text: string; serial: number } | null>(null);
  // The serial makes a repeated text a new toast, so its lifetime starts again.
  const [toast, setToast] = useState<{ text: string; serial: number } | null>(null);
  const [rowStates, setRowStates] = useState<ReadonlyMap<string, RowState>>(new Map());
  const filterRef = useRef<HTMLInputElement>(null);
  const mounted = useMounted();

  const scan = async () => {
    try {
      const { ports: found, engineSilent: silent } = await commandApi.portsScan();
      if (!mounted()) return;
      scanned.current = found;
      setEngineSilent(silent);
      setRows((shown) => (shown && pointerOver.current ? holdOrder(shown, found) : laidOut(found)));
      setScanError(null);
    } catch (failure) {
      if (mounted()) setScanError(errorText(failure));
    }
  };

  // Scans at mount, whenever the window is shown again, and every period while the window is visible.
  const { refresh: rescan } = useCoreRead(scan, { shownSignal: focusSignal, pollMs: SCAN_PERIOD_MS });

  useEffect(() => {
    focusAtTop(filterRef.current);
  }, [focusSignal]);

  const setRowState = useCallback((key: string, state: RowState | null) => {
    if (!mounted()) return;
    setRowStates((old) => {
      const next = new Map(old);
      if (state) next.set(key, state);
      else next.delete(key);
      return next;
    });
  }, []);

  const showToast = useCallback((text: string) => {
    if (mounted()) setToast((old) => ({ text, serial: (old?.serial ?? 0) + 1 }));
  }, []);

  const showError = useCallback((failure: unknown) => {
    if (mounted()) setActionError((old) => ({ text: errorText(failure), serial: (old?.serial ?? 0) + 1 }));
  }, []);

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  useEffect(() => {
    if (!actionError) return;
    const timer = setTimeout(() => setActionError(null), ACTION_ERROR_MS);
    return () => clearTimeout(timer);
  }, [actionError]);

  const kill = async (row: PortEntry, force: boolean) => {
    const key = rowKey(row);
    const pid = row.pid;
    if (pid === null) return;
    setRowState(key, { kind: 'working', text: t(force ? 'ports.forceKilling' : 'ports.stopping') });
    try {
      await commandApi.portsKill(pid, force);
      const until = Date.now() + (force ? FORCED_KILL_WAIT_MS : KILL_WAIT_MS);
      while (Date.now() < until) {
        if (!(await commandApi.portsIsAlive(pid))) {
          setRowState(key, null);
          showToast(t('ports.stopped', { name: row.process ?? t('ports.process'), pid }));
          void rescan();
          return;
        }
        await pause(ALIVE_CHECK_MS);
        if (!mounted()) return;
      }
      setRowState(key, { kind: 'stubborn' });
    } catch (failure) {
      setRowState(key, null);
      showError(failure);
    }
  };

  const stopContainer = async (row: PortEntry) => {
    const container = row.container;
    if (!container) return;
    const key = rowKey(row);
    setRowState(key, { kind: 'working', text: t('ports.stoppingContainer') });
    try {
      await commandApi.portsStopContainer(container.id);
      showToast(t('ports.containerStopped', { name: container.name }));
    } catch (failure) {
      showError(failure);
    }
    setRowState(key, null);
    void rescan();
  };

  const copy = (text: string, what: string) => {
    commandApi.clipboardWrite(text).then(
      () => showToast(t('ports.copied', { what })),
      showError,
    );
  };

  const open = (port: number) => {
    commandApi.portsOpen(port).catch(showError);
  };

  const shown = useMemo(() => {
    if (!rows) return null;
    const kept = new Set(filterRows(rows.map(({ row }) => row), query));
    return rows.filter(({ row }) => kept.has(row));
  }, [rows, query]);

  // Only a real movement of the pointer lets the rows take the order of the last scan; the toolkit may report a
  // move at the same place when the rows under a resting pointer change.
  const pointerMoved = (event: React.MouseEvent) => {
    const at = { x: event.screenX, y: event.screenY };
    const last = lastPointer.current;
    lastPointer.current = at;
    if (last && last.x === at.x && last.y === at.y) return;
    setRows((held) => (held && isHeld(held, scanned.current) ? laidOut(scanned.current) : held));
  };
  const typed = query.trim();

  const actions = (row: PortEntry) => {
    const key = rowKey(row);
    const state = rowStates.get(key);
    const danger = dangerAction(row);
    if (state?.kind === 'confirm') {
      return (
        <>
          <span className="muted">
            {danger === 'stop'
              ? t('ports.confirmStop')
              : t('ports.confirmKill', { name: row.process ?? t('ports.process') })}
          </span>
          <button
            type="button"
            className="btn danger small"
            onClick={() => void (danger === 'stop' ? stopContainer(row) : kill(row, false))}
          >
            {t(danger === 'stop' ? 'ports.stop' : 'ports.kill')}
          </button>
          <button type="button" className="btn small" onClick={() => setRowState(key, null)}>
            {t('common.cancel')}
          </button>
        </>
      );
    }
    if (state?.kind === 'working') return <span className="muted">{state.text}</span>;
    if (state?.kind === 'stubborn') {
      return (
        <>
          <span className="muted">{t('ports.stillRunning')}</span>
          <button type="button" className="btn danger small" onClick={() => void kill(row, true)}>
            {t('ports.forceKill')}
          </button>
          <button type="button" className="btn small" onClick={() => setRowState(key, null)}>
            {t('ports.leaveIt')}
          </button>
        </>
      );
    }
    const quiet: QuietAction[] = [{ label: t('ports.open'), run: () => open(row.port) }];
    if (row.pid !== null) quiet.push({ label: t('ports.copyPid'), run: () => copy(String(row.pid), t('ports.what.pid')) });
    if (row.cmdline) quiet.push({ label: t('ports.copyCmd'), run: () => copy(row.cmdline ?? '', t('ports.what.command')) });
    return (
      <>
        <QuietActions actions={quiet} />
        {danger && (
          <button type="button" className="btn danger small" onClick={() => setRowState(key, { kind: 'confirm' })}>
            {t(danger === 'stop' ? 'ports.stop' : 'ports.kill')}
          </button>
        )}
      </>
    );
  };

  let body;
  if (shown === null) {
    body = <div className="empty">{t('ports.scanning')}</div>;
  } else if (shown.length === 0) {
    body = <div className="empty">{typed ? t('ports.nothingOn', { query: typed }) : t('ports.none')}</div>;
  } else {
    body = (
      <table
        className="ports-table"
        onMouseEnter={(event) => {
          pointerOver.current = true;
          lastPointer.current = { x: event.screenX, y: event.screenY };
        }}
        onMouseMove={pointerMoved}
        onMouseLeave={(event) => {
          pointerOver.current = false;
          pointerMoved(event);
        }}
      >
        <thead>
          <tr>
            <th>{t('ports.port')}</th>
            <th>{t('ports.owner')}</th>
            <th>{t('ports.pid')}</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {shown.map(({ row, gone }) => (
            <tr key={rowKey(row)} className={gone ? 'ports-row gone' : 'ports-row'}>
              <td>
                <strong>{row.port}</strong>
                <div className="muted small ports-addrs">{row.addrs.join(' · ')}</div>
              </td>
              <td className="ports-owner-cell">
                <PortOwner row={row} />
              </td>
              <td className="ports-pid">{row.pid ?? '—'}</td>
              <td>
                <div className="ports-actions">{actions(row)}</div>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    );
  }

  return (
    <div className="ports-tab">
      <div className="ports-toolbar">
        <SearchField
          ref={filterRef}
          className="ports-filter"
          value={query}
          placeholder={t('ports.filter')}
          onChange={setQuery}
        />
        <button type="button" className="btn" title={t('ports.rescan')} aria-label={t('ports.rescan')} onClick={() => void rescan()}>
          <Icon name="refresh" />
        </button>
      </div>
      {scanError !== null && <div className="banner error">{scanError}</div>}
      {engineSilent && <div className="banner warn">{t('ports.engineSilent')}</div>}
      {actionError && <div className="banner error">{actionError.text}</div>}
      {body}
      {toast && (
        <div className="ports-toast" role="status">
          {toast.text}
        </div>
      )}
    </div>
  );
}
