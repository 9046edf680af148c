import { describe, expect, it, vi } from 'vitest';
import { friendlyError } from '../lib/errorWording';
import { createErrorPresenter, installEngineErrorReaction, type PresentedError } from './errorPresenter';

function setup(floating: boolean) {
  const dialogs: PresentedError[] = [];
  const notifications: [string, string][] = [];
  let handler: ((payload: unknown) => void) | null = null;
  const present = createErrorPresenter({
    isFloating: () => floating,
    openDialog: (e) => void dialogs.push(e),
    sendOsNotification: async (title, body) => void notifications.push([title, body]),
  });
  installEngineErrorReaction({
    listen: (_event, h) => ((handler = h), () => {}),
    present,
    t: (key) => (key === 'dialogs.error.engine_error' ? 'Engine error' : key),
    friendlyError,
  });
  return { emit: (payload: unknown) => handler!(payload), dialogs, notifications };
}

describe('engine error reaction', () => {
  it('opens the dialog with the friendly message and the details as two-space JSON, and notifies the OS', () => {
    const { emit, dialogs, notifications } = setup(false);
    emit({ message: 'os error 2', details: { path: '/x' } });
    expect(dialogs).toEqual([{ title: 'Engine error', message: friendlyError('os error 2'), details: '{\n  "path": "/x"\n}' }]);
    expect(notifications).toEqual([['Engine error', friendlyError('os error 2')]]);
  });

  it('words an engine start failure by the kind of its cause, the raw text under Details', () => {
    const message = 'Engine init failed: cannot open /m/model.bin: No such file or directory';
    const cases: [unknown, string][] = [
      ['not_found', friendlyError({ code: 'not_found' })],
      ['storage', friendlyError({ code: 'storage' })],
      ['internal', friendlyError({ code: 'internal' })],
      ['no-such-kind', friendlyError(message)],
      [undefined, friendlyError(message)],
    ];
    for (const [kind, wording] of cases) {
      const { emit, dialogs } = setup(false);
      emit({ code: 'BV-E5001', kind, message });
      expect(dialogs, String(kind)).toEqual([{ title: 'Engine error', message: wording, details: message }]);
    }
    expect(friendlyError({ code: 'not_found' })).not.toBe(friendlyError(message));
  });

  it('uses the raw message as details when the payload has none', () => {
    const { emit, dialogs } = setup(false);
    emit({ message: 'Something odd' });
    expect(dialogs[0].details).toBe('Something odd');
  });

  it('in the floating bar only notifies the OS', () => {
    const { emit, dialogs, notifications } = setup(true);
    emit({ message: 'os error 2' });
    expect(dialogs).toEqual([]);
    expect(notifications).toHaveLength(1);
  });

  it('a failing OS notification does not throw', async () => {
    const present = createErrorPresenter({ isFloating: () => true, openDialog: vi.fn(), sendOsNotification: () => Promise.reject(new Error('x')) });
    expect(() => present({ title: 't', message: 'm' })).not.toThrow();
  });
});
