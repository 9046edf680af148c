import { afterEach, describe, expect, it, vi } from 'vitest';

// The typed client sends through the page's transport; the transport here
// records what would go on the wire.
const wire = vi.hoisted(() => ({ sent: [] as unknown[][], listened: [] as string[] }));

vi.mock('./ipc', async (importOriginal) => {
  const real = await importOriginal<typeof import('./ipc')>();
  const fake = real.createIpc({
    kind: 'bridge',
    invoke: async (cmd, args) => {
      wire.sent.push([cmd, args]);
      if (cmd !== 'engine_command') return null;
      const { command } = args as { command: string };
      // A load the back end never answers.
      return command === 'load_local_llm' ? new Promise(() => {}) : { echoed: command };
    },
    start: () => {},
    close: () => {},
    watch: (event, listening) => void (listening && wire.listened.push(event)),
  });
  return { ...real, ipc: () => fake, invoke: fake.invoke, listen: fake.listen };
});

const { emit, emitTo, engineCommand, invoke, listen, onBackendEvent } = await import('./api');

afterEach(() => {
  wire.sent = [];
  wire.listened = [];
});

describe('typed client', () => {
  it('sends the same command names and argument objects as the bare transport', async () => {
    const calls: [() => Promise<unknown>, unknown[]][] = [
      [() => invoke('exit_app'), ['exit_app', {}]],
      [() => invoke('set_window_topmost', { enabled: true }), ['set_window_topmost', { enabled: true }]],
      [() => invoke('plugin:window|set_position', { value: { x: 1, y: 2 }, unit: 'physical' }), ['plugin:window|set_position', { value: { x: 1, y: 2 }, unit: 'physical' }]],
      [() => engineCommand('get_models'), ['engine_command', { command: 'get_models', params: {} }]],
      [() => engineCommand('get_setting', { key: 'theme' }), ['engine_command', { command: 'get_setting', params: { key: 'theme' } }]],
      [() => emit('bv:model_busy', { active: true }), ['plugin:event|emit', { event: 'bv:model_busy', payload: { active: true } }]],
      [() => emitTo('result', 'bv:result_ready', null), ['plugin:event|emit_to', { target: 'result', event: 'bv:result_ready', payload: null }]],
    ];
    for (const [call, expected] of calls) {
      wire.sent = [];
      await call();
      expect(wire.sent).toEqual([expected]);
    }
  });

  it('answers the engine command with the back end\'s value and passes the caller\'s time-out on', async () => {
    await expect(engineCommand('get_models')).resolves.toEqual({ echoed: 'get_models' });
    vi.useFakeTimers();
    try {
      const failed = engineCommand('load_local_llm', {}, { timeout: 5 }).catch((e: Error) => e.message);
      await vi.advanceTimersByTimeAsync(5);
      expect(await failed).toBe("Command 'load_local_llm' timed out after 5ms");
    } finally {
      vi.useRealTimers();
    }
  });

  it('declares each event name to the transport with the full name', () => {
    const stops = [listen('window://focus', () => {}), onBackendEvent('bv:rerun_onboarding', () => {})];
    expect(wire.listened).toEqual(['window://focus', 'bv:rerun_onboarding']);
    for (const stop of stops) stop();
  });

  it('refuses unknown commands, events and wrong arguments at type-check time', () => {
    // Each line below must stay a type error: svelte-check fails when one compiles.
    const unchecked = () => {
      // @ts-expect-error misspelt command
      void invoke('set_window_top_most', { enabled: true });
      // @ts-expect-error argument of the wrong type
      void invoke('set_window_topmost', { enabled: 'yes' });
      // @ts-expect-error misspelt engine command
      void engineCommand('get_model');
      // @ts-expect-error history ids are numbers
      void engineCommand('delete_history_entry', { id: '7' });
      // @ts-expect-error unknown event
      listen('bv:recording_stated', () => {});
      // @ts-expect-error unknown event
      void emit('bv:modelbusy', null);
    };
    expect(typeof unchecked).toBe('function');
  });
});
