import { afterEach, describe, expect, it, vi } from 'vitest';
import { setLogSinks } from './logger';
import { LONG_TASK_MS, PAGE_TITLE, startPage } from './pageStartup';
import { rootView, selectView } from './viewSelection';

describe('view selection', () => {
  const cases: { search: string; label: string | null; splash?: boolean; view: string; state: string }[] = [
    { search: '?mode=settings&prewarm=1', label: 'main', view: 'settings', state: 'settings' },
    { search: '?mode=contextmenu', label: 'contextmenu', view: 'contextmenu', state: 'contextmenu' },
    { search: '?mode=tooltip&text=x', label: 'tooltip', view: 'tooltip', state: 'splash' },
    { search: '?mode=result', label: 'result', view: 'result', state: 'splash' },
    { search: '?mode=transcribe', label: null, view: 'transcribe', state: 'splash' },
    { search: '?mode=about', label: null, view: 'about', state: 'splash' },
    { search: '?mode=licenses', label: null, view: 'licenses', state: 'splash' },
    // Without mode the label decides; main, contextmenu and tooltip map to nothing.
    { search: '', label: 'licenses', view: 'licenses', state: 'splash' },
    { search: '', label: 'settings', view: 'settings', state: 'settings' },
    { search: '', label: 'contextmenu', view: 'splash', state: 'splash' },
    { search: '', label: 'main', view: 'splash', state: 'splash' },
    { search: '', label: 'main', splash: true, view: 'floating', state: 'floating' },
    { search: '', label: 'toString', view: 'splash', state: 'splash' },
    // A mode wins over the label; an unknown mode is the main window.
    { search: '?mode=about', label: 'settings', view: 'about', state: 'splash' },
    { search: '?mode=nope', label: 'settings', view: 'splash', state: 'splash' },
  ];
  for (const c of cases) {
    it(`${c.search || '(no query)'} in ${String(c.label)}${c.splash ? ' after the splash' : ''} -> ${c.view}`, () => {
      const selection = selectView({ search: c.search, label: c.label, splashCompleted: c.splash ?? false });
      expect(rootView(selection)).toBe(c.view);
      expect(selection.mainState).toBe(c.state);
    });
  }

  it('reads prewarm, section and action', () => {
    expect(selectView({ search: '?mode=settings&prewarm=1&section=model&action=download', label: null, splashCompleted: false }))
      .toMatchObject({ prewarm: true, section: 'model', action: 'download' });
    expect(selectView({ search: '?mode=settings&prewarm=true', label: null, splashCompleted: false }).prewarm).toBe(false);
  });
});

describe('page start-up', () => {
  afterEach(() => setLogSinks(null));

  function fakeHost(supported: string[]) {
    const listeners = new Map<string, ((e: Event) => void)[]>();
    let observerCallback: ((list: { getEntries(): { duration: number; startTime: number }[] }) => void) | null = null;
    const observed: unknown[] = [];
    class Observer {
      static supportedEntryTypes = supported;
      constructor(cb: typeof observerCallback) {
        observerCallback = cb;
      }
      observe(options: unknown) {
        observed.push(options);
      }
    }
    const add = (type: string, cb: (e: Event) => void) => listeners.set(type, [...(listeners.get(type) ?? []), cb]);
    const host = {
      document: { title: 'x', addEventListener: add },
      addEventListener: add,
      removeEventListener: vi.fn(),
      PerformanceObserver: Observer,
    };
    const fire = (type: string, event: Event) => listeners.get(type)?.forEach((cb) => cb(event));
    return { host, fire, observed, tasks: (entries: { duration: number; startTime: number }[]) => observerCallback?.({ getEntries: () => entries }) };
  }

  it('sets the title, starts the logger, watches long tasks and prevents the context menu', () => {
    const lines: string[] = [];
    setLogSinks({
      console: { debug: () => {}, info: () => {}, warn: () => {}, error: () => {} },
      backend: async (_level, message) => void lines.push(message),
      report: async () => {},
    });
    const page = fakeHost(['longtask', 'mark']);
    startPage(page.host);
    expect(page.host.document.title).toBe(PAGE_TITLE);
    expect(page.host.document.title).toHaveLength(1);
    expect(page.observed).toEqual([{ type: 'longtask', buffered: true }]);
    page.tasks([{ duration: LONG_TASK_MS - 1, startTime: 10 }, { duration: 250.4, startTime: 99.6 }]);
    const menu = new Event('contextmenu', { cancelable: true });
    page.fire('contextmenu', menu);
    expect(menu.defaultPrevented).toBe(true);
    page.fire('unload', new Event('unload'));
    expect(page.host.removeEventListener).toHaveBeenCalled();
    expect(lines).toEqual([
      '[FRONTEND] Frontend logger initialized | {"component":"Logger"}',
      '[FRONTEND] [LongTask] renderer blocked 250ms | {"component":"LongTask","duration":250,"start":100}',
    ]);
  });

  it('runs without the long-task entry type', () => {
    setLogSinks({
      console: { debug: () => {}, info: () => {}, warn: () => {}, error: () => {} },
      backend: async () => {},
      report: async () => {},
    });
    const page = fakeHost(['mark']);
    startPage(page.host);
    expect(page.observed).toEqual([]);
    page.fire('unload', new Event('unload'));
  });
});
