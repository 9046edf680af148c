// A fake back end for store tests: events by name, engine commands that
// answer from a table or wait until the test settles them, and a manual clock.

type Handler = (payload: unknown) => void;
type Answer = unknown | ((params: Record<string, unknown>) => unknown);

export interface PendingCall {
  name: string;
  params: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export function createTestBus(answers: Record<string, Answer> = {}) {
  const handlers = new Map<string, Set<Handler>>();
  const sent: { name: string; params: Record<string, unknown> }[] = [];
  const pending: PendingCall[] = [];
  const timers = new Map<number, { at: number; fn: () => void }>();
  let clock = 0;
  let nextTimer = 1;

  return {
    sent,
    pending,
    /** Commands named here wait for the test; others answer from the table (null when absent). */
    held: new Set<string>(),
    engineCommand(name: string, params: Record<string, unknown> = {}): Promise<unknown> {
      sent.push({ name, params });
      if (this.held.has(name)) return new Promise((resolve, reject) => pending.push({ name, params, resolve, reject }));
      const answer = answers[name];
      try {
        const value = typeof answer === 'function' ? (answer as (p: Record<string, unknown>) => unknown)(params) : answer;
        return value instanceof Error ? Promise.reject(value) : Promise.resolve(value ?? null);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event: string, handler: Handler): () => void {
      const set = handlers.get(event) ?? new Set<Handler>();
      set.add(handler);
      handlers.set(event, set);
      return () => set.delete(handler);
    },
    emit(event: string, payload: unknown = null): void {
      for (const handler of [...(handlers.get(event) ?? [])]) handler(payload);
    },
    listenerCount: (event: string) => handlers.get(event)?.size ?? 0,
    names: (name: string) => sent.filter((call) => call.name === name),
    setTimer(fn: () => void, ms: number): unknown {
      const id = nextTimer++;
      timers.set(id, { at: clock + ms, fn });
      return id;
    },
    clearTimer(id: unknown): void {
      timers.delete(id as number);
    },
    now: () => clock,
    advance(ms: number): void {
      const until = clock + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        clock = due[1].at;
        due[1].fn();
      }
      clock = until;
    },
  };
}

export const settle = async (rounds = 10) => {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
};

export const silentLog = { debug: () => {}, info: () => {}, warn: () => {}, error: () => {} };
