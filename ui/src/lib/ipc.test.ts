import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createBridgeTransport,
  createIpc,
  createWebviewTransport,
  detectTransport,
  ERROR_NO_TOKEN,
  ERROR_TRANSPORT_CLOSED,
  ERROR_UNAUTHORIZED,
  IpcError,
  EVERY_EVENT,
  EVENTS_RECONNECT_FIRST_MS,
  EVENTS_RECONNECT_MAX_MS,
  takeBridgeSession,
  takeBridgeToken,
  LABEL_STORAGE_KEY,
  TOKEN_STORAGE_KEY,
  type EventHandler,
  type Transport,
  type WebviewHost,
} from './ipc';

const ORIGIN = 'http://127.0.0.1:45678';
const TOKEN = '0123abcd';

beforeEach(() => {
  // The module reports dropped events and reconnects on the console.
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
});

// ------------------------------------------------------------ fakes

interface Call {
  url: string;
  init: RequestInit;
}
type Reply = Response | Error | (() => Response | Promise<Response>);

/** A fetch that answers from a script, one reply per call, and records calls. */
function scriptedFetch(replies: Reply[]) {
  const calls: Call[] = [];
  const fn = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    calls.push({ url: String(input), init });
    const reply = replies.shift();
    if (reply === undefined) return new Promise<Response>(() => {}); // hangs
    if (reply instanceof Error) throw reply;
    return typeof reply === 'function' ? reply() : reply;
  });
  return { fetch: fn as unknown as typeof fetch, calls };
}

const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

/** A response whose body is the given byte chunks, then the end of the stream. */
function eventStream(chunks: (string | Uint8Array)[]): Response {
  const encoder = new TextEncoder();
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const c of chunks) controller.enqueue(typeof c === 'string' ? encoder.encode(c) : c);
      controller.close();
    },
  });
  return new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
}

const header = (call: Call, name: string) => new Headers(call.init.headers).get(name);

function fakeWebviewHost() {
  const posted: { id: number; cmd: string; args: unknown }[] = [];
  const host: WebviewHost = {
    webkit: {
      messageHandlers: {
        brimvale_invoke: { postMessage: (m: string) => void posted.push(JSON.parse(m)) },
      },
    },
  };
  return { host, posted };
}

/** A transport whose events a test pushes by hand. */
function manualTransport() {
  let sink: EventHandler | null = null;
  const start = vi.fn((cb: EventHandler) => {
    sink = cb;
  });
  const transport: Transport = {
    kind: 'bridge',
    invoke: async () => null,
    start,
    close: () => {},
  };
  return { transport, start, emit: (event: string, payload: unknown) => sink?.(event, payload) };
}

// ------------------------------------------------------------ bridge invoke

describe('bridge invoke', () => {
  it('posts the command with the bearer token and resolves with the value', async () => {
    const { fetch, calls } = scriptedFetch([json({ ok: true, value: false }), json({ ok: true, value: { a: [1, 2] } })]);
    const ipc = createIpc(createBridgeTransport({ origin: ORIGIN, token: TOKEN, fetch }));

    await expect(ipc.invoke('is_portable')).resolves.toBe(false);
    await expect(ipc.invoke('engine_command', { command: 'status', params: { x: 1 } })).resolves.toEqual({ a: [1, 2] });

    expect(calls[0].url).toBe(`${ORIGIN}/invoke`);
    expect(calls[0].init.method).toBe('POST');
    expect(header(calls[0], 'Authorization')).toBe(`Bearer ${TOKEN}`);
    expect(header(calls[0], 'Content-Type')).toBe('application/json');
    expect(JSON.parse(String(calls[0].init.body))).toEqual({ cmd: 'is_portable', args: {} });
    expect(JSON.parse(String(calls[1].init.body))).toEqual({
      cmd: 'engine_command',
      args: { command: 'status', params: { x: 1 } },
    });
  });

  const failures: { name: string; reply: Reply; message: string | RegExp; code?: string; reason?: string }[] = [
    {
      name: 'back-end error keeps its exact text and its code',
      reply: json({ ok: false, error: 'Model "tiny" is not downloaded.', code: 'not_found' }),
      message: 'Model "tiny" is not downloaded.',
      code: 'not_found',
    },
    {
      name: 'back-end refusal carries its reason',
      reply: json({ ok: false, error: 'Engine error: Cannot start bench', code: 'busy', reason: 'model_still_loading' }),
      message: 'Engine error: Cannot start bench',
      code: 'busy',
      reason: 'model_still_loading',
    },
    {
      name: 'back-end error on a non-2xx status keeps its exact text',
      reply: json({ ok: false, error: 'Unknown command: nope', code: 'invalid_argument' }, 400),
      message: 'Unknown command: nope',
      code: 'invalid_argument',
    },
    {
      name: 'an answer without a known code counts as internal',
      reply: json({ ok: false, error: 'old shell', code: 'UNKNOWN' }),
      message: 'old shell',
      code: 'internal',
    },
    { name: 'HTTP 401', reply: new Response('unauthorized', { status: 401 }), message: ERROR_UNAUTHORIZED },
    {
      name: 'answer that is not JSON',
      reply: new Response('<html>bad gateway</html>', { status: 502 }),
      message: /HTTP 502 without a JSON body for is_portable/,
    },
    {
      name: 'JSON without ok',
      reply: json({ value: 1 }),
      message: /unexpected body for is_portable/,
    },
    {
      name: 'network failure',
      reply: new TypeError('fetch failed'),
      message: 'IPC bridge unreachable while calling is_portable: fetch failed',
    },
  ];
  for (const { name, reply, message, code, reason } of failures) {
    it(`rejects with an Error: ${name}`, async () => {
      const { fetch } = scriptedFetch([reply]);
      const ipc = createIpc(createBridgeTransport({ origin: ORIGIN, token: TOKEN, fetch }));
      const error = await ipc.invoke('is_portable').catch((e: unknown) => e);
      expect(error).toBeInstanceOf(Error);
      if (typeof message === 'string') expect((error as Error).message).toBe(message);
      else expect((error as Error).message).toMatch(message);
      if (code !== undefined) {
        expect(error).toBeInstanceOf(IpcError);
        expect(error).toMatchObject({ code });
        expect((error as IpcError).reason).toBe(reason);
      }
    });
  }

  it('without a token, fails clearly and sends nothing', async () => {
    const { fetch, calls } = scriptedFetch([]);
    const transport = createBridgeTransport({ origin: ORIGIN, token: null, fetch });
    await expect(createIpc(transport).invoke('is_portable')).rejects.toThrow(ERROR_NO_TOKEN);
    createIpc(transport).listen('x', () => {});
    expect(calls).toHaveLength(0);
  });
});

// ------------------------------------------------------------ bridge events

describe('bridge events', () => {
  it('reads the stream with the token and routes each event to its listeners', async () => {
    const euro = new TextEncoder().encode('€'); // three bytes, split below
    const { fetch, calls } = scriptedFetch([
      eventStream([
        ': connected\n\n',
        'data: {"event":"recording_started","payload":{"id":1}}\n',
        '\ndata: {"event":"transcript","pay',
        'load":"5 ',
        euro.slice(0, 1),
        euro.slice(1),
        '"}\n\n:keep-alive\n\n',
        'data: not json\n\n',
        'data: {"payload":"no name"}\n\n',
        'data: {"event":"recording_started",\ndata: "payload":{"id":2}}\r\n\r\n',
      ]),
    ]);
    const transport = createBridgeTransport({ origin: ORIGIN, token: TOKEN, fetch, sleep: () => new Promise(() => {}) });
    const ipc = createIpc(transport);

    const started: unknown[] = [];
    const transcripts: unknown[] = [];
    const all: string[] = [];
    ipc.listen('recording_started', (p) => started.push(p));
    ipc.listen('transcript', (p) => transcripts.push(p));
    ipc.listenAll((name) => all.push(name));

    await vi.waitFor(() => expect(started).toHaveLength(2));
    expect(started).toEqual([{ id: 1 }, { id: 2 }]);
    expect(transcripts).toEqual(['5 €']);
    expect(all).toEqual(['recording_started', 'transcript', 'recording_started']);

    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe(`${ORIGIN}/events`);
    expect(header(calls[0], 'Authorization')).toBe(`Bearer ${TOKEN}`);
    transport.close();
  });

  it('reports the stream connected only once it has answered, after failed attempts too', async () => {
    let answer!: (r: Response) => void;
    const { fetch } = scriptedFetch([
      new TypeError('connection refused'),
      () => new Promise<Response>((resolve) => (answer = resolve)),
    ]);
    const transport = createBridgeTransport({ origin: ORIGIN, token: TOKEN, fetch, sleep: async () => {} });
    let listening = false;
    createIpc(transport).onEventsConnected(() => (listening = true));
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'));
    await new Promise((r) => setTimeout(r, 10));
    expect(listening).toBe(false);
    answer(eventStream([': connected\n\n']));
    await vi.waitFor(() => expect(listening).toBe(true));
    transport.close();
  });

  it('reconnects with doubling delays, starts over after a good connection, and stops on 401', async () => {
    const delays: number[] = [];
    const { fetch, calls } = scriptedFetch([
      new TypeError('connection refused'),
      new TypeError('connection refused'),
      new Response('busy', { status: 503 }),
      () => eventStream(['data: {"event":"e","payload":1}\n\n']),
      new TypeError('connection refused'),
      new Response('', { status: 401 }),
      () => eventStream(['data: {"event":"e","payload":"never"}\n\n']),
    ]);
    const transport = createBridgeTransport({
      origin: ORIGIN,
      token: TOKEN,
      fetch,
      sleep: async (ms) => void delays.push(ms),
    });
    const got: unknown[] = [];
    createIpc(transport).listen('e', (p) => got.push(p));

    await vi.waitFor(() => expect(calls).toHaveLength(6));
    await new Promise((r) => setTimeout(r, 20));
    const first = EVENTS_RECONNECT_FIRST_MS;
    expect(delays).toEqual([first, first * 2, first * 4, first, first * 2]);
    expect(calls).toHaveLength(6);
    expect(got).toEqual([1]);
    expect(console.error).toHaveBeenCalledWith(ERROR_UNAUTHORIZED);
  });

  it('caps the reconnect delay', async () => {
    const delays: number[] = [];
    const failures = Array.from({ length: 12 }, () => new TypeError('down'));
    const { fetch } = scriptedFetch(failures);
    const transport = createBridgeTransport({ origin: ORIGIN, token: TOKEN, fetch, sleep: async (ms) => void delays.push(ms) });
    transport.start(() => {});
    await vi.waitFor(() => expect(delays).toHaveLength(12));
    transport.close();
    expect(Math.max(...delays)).toBe(EVENTS_RECONNECT_MAX_MS);
    expect(delays.at(-1)).toBe(EVENTS_RECONNECT_MAX_MS);
  });

  it('says the stream is in place once the bridge answers the request, not before, and again after a reconnect', async () => {
    const requests: ((response: Response) => void)[] = [];
    const fetchFn = (() => new Promise<Response>((resolve) => requests.push(resolve))) as unknown as typeof fetch;
    const transport = createBridgeTransport({ origin: ORIGIN, token: TOKEN, fetch: fetchFn, sleep: async () => {} });
    const ipc = createIpc(transport);
    const first = vi.fn();
    ipc.onEventsConnected(first);
    await vi.waitFor(() => expect(requests).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 10));
    // Asked, not answered: the bridge may not count this page among its audience yet.
    expect(first).not.toHaveBeenCalled();

    let endStream!: () => void;
    const body = new ReadableStream<Uint8Array>({ start: (c) => void (endStream = () => c.close()) });
    requests[0](new Response(body, { status: 200 }));
    await vi.waitFor(() => expect(first).toHaveBeenCalledTimes(1));
    const whileOpen = vi.fn();
    ipc.onEventsConnected(whileOpen);
    expect(whileOpen).toHaveBeenCalledTimes(1);

    endStream();
    await vi.waitFor(() => expect(requests).toHaveLength(2));
    const whileDown = vi.fn();
    const stop = ipc.onEventsConnected(whileDown);
    expect(whileDown).not.toHaveBeenCalled();
    requests[1](new Response(new ReadableStream<Uint8Array>(), { status: 200 }));
    await vi.waitFor(() => expect(first).toHaveBeenCalledTimes(2));
    expect(whileOpen).toHaveBeenCalledTimes(2);
    expect(whileDown).toHaveBeenCalledTimes(1);
    stop();
    transport.close();
  });

  it('close() ends the stream without reconnecting', async () => {
    let closeStream!: () => void;
    const { fetch, calls } = scriptedFetch([
      (() => {
        const body = new ReadableStream<Uint8Array>({
          start(c) {
            closeStream = () => c.close();
          },
        });
        return new Response(body, { status: 200 });
      })(),
    ]);
    const sleep = vi.fn(async () => {});
    const transport = createBridgeTransport({ origin: ORIGIN, token: TOKEN, fetch, sleep });
    transport.start(() => {});
    await vi.waitFor(() => expect(calls).toHaveLength(1));
    transport.close();
    closeStream();
    await new Promise((r) => setTimeout(r, 20));
    expect(sleep).not.toHaveBeenCalled();
    expect(calls).toHaveLength(1);
  });
});

// ------------------------------------------------------------ webview

describe('webview transport', () => {
  it('posts {id, cmd, args} and settles each call by its id, in any order', async () => {
    const { host, posted } = fakeWebviewHost();
    const ipc = createIpc(createWebviewTransport(host));

    const first = ipc.invoke('start_recording', { mode: 'toggle' });
    const second = ipc.invoke<string>('get_settings');
    expect(posted).toEqual([
      { id: posted[0].id, cmd: 'start_recording', args: { mode: 'toggle' } },
      { id: posted[1].id, cmd: 'get_settings', args: {} },
    ]);
    expect(posted[0].id).not.toBe(posted[1].id);

    host.__brimvale_ipc_resolve!(posted[1].id, true, 'settings');
    host.__brimvale_ipc_resolve!(posted[0].id, false, {
      error: 'Recording already in progress',
      code: 'busy',
      reason: 'already_recording',
    });
    await expect(second).resolves.toBe('settings');
    // The same shape as over the bridge: the exact text, its code and reason.
    const failed = await first.catch((e: unknown) => e);
    expect(failed).toBeInstanceOf(IpcError);
    expect(failed).toMatchObject({ message: 'Recording already in progress', code: 'busy', reason: 'already_recording' });
  });

  it('ignores answers for unknown or already settled ids', async () => {
    const { host, posted } = fakeWebviewHost();
    const ipc = createIpc(createWebviewTransport(host));
    const call = ipc.invoke('is_portable');
    host.__brimvale_ipc_resolve!(9999, true, 'stray');
    host.__brimvale_ipc_resolve!(posted[0].id, true, false);
    host.__brimvale_ipc_resolve!(posted[0].id, false, 'late duplicate');
    await expect(call).resolves.toBe(false);
  });

  it('rejects when the message cannot be posted, and on close', async () => {
    const host: WebviewHost = {
      webkit: {
        messageHandlers: {
          brimvale_invoke: {
            postMessage: () => {
              throw new Error('DataCloneError');
            },
          },
        },
      },
    };
    const transport = createWebviewTransport(host);
    await expect(transport.invoke('x', {})).rejects.toThrow('IPC message for x could not be posted: DataCloneError');

    const { host: okHost } = fakeWebviewHost();
    const open = createWebviewTransport(okHost);
    const waiting = open.invoke('y', {});
    open.close();
    await expect(waiting).rejects.toThrow(ERROR_TRANSPORT_CLOSED);
  });

  it('delivers events pushed by the back end to listeners until they unlisten', () => {
    const { host } = fakeWebviewHost();
    const ipc = createIpc(createWebviewTransport(host));
    host.__brimvale_ipc_event!('level', 0.1); // nobody listens yet
    const levels: number[] = [];
    const off = ipc.listen<number>('level', (v) => levels.push(v));
    host.__brimvale_ipc_event!('level', 0.5);
    host.__brimvale_ipc_event!('other', 1);
    off();
    host.__brimvale_ipc_event!('level', 0.9);
    expect(levels).toEqual([0.5]);
  });
  it('declares a name on its first handler, before later calls, and withdraws it by its id after the last', async () => {
    const { host, posted } = fakeWebviewHost();
    const ipc = createIpc(createWebviewTransport(host));
    const seen: string[] = [];
    const offA = ipc.listen('level', (v) => seen.push(`a ${String(v)}`));
    const offB = ipc.listen('level', (v) => seen.push(`b ${String(v)}`));
    ipc.listen('state', () => {});
    void ipc.invoke('start_recording');
    expect(posted.map((m) => [m.cmd, m.args])).toEqual([
      ['plugin:event|listen', { event: 'level' }],
      ['plugin:event|listen', { event: 'state' }],
      ['start_recording', {}],
    ]);
    // Handled locally from the first moment: an event the shell sends right
    // after the declaration reaches the handler.
    host.__brimvale_ipc_event!('level', 1);

    offA();
    offB();
    // Listened to again before the first registration was answered: the new
    // one has its own id and is not withdrawn with the old.
    ipc.listen('level', (v) => seen.push(`c ${String(v)}`));
    expect(posted.slice(3).map((m) => [m.cmd, m.args])).toEqual([['plugin:event|listen', { event: 'level' }]]);
    host.__brimvale_ipc_resolve!(posted[0].id, true, 7);
    await vi.waitFor(() => expect(posted).toHaveLength(5));
    expect(posted[4]).toMatchObject({ cmd: 'plugin:event|unlisten', args: { event: 'level', eventId: 7 } });
    host.__brimvale_ipc_event!('level', 2);
    expect(seen).toEqual(['a 1', 'b 1', 'c 2']);
  });

  it('withdraws nothing the shell refused, and declares every event for a handler of all names', async () => {
    const { host, posted } = fakeWebviewHost();
    const ipc = createIpc(createWebviewTransport(host));
    const off = ipc.listen('level', () => {});
    host.__brimvale_ipc_resolve!(posted[0].id, false, 'Command plugin:event|listen not allowed by ACL');
    off();
    const offAll = ipc.listenAll(() => {});
    ipc.listenAll(() => {});
    offAll();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(posted.map((m) => [m.cmd, m.args])).toEqual([
      ['plugin:event|listen', { event: 'level' }],
      ['plugin:event|listen', { event: EVERY_EVENT }],
    ]);
  });

  it('says at once that events reach the page: the shell delivers them from the start', () => {
    const { host } = fakeWebviewHost();
    const connected = vi.fn();
    createIpc(createWebviewTransport(host)).onEventsConnected(connected);
    expect(connected).toHaveBeenCalledTimes(1);
  });
});

// ------------------------------------------------------------ listen

describe('listen', () => {
  it('starts the transport once, however many listeners', () => {
    const { transport, start } = manualTransport();
    const ipc = createIpc(transport);
    ipc.listen('a', () => {});
    ipc.listen('b', () => {});
    ipc.listenAll(() => {});
    expect(start).toHaveBeenCalledTimes(1);
  });

  it('keeps delivering to the others when a listener throws or changes the listeners mid-delivery', () => {
    const { transport, emit } = manualTransport();
    const ipc = createIpc(transport);
    const seen: string[] = [];
    const offSelf: () => void = ipc.listen('e', (p) => {
      seen.push('self-removing');
      offSelf();
      // Added during delivery: hears the next event, not this one.
      ipc.listen('e', (q) => seen.push(`late ${String(q)} after ${String(p)}`));
    });
    ipc.listen('e', () => {
      throw new Error('listener bug');
    });
    ipc.listen('e', (p) => seen.push(`steady ${String(p)}`));
    const offAll = ipc.listenAll((name, p) => seen.push(`all ${name} ${String(p)}`));

    emit('e', 1);
    offAll();
    emit('e', 2);
    expect(seen).toEqual(['self-removing', 'steady 1', 'all e 1', 'steady 2', 'late 2 after 1']);
    expect(console.error).toHaveBeenCalledTimes(2);
  });

  it('unlisten removes only its own callback, and twice is harmless', () => {
    const { transport, emit } = manualTransport();
    const ipc = createIpc(transport);
    const seen: string[] = [];
    const cb = (p: unknown) => seen.push(String(p));
    const offA = ipc.listen('e', cb);
    ipc.listen('e', (p) => seen.push(`other ${String(p)}`));
    offA();
    offA();
    emit('e', 'x');
    expect(seen).toEqual(['other x']);
  });
});

// ------------------------------------------------------------ token and choice

function fakePage(hash: string, stored: string | null = null) {
  const store = new Map<string, string>(stored === null ? [] : [[TOKEN_STORAGE_KEY, stored]]);
  const location = { origin: ORIGIN, pathname: '/', search: '', hash };
  const history = { state: null, replaceState: vi.fn() };
  const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
  return { location, history, storage, store };
}

describe('takeBridgeToken', () => {
  const cases: { hash: string; stored: string | null; token: string | null; url: string | null }[] = [
    { hash: '#token=abc123', stored: null, token: 'abc123', url: '/' },
    { hash: '#token=abc123', stored: 'old', token: 'abc123', url: '/' },
    { hash: '#view=compact&token=abc123', stored: null, token: 'abc123', url: '/#view=compact' },
    { hash: '', stored: 'kept', token: 'kept', url: null },
    { hash: '#view=compact', stored: null, token: null, url: null },
    { hash: '', stored: null, token: null, url: null },
  ];
  for (const { hash, stored, token, url } of cases) {
    it(`hash "${hash}", stored ${String(stored)} -> ${String(token)}`, () => {
      const page = fakePage(hash, stored);
      expect(takeBridgeToken(page.location, page.history, page.storage)).toBe(token);
      if (url === null) expect(page.history.replaceState).not.toHaveBeenCalled();
      else expect(page.history.replaceState).toHaveBeenCalledWith(null, '', url);
      expect(page.store.get(TOKEN_STORAGE_KEY) ?? null).toBe(token);
    });
  }

  it('still returns the fragment token when storage throws', () => {
    const page = fakePage('#token=t1');
    const broken = {
      getItem: () => {
        throw new Error('SecurityError');
      },
      setItem: () => {
        throw new Error('SecurityError');
      },
    };
    expect(takeBridgeToken(page.location, page.history, broken)).toBe('t1');
    expect(takeBridgeToken(fakePage('').location, page.history, broken)).toBeNull();
  });
});

describe('takeBridgeSession', () => {
  it('keeps the window label like the token and clears both from the URL', () => {
    const page = fakePage('#token=t1&label=result&view=x');
    expect(takeBridgeSession(page.location, page.history, page.storage)).toEqual({ token: 't1', label: 'result' });
    expect(page.history.replaceState).toHaveBeenCalledWith(null, '', '/#view=x');
    expect(page.store.get(LABEL_STORAGE_KEY)).toBe('result');

    // A reload of the tab (no fragment) finds both again.
    const reload = { ...fakePage(''), store: page.store };
    const kept = { getItem: (k: string) => page.store.get(k) ?? null, setItem: () => {} };
    expect(takeBridgeSession(reload.location, reload.history, kept)).toEqual({ token: 't1', label: 'result' });
    // A test page has no label.
    expect(takeBridgeSession(fakePage('#token=t2').location, page.history, null)).toEqual({ token: 't2', label: null });
  });

  it('sends the label with every call and on the event stream', async () => {
    const seen: string[] = [];
    const bodies: unknown[] = [];
    const fetch = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
      seen.push(String(input));
      if (String(input).includes('/invoke')) {
        bodies.push(JSON.parse(String(init.body)));
        return json({ ok: true, value: null });
      }
      return new Promise<Response>(() => {});
    });
    const labelled = createBridgeTransport({ origin: ORIGIN, token: TOKEN, label: 'main', fetch, sleep: () => new Promise(() => {}) });
    await labelled.invoke('plugin:app|version', { a: 1 });
    labelled.start(() => {});
    const plain = createBridgeTransport({ origin: ORIGIN, token: TOKEN, fetch, sleep: () => new Promise(() => {}) });
    await plain.invoke('is_portable', {});
    plain.start(() => {});
    await vi.waitFor(() => expect(seen.filter((u) => u.includes('/events'))).toHaveLength(2));
    expect(bodies).toEqual([{ cmd: 'plugin:app|version', args: { a: 1 }, window: 'main' }, { cmd: 'is_portable', args: {} }]);
    expect(seen.filter((u) => u.includes('/events'))).toEqual([`${ORIGIN}/events?window=main`, `${ORIGIN}/events`]);
    labelled.close();
    plain.close();
  });
});

describe('detectTransport', () => {
  it('uses the webview handler when the shell installed it, else the bridge', async () => {
    const { host, posted } = fakeWebviewHost();
    const webview = detectTransport(host as unknown as Window & WebviewHost);
    expect(webview.kind).toBe('webview');
    void webview.invoke('is_portable', {});
    expect(posted).toHaveLength(1);

    const page = fakePage('#token=fromurl');
    const fetch = vi.fn(async () => json({ ok: true, value: true }));
    const win = { ...page, sessionStorage: page.storage, fetch } as unknown as Window & WebviewHost;
    const bridge = detectTransport(win);
    expect(bridge.kind).toBe('bridge');
    await expect(bridge.invoke('is_portable', {})).resolves.toBe(true);
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe(`${ORIGIN}/invoke`);
    expect(new Headers(init.headers).get('Authorization')).toBe('Bearer fromurl');
  });
});
