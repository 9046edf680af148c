import { afterEach, describe, expect, it, vi } from 'vitest';
import { createToastStore, type ToastOptions, type ToastType } from '../stores/toasts.svelte';
import { createOsNotifier, installMainWindowReactions, notificationBody, type ReactionDeps } from './mainWindowReactions';
import { createNotifications } from './notifications';
import { hasText, locale, t } from '../lib/i18n';

afterEach(() => vi.useRealTimers());

function fakeToasts() {
  const shown: { type: ToastType; message: string; options: ToastOptions }[] = [];
  return { shown, sink: { show: (type: ToastType, message: string, options: ToastOptions = {}) => (shown.push({ type, message, options }), String(shown.length)) } };
}

describe('notifications', () => {
  it('hold toasts back until the toast area exists, then show them in order', () => {
    const { shown, sink } = fakeToasts();
    const n = createNotifications(sink);
    n.notifyWarning('first');
    expect(n.notifyPersistent('second', 'error')).toBe('');
    n.notifyWithAction('third', 'error', { label: 'Retry', onClick: () => {} });
    n.notify('fourth', 'success');
    expect(shown).toEqual([]);
    n.enableNotifications();
    expect(shown.map((s) => [s.message, s.options.duration])).toEqual([
      ['first', 5000],
      ['second', null],
      ['third', 8000],
      ['fourth', 3000],
    ]);
    n.enableNotifications();
    expect(shown).toHaveLength(4);
  });

  it('give each severity its lifetime, icon and style', () => {
    const { shown, sink } = fakeToasts();
    const n = createNotifications(sink);
    n.enableNotifications();
    n.notify('i');
    n.notify('s', 'success');
    n.notifyWarning('w');
    n.notifyError('e');
    n.notify('custom', 'info', { duration: 100, icon: '*' });
    n.notifyWithAction('a', 'info', { label: 'Go', onClick: () => {} });
    n.notifyWithAction('a', 'success', { label: 'Go', onClick: () => {} });
    n.notifyWithAction('a', 'warning', { label: 'Go', onClick: () => {} });
    n.notifyWithAction('a', 'error', { label: 'Go', onClick: () => {} });
    expect(shown.map((s) => [s.type, s.options.duration, s.options.icon, s.options.className])).toEqual([
      ['blank', 3000, 'ℹ', undefined],
      ['success', 3000, undefined, 'bv-toast-success'],
      ['blank', 5000, '⚠', undefined],
      ['error', 6000, undefined, undefined],
      ['blank', 100, '*', undefined],
      ['blank', 6000, undefined, undefined],
      ['success', 5000, undefined, 'bv-toast-success'],
      ['blank', 8000, '⚠', undefined],
      ['error', 10000, undefined, undefined],
    ]);
  });
});

describe('notifications while a view without toasts shows', () => {
  it('send warnings and errors, with their lifetimes, to the redirect instead of holding them', () => {
    const { shown, sink } = fakeToasts();
    const n = createNotifications(sink);
    const redirected: [string, string, number, string?][] = [];
    n.redirectNotices((message, severity, lifetime, action) =>
      redirected.push(action ? [message, severity, lifetime, action.label] : [message, severity, lifetime]));
    n.notifyWarning('Could not insert text — copied to clipboard');
    n.notifyError('Transcription failed');
    n.notifyPersistent('Update failed', 'error');
    n.notifyWithAction('Model failed to load', 'error', { label: 'Model settings', onClick: () => {} });
    n.notify('Copied', 'success');
    expect(redirected).toEqual([
      ['Could not insert text — copied to clipboard', 'warning', 5000],
      ['Transcription failed', 'error', 6000],
      ['Update failed', 'error', 6000],
      ['Model failed to load', 'error', 10000, 'Model settings'],
    ]);
    n.redirectNotices(null);
    n.notifyWarning('later');
    n.enableNotifications();
    expect(shown.map((s) => s.message)).toEqual(['Copied', 'later']);
  });
});

describe('notifications held before a view without toasts shows', () => {
  it('go to its redirect when it is set, in order, and only the others wait for a toast area', () => {
    const { shown, sink } = fakeToasts();
    const n = createNotifications(sink);
    n.notifyWarning('Nothing is saved: the folder cannot be written', { duration: 15000 });
    n.notify('Copied', 'success');
    n.notifyWithAction('Model failed to load', 'error', { label: 'Model settings', onClick: () => {} });
    n.notifyPersistent('Update failed', 'error');
    const redirected: [string, string, number, string?][] = [];
    n.redirectNotices((message, severity, lifetime, action) =>
      redirected.push(action ? [message, severity, lifetime, action.label] : [message, severity, lifetime]));
    expect(redirected).toEqual([
      ['Nothing is saved: the folder cannot be written', 'warning', 15000],
      ['Model failed to load', 'error', 10000, 'Model settings'],
      ['Update failed', 'error', 6000],
    ]);
    n.redirectNotices(null);
    n.enableNotifications();
    expect(shown.map((s) => s.message)).toEqual(['Copied']);
  });
});

describe('toast store', () => {
  it('keeps twenty, newest first, hides after the lifetime and removes a second later', () => {
    vi.useFakeTimers();
    const store = createToastStore();
    for (let i = 1; i <= 22; i++) store.show('blank', `t${i}`);
    expect(store.toasts).toHaveLength(20);
    expect(store.toasts[0].message).toBe('t22');
    expect(store.toasts.at(-1)!.message).toBe('t3');
    const sticky = store.show('loading', 'until dismissed');
    vi.advanceTimersByTime(4000);
    expect(store.toasts.filter((t) => t.visible).map((t) => t.id)).toEqual([sticky]);
    expect(store.toasts).toHaveLength(20);
    vi.advanceTimersByTime(1000);
    expect(store.toasts.map((t) => t.id)).toEqual([sticky]);
  });

  it('pauses every lifetime while hovered', () => {
    vi.useFakeTimers();
    const store = createToastStore();
    store.show('success', 'saved');
    vi.advanceTimersByTime(1500);
    store.pause();
    vi.advanceTimersByTime(10_000);
    expect(store.toasts[0].visible).toBe(true);
    store.resume();
    vi.advanceTimersByTime(499);
    expect(store.toasts[0].visible).toBe(true);
    vi.advanceTimersByTime(1);
    expect(store.toasts[0].visible).toBe(false);
  });
});

describe('main window reactions', () => {
  function harness(now = { t: 0 }, status: () => Promise<unknown> = async () => ({ writable: true }), session: Map<string, string> | null = null) {
    const listeners = new Map<string, (payload: unknown) => void>();
    const toasts: string[] = [];
    const os: string[] = [];
    const copied: string[] = [];
    const actions: { label: string; onClick: () => void }[] = [];
    const texts: Record<string, string> = {
      'notifications.folder_not_opened': 'No program opens folders. The folder is {path}',
      'notifications.copy_path': 'Copy path',
      'notifications.device_fallback': 'Microphone unavailable — switched to “{device}”',
      'notifications.insert_failed': 'Could not insert text — saved to history',
      'notifications.insert_failed_clipboard': 'Could not insert text — copied to clipboard',
      'notifications.insert_stopped_clipboard': 'Typing stopped — the rest of the text is on the clipboard',
      'notifications.insert_stopped_history': 'Typing stopped — the whole text is kept in History',
      'settings.llm.error_title': 'LLM post-processing failed',
      'security.ssl_bypass_enabled_message': 'SSL off.',
      'notifications.settings_reset': 'Settings reset; old file at {path}',
      'notifications.history_reset': 'History started over; old file at {path}',
      'notifications.data_folder_unwritable': 'Nothing is saved: {path} cannot be written',
    };
    const deps: ReactionDeps = {
      listen: (event, handler) => (listeners.set(event, handler), () => listeners.delete(event)),
      notifyWarning: (m, o) => toasts.push(`warning ${o?.duration ?? '-'} ${m}`),
      notifyError: (m, o) => toasts.push(`error ${o?.duration ?? '-'} ${m}`),
      notifyWithAction: (m, severity, action, o) => {
        actions.push(action);
        toasts.push(`${severity} ${o?.duration ?? '-'} ${m} [${action.label}]`);
      },
      copyText: async (text) => void copied.push(text),
      t: (key, params) => (texts[key] ?? key).replace('{device}', String(params?.device)).replace('{path}', String(params?.path)),
      hasText: (key) => key in texts,
      llmErrorInfo: (payload) => ({ message: JSON.stringify(payload).includes('429') ? 'rate limited' : 'generic' }),
      sendOsNotification: async (title, body) => void os.push(`${title}: ${body}`),
      logWarn: () => {},
      logError: () => {},
      now: () => now.t,
      askDataFolderStatus: status,
      session: session && { getItem: (k) => session.get(k) ?? null, setItem: (k, v) => void session.set(k, v) },
    };
    const stop = installMainWindowReactions(deps);
    const emit = (event: string, payload?: unknown) => listeners.get(event)?.(payload);
    return { emit, toasts, os, stop, listeners, actions, copied };
  }

  it('turns status events into warning and error toasts', () => {
    const h = harness();
    h.emit('bv:keyring_unavailable');
    h.emit('bv:device_fallback', { to: 'USB Mic' });
    h.emit('text:insert_error', { is_partial: false, clipboard_fallback: true });
    h.emit('text:insert_error', { is_partial: false });
    h.emit('text:insert_error', { is_partial: true, clipboard_fallback: true });
    h.emit('text:insert_error', { is_partial: false, clipboard_fallback: true, stopped: true });
    h.emit('text:insert_error', { is_partial: false, clipboard_fallback: false, stopped: true });
    h.emit('bv:history_save_failed');
    h.emit('bv:ssl_bypass_enabled', { model: 'large-v3' });
    h.emit('bv:ssl_bypass_enabled', {});
    expect(h.toasts).toEqual([
      'warning - OS keyring unavailable — API keys stored in settings file',
      'warning 6000 Microphone unavailable — switched to “USB Mic”',
      'warning 7000 Could not insert text — copied to clipboard',
      'warning 7000 Could not insert text — saved to history',
      'warning 7000 Typing stopped — the rest of the text is on the clipboard',
      'warning 7000 Typing stopped — the whole text is kept in History',
      'error 6000 errors.history_save_failed',
      'warning 8000 SSL off. (large-v3)',
      'warning 8000 SSL off. (unknown)',
    ]);
    h.stop();
    expect(h.listeners.size).toBe(0);
  });

  it('tells where a folder is when no program opens it, with an action that copies its path', () => {
    const h = harness();
    h.emit('bv:folder_not_opened', { path: '/home/u/.local/share/Brimvale/logs' });
    h.emit('bv:folder_not_opened', {});
    expect(h.toasts).toEqual(['warning 15000 No program opens folders. The folder is /home/u/.local/share/Brimvale/logs [Copy path]']);
    h.actions[0].onClick();
    expect(h.copied).toEqual(['/home/u/.local/share/Brimvale/logs']);
  });

  it('tells each damaged store that was started over once, with the kept file', () => {
    const h = harness();
    h.emit('bv:settings_reset', { backup: '/data/settings.corrupt.1767000000.bak' });
    h.emit('bv:settings_reset', { backup: '/data/settings.corrupt.1767000000.bak' });
    h.emit('bv:history_reset', { backup: '/data/history.db.corrupt' });
    expect(h.toasts).toEqual([
      'warning 15000 Settings reset; old file at /data/settings.corrupt.1767000000.bak',
      'warning 15000 History started over; old file at /data/history.db.corrupt',
    ]);
    h.stop();
  });

  it('tells each store reset once whether its notice or the answer to a late page comes first, and not again after a reload', async () => {
    const settings = { backup: '/data/settings.corrupt.1767000000.bak' };
    const history = { backup: '/data/history.corrupt.1767000001.db' };
    const answered = [
      { event: 'bv:settings_reset', ...settings },
      { event: 'bv:history_reset', ...history },
    ];
    const both = [
      'warning 15000 Settings reset; old file at /data/settings.corrupt.1767000000.bak',
      'warning 15000 History started over; old file at /data/history.corrupt.1767000001.db',
    ];
    const cases: { what: string; resets?: unknown; events: [string, unknown][]; shown?: string[]; toasts: string[] }[] = [
      { what: 'the notices only', events: [['bv:settings_reset', settings], ['bv:history_reset', history]], toasts: both },
      { what: 'a page that missed the notices asks', resets: answered, events: [], toasts: both },
      { what: 'notices and answer both', resets: answered, events: [['bv:history_reset', history], ['bv:settings_reset', settings]], toasts: [both[1], both[0]] },
      { what: 'a reloaded page of the same run', resets: answered, events: [['bv:settings_reset', settings]], shown: ['bv:settings_reset', 'bv:history_reset'], toasts: [] },
      { what: 'a reload after one of them', resets: answered, events: [], shown: ['bv:settings_reset'], toasts: [both[1]] },
      { what: 'nothing started over', resets: undefined, events: [], toasts: [] },
      { what: 'answers the page cannot read', resets: [{ event: 'bv:no_such_reset', backup: '/x' }, { backup: '/y' }, 'bv:settings_reset', null], events: [], toasts: [] },
    ];
    for (const c of cases) {
      const session = new Map<string, string>(c.shown ? [['bv_store_resets_shown', JSON.stringify(c.shown)]] : []);
      const h = harness(undefined, async () => ({ writable: true, ...(c.resets === undefined ? {} : { store_resets: c.resets }) }), session);
      // The answer may come before or after the notices; either way each reset shows once.
      for (const [event, payload] of c.events) h.emit(event, payload);
      await new Promise((r) => setTimeout(r, 0));
      for (const [event, payload] of c.events) h.emit(event, payload);
      expect(h.toasts, c.what).toEqual(c.toasts);
      h.stop();
    }
    // A page that showed them keeps them from a reload of the same window, however it learnt them.
    for (const learnt of ['notice', 'answer'] as const) {
      const session = new Map<string, string>();
      const first = harness(undefined, async () => ({ writable: true, ...(learnt === 'answer' ? { store_resets: answered } : {}) }), session);
      if (learnt === 'notice') for (const [event, payload] of [['bv:settings_reset', settings], ['bv:history_reset', history]] as const) first.emit(event, payload);
      await new Promise((r) => setTimeout(r, 0));
      expect(first.toasts, learnt).toEqual(both);
      first.stop();
      const reloaded = harness(undefined, async () => ({ writable: true, store_resets: answered }), session);
      reloaded.emit('bv:settings_reset', settings);
      await new Promise((r) => setTimeout(r, 0));
      expect(reloaded.toasts, `${learnt}, then reloaded`).toEqual([]);
      reloaded.stop();
    }
  });

  it('shows the older data folder left as it was once, in the page language, with both folders', async () => {
    const earlier = '/home/u/.config/Brimvale/data';
    const inUse = '/home/u/.local/share/Brimvale';
    const notice = { path: earlier, in_use: inUse };
    const texts = {
      en: `Your data was found in two folders. The folder in use is ${inUse}. The old folder ${earlier} was left as it was: nothing in it was moved or deleted.`,
      ru: `Ваши данные нашлись в двух папках. Используется папка ${inUse}. Старая папка ${earlier} оставлена как есть: из неё ничего не перенесено и не удалено.`,
    };
    const cases: { what: string; language: 'en' | 'ru'; answer: unknown; events: unknown[]; shownBefore?: boolean; shown: boolean }[] = [
      { what: 'the start-up notice', language: 'en', answer: { writable: true }, events: [{}, notice, notice], shown: true },
      { what: 'a page that missed the notice asks', language: 'ru', answer: { writable: true, earlier_folder: notice }, events: [], shown: true },
      { what: 'the notice and the answer both', language: 'en', answer: { writable: true, earlier_folder: notice }, events: [notice], shown: true },
      { what: 'beside an unwritable folder', language: 'ru', answer: { writable: false, path: '/ro', error: 'x', earlier_folder: notice }, events: [], shown: true },
      { what: 'a reloaded page of the same run', language: 'en', answer: { writable: true, earlier_folder: notice }, events: [notice], shownBefore: true, shown: false },
    ];
    for (const c of cases) {
      locale.set(c.language);
      // A clock whose lifetimes never run out: the toast is still up when read.
      const store = createToastStore({ now: () => 0, set: () => setTimeout(() => {}, 0), clear: () => {} });
      const page = createNotifications(store);
      page.enableNotifications();
      const listeners = new Map<string, (payload: unknown) => void>();
      const session = new Map<string, string>(c.shownBefore ? [['bv_data_folder_left_shown', '1']] : []);
      const stop = installMainWindowReactions({
        listen: (event, handler) => (listeners.set(event, handler), () => listeners.delete(event)),
        notifyWarning: page.notifyWarning,
        notifyError: page.notifyError,
        notifyWithAction: page.notifyWithAction,
        copyText: async () => {},
        t,
        hasText,
        llmErrorInfo: () => ({ message: '' }),
        sendOsNotification: async () => {},
        logWarn: () => {},
        logError: () => {},
        now: () => 0,
        askDataFolderStatus: async () => c.answer,
        session: { getItem: (k) => session.get(k) ?? null, setItem: (k, v) => void session.set(k, v) },
      });
      for (const payload of c.events) listeners.get('bv:data_folder_left')?.(payload);
      await new Promise((r) => setTimeout(r, 0));
      const left = store.toasts.filter((toast) => toast.message.includes(earlier));
      expect(left.map((toast) => [toast.message, toast.icon, toast.visible]), c.what).toEqual(c.shown ? [[texts[c.language], '⚠', true]] : []);
      stop();
    }
    locale.set('en');
  });

  it('tells once that a data folder cannot be written, whether the start-up event or the answer to asking comes first', async () => {
    const unwritable = { writable: false, path: '/media/ro/brimvale', error: 'Read-only file system' };
    const told = ['warning 15000 Nothing is saved: /media/ro/brimvale cannot be written'];
    const cases: { what: string; answer: unknown; events: 'none' | 'before' | 'after'; toasts: string[] }[] = [
      { what: 'a page that loads late learns it by asking', answer: unwritable, events: 'none', toasts: told },
      { what: 'the events while the answer is on its way', answer: unwritable, events: 'before', toasts: told },
      { what: 'asked before the check ran, then told', answer: { writable: true }, events: 'after', toasts: told },
      { what: 'a folder that takes files', answer: { writable: true }, events: 'none', toasts: [] },
      { what: 'asking failed, the events still tell', answer: new Error('bridge down'), events: 'before', toasts: told },
    ];
    for (const c of cases) {
      let answer!: (value: unknown) => void;
      let fail!: (e: unknown) => void;
      const h = harness({ t: 0 }, () => new Promise((resolve, reject) => ((answer = resolve), (fail = reject))));
      const tell = () => [1, 2].forEach(() => h.emit('bv:data_folder_unwritable', unwritable));
      if (c.events === 'before') tell();
      if (c.answer instanceof Error) fail(c.answer);
      else answer(c.answer);
      await new Promise((r) => setTimeout(r, 0));
      if (c.events === 'after') tell();
      expect(h.toasts, c.what).toEqual(c.toasts);
      h.stop();
    }
  });

  it('does not tell the unwritable folder again in a reloaded page of the same run', async () => {
    const session = new Map<string, string>();
    const unwritable = { writable: false, path: '/ro', error: 'Read-only file system' };
    const first = harness({ t: 0 }, async () => unwritable, session);
    await new Promise((r) => setTimeout(r, 0));
    expect(first.toasts).toHaveLength(1);
    first.stop();
    // The reloaded page still asks (a store may have been started over while it
    // reloaded), but the folder's answer and notice stay unshown.
    const reloaded = harness({ t: 0 }, async () => unwritable, session);
    reloaded.emit('bv:data_folder_unwritable', unwritable);
    await new Promise((r) => setTimeout(r, 0));
    expect(reloaded.toasts).toEqual([]);
  });

  it('shows one LLM error per message a minute, each with an OS notification', async () => {
    const clock = { t: 0 };
    const h = harness(clock);
    h.emit('bv:llm_error', { error: 'HTTP 429 Too Many Requests' });
    clock.t = 59_999;
    h.emit('bv:llm_error', { error: 'HTTP 429 Too Many Requests' });
    h.emit('bv:llm_error', { error: 'timeout' });
    clock.t = 60_000;
    h.emit('bv:llm_error', { error: 'HTTP 429 Too Many Requests' });
    expect(h.toasts).toEqual(['warning 7000 rate limited', 'warning 7000 generic', 'warning 7000 rate limited']);
    await Promise.resolve();
    expect(h.os).toEqual([
      'LLM post-processing failed: rate limited',
      'LLM post-processing failed: generic',
      'LLM post-processing failed: rate limited',
    ]);
  });
});

describe('OS notifications', () => {
  it('go out only with the setting on and the permission, asked for once', async () => {
    const calls: string[] = [];
    let granted = false;
    let setting = true;
    const send = createOsNotifier({
      showNotifications: () => setting,
      invoke: async (cmd, args) => {
        calls.push(`${cmd}${args ? ` ${JSON.stringify(args)}` : ''}`);
        if (cmd === 'plugin:notification|is_permission_granted') return granted;
        if (cmd === 'plugin:notification|request_permission') return 'denied';
        return null;
      },
    });
    await send('T', 'one');
    await send('T', 'two');
    expect(calls).toEqual([
      'plugin:notification|is_permission_granted',
      'plugin:notification|request_permission',
      'plugin:notification|is_permission_granted',
    ]);
    granted = true;
    calls.length = 0;
    await send('T', 'x'.repeat(200));
    expect(calls[1]).toBe(`plugin:notification|notify ${JSON.stringify({ title: 'T', body: `${'x'.repeat(150)}...` })}`);
    setting = false;
    calls.length = 0;
    await send('T', 'quiet');
    expect(calls).toEqual([]);
    expect(notificationBody('x'.repeat(150))).toBe('x'.repeat(150));
  });
});
