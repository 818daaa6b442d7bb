import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';
import { installFakeBridge } from '../test/fakeBridge';
import { applyLanguage } from '../i18n';
import { DamagedDatabaseBanner } from './DamagedDatabaseBanner';

beforeEach(() => {
  resetEvents();
  installEventReceiver();
});
afterEach(() => act(() => applyLanguage('en', 'auto')));

describe('DamagedDatabaseBanner', () => {
  it('appears on the core’s word that the file is damaged and restarts the program, saying why when it cannot', async () => {
    let damaged = false;
    let restartFails = false;
    const bridge = installFakeBridge({
      app_info: () => ({ trayHost: 'present', databaseDamaged: damaged }),
      app_restart: () => {
        if (restartFails) throw { code: 'Internal', message: 'exec brimlatch: No such file or directory' };
        return null;
      },
    });
    render(<DamagedDatabaseBanner />);
    await waitFor(() => expect(bridge.callsOf('app_info')).toHaveLength(1));
    await act(async () => {});
    expect(screen.queryByRole('alert')).toBeNull();

    damaged = true;
    await waitFor(() => expect(bridge.listening()).toContain('app://database-damaged'));
    act(() => bridge.emit('app://database-damaged', null));
    const alert = await screen.findByRole('alert');
    expect(alert).toHaveTextContent('The database file is damaged. Brimlatch writes nothing more into it');

    await userEvent.click(screen.getByRole('button', { name: 'Restart Brimlatch' }));
    expect(bridge.callsOf('app_restart')).toHaveLength(1);
    restartFails = true;
    await userEvent.click(screen.getByRole('button', { name: 'Restart Brimlatch' }));
    await waitFor(() => expect(screen.getByRole('alert')).toHaveTextContent('No such file or directory'));
  });

  it('is there from the start in a window opened after the damage was found', async () => {
    installFakeBridge({ app_info: () => ({ databaseDamaged: true }) });
    await act(() => applyLanguage('fr', 'fr'));
    render(<DamagedDatabaseBanner />);
    expect(await screen.findByRole('alert')).toHaveTextContent('Le fichier de la base de données est endommagé.');
    expect(screen.getByRole('button', { name: 'Redémarrer Brimlatch' })).toBeTruthy();
  });
});
