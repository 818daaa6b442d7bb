import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';

// The runtime keeps one state per page, so each test loads fresh modules as a newly opened page would.
async function freshPage() {
  vi.resetModules();
  const bridge = await import('../lib/bridge');
  bridge.installEventReceiver();
  const catalogs = await import('./catalogs');
  const runtime = await import('./runtime');
  return { runtime, catalogs };
}

function setBrowserLanguage(language: string) {
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(language);
}

beforeEach(() => {
  document.documentElement.lang = 'en';
  document.documentElement.dir = '';
});
afterEach(() => vi.restoreAllMocks());

describe('t', () => {
  it('falls back to English, then to the key, and fills every occurrence of a placeholder', async () => {
    installFakeBridge();
    const { runtime, catalogs } = await freshPage();
    const ja = { ...catalogs.BUILT_IN.en, 'common.cancel': 'キャンセル' } as Record<string, string>;
    delete ja['common.close'];
    vi.spyOn(catalogs.CATALOG_CHUNKS, 'ja').mockResolvedValue({ default: ja });
    await runtime.applyLanguage('ja', 'ja');
    const { t } = runtime;
    expect(t('common.cancel')).toBe('キャンセル');
    expect(t('common.close')).toBe('Close');
    expect(t('no.such.key')).toBe('no.such.key');
    expect(t('welcome.instantFailed')).toContain('{error}');
    expect(t('welcome.instantFailed', { error: 'denied' })).not.toContain('{error}');
    expect(t('welcome.instantFailed', { error: 'denied' })).toContain('denied');
    expect(t('hk.conflict', { unused: 'x' })).toBe(catalogs.BUILT_IN.en['hk.conflict']);
  });

  it('replaces a placeholder that occurs more than once', async () => {
    installFakeBridge();
    const { runtime, catalogs } = await freshPage();
    const ja = { ...catalogs.BUILT_IN.en, 'common.copied': '{n} + {n}' };
    vi.spyOn(catalogs.CATALOG_CHUNKS, 'ja').mockResolvedValue({ default: ja });
    await runtime.applyLanguage('ja', 'ja');
    expect(runtime.t('common.copied', { n: 3 })).toBe('3 + 3');
  });

  it('sets every value apart in a right-to-left language, so a path or a size keeps its order', async () => {
    installFakeBridge();
    const { runtime, catalogs } = await freshPage();
    const ar = { ...catalogs.BUILT_IN.en, 'rt.uninstallConfirm': 'إزالة {version} ({size})؟' };
    vi.spyOn(catalogs.CATALOG_CHUNKS, 'ar').mockResolvedValue({ default: ar });
    await runtime.applyLanguage('en', 'en');
    expect(runtime.t('welcome.instantFailed', { error: '/usr/bin/node' })).toBe(
      catalogs.BUILT_IN.en['welcome.instantFailed']!.replace('{error}', '/usr/bin/node'),
    );
    await runtime.applyLanguage('ar', 'ar');
    expect(runtime.t('rt.uninstallConfirm', { version: '20.1.0', size: '3 KB' })).toBe(
      'إزالة \u206820.1.0\u2069 (\u20683 KB\u2069)؟',
    );
  });
});

describe('language switches', () => {
  it('sets locale and direction: Arabic reads right to left, French left to right', async () => {
    installFakeBridge({ app_get_language: () => ({ pref: 'auto', resolved: 'ar' }) });
    const { runtime } = await freshPage();
    await runtime.startLanguage();
    expect(document.documentElement.lang).toBe('ar');
    expect(document.documentElement.dir).toBe('rtl');
    expect(runtime.currentLanguage()).toBe('ar');
    await runtime.applyLanguage('fr', 'fr');
    expect(document.documentElement.lang).toBe('fr-FR');
    expect(document.documentElement.dir).toBe('ltr');
    expect(runtime.currentLocale()).toBe('fr-FR');
  });

  it('loads a chunk once and keeps it', async () => {
    installFakeBridge();
    const { runtime, catalogs } = await freshPage();
    const loadJa = vi.spyOn(catalogs.CATALOG_CHUNKS, 'ja');
    await runtime.applyLanguage('ja', 'ja');
    await runtime.applyLanguage('en', 'en');
    await runtime.applyLanguage('ja', 'auto');
    expect(loadJa).toHaveBeenCalledTimes(1);
    expect(runtime.currentLanguage()).toBe('ja');
  });

  it('falls back to English when a chunk fails, and tries again on the next switch', async () => {
    installFakeBridge();
    const { runtime, catalogs } = await freshPage();
    const loadRu = vi.spyOn(catalogs.CATALOG_CHUNKS, 'ru').mockRejectedValueOnce(new Error('offline'));
    await runtime.applyLanguage('ru', 'ru');
    expect(runtime.currentLanguage()).toBe('en');
    expect(document.documentElement.lang).toBe('en-US');
    await runtime.applyLanguage('ru', 'ru');
    expect(runtime.currentLanguage()).toBe('ru');
    expect(loadRu).toHaveBeenCalledTimes(2);
  });

  it('lets the later of two overlapping switches win', async () => {
    installFakeBridge();
    const { runtime, catalogs } = await freshPage();
    let finishJa: (c: { default: Record<string, string> }) => void = () => {};
    vi.spyOn(catalogs.CATALOG_CHUNKS, 'ja').mockReturnValue(new Promise((r) => (finishJa = r)));
    const slow = runtime.applyLanguage('ja', 'ja');
    await runtime.applyLanguage('vi', 'vi');
    finishJa({ default: catalogs.BUILT_IN.en });
    await slow;
    expect(runtime.currentLanguage()).toBe('vi');
  });

  it('follows ui://language from another window', async () => {
    const bridge = installFakeBridge({ app_get_language: () => ({ pref: 'auto', resolved: 'en' }) });
    const { runtime } = await freshPage();
    await runtime.startLanguage();
    bridge.emit('ui://language', { pref: 'vi', resolved: 'vi' });
    await vi.waitFor(() => expect(runtime.currentLanguage()).toBe('vi'));
  });

  it('setLanguage applies the reply and passes a refusal on', async () => {
    const bridge = installFakeBridge({
      app_set_language: (args) => {
        if (args?.language === 'xx') throw { code: 'internal', message: 'database error' };
        return { pref: args?.language, resolved: 'es' };
      },
    });
    const { runtime } = await freshPage();
    await runtime.setLanguage('auto');
    expect(bridge.callsOf('app_set_language')).toEqual([{ language: 'auto' }]);
    expect(runtime.currentLanguage()).toBe('es');
    await expect(runtime.setLanguage('xx')).rejects.toEqual({ code: 'internal', message: 'database error' });
    expect(runtime.currentLanguage()).toBe('es');
  });

  it.each([
    ['vi-VN', 'vi', 'Hủy'],
    ['en-GB', 'en', 'Cancel'],
    ['fr-FR', 'en', 'Cancel'],
  ])('without the core a page in %s starts in %s', async (browser, lang, cancel) => {
    setBrowserLanguage(browser);
    installFakeBridge({ app_get_language: () => { throw 'Command app_get_language not found'; } });
    const { runtime } = await freshPage();
    await runtime.startLanguage();
    expect(runtime.currentLanguage()).toBe(lang);
    expect(runtime.t('common.cancel')).toBe(cancel);
  });
});
