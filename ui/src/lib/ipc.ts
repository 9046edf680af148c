// The one way pages talk to the back end: invoke(cmd, args) and named events.
//
// Two transports carry the same contract:
//
// * Webview (inside the desktop shell). The page posts
//     window.webkit.messageHandlers.brimvale_invoke.postMessage(
//         JSON.stringify({id, cmd, args}))
//   and the back end answers by evaluating
//     window.__brimvale_ipc_resolve(id, ok, valueOrError)
//   (ok true: the command's value; ok false: {"error", "code", "reason"?},
//   the shape the bridge answers with). Events arrive as
//     window.__brimvale_ipc_event(name, payload).
//   The shell sends a page only the events it listens to: the page declares
//   each name when its first handler for it is added (plugin:event|listen
//   {event}, answered with an id) and withdraws it when the last one goes
//   (plugin:event|unlisten {event, eventId}). A declaration travels ahead of
//   every later message of the page, so whatever the page sets off after it
//   listens reaches it. "*" declares every event (listenAll).
//
// * Loopback bridge (a normal browser served by the back end, same origin).
//     POST /invoke  {"cmd", "args"}  ->  {"ok": true, "value"} |
//                   {"ok": false, "error", "code", "reason"?}
//     GET  /events  Server-Sent Events, each `data: {"event", "payload"}`
//   Every request carries `Authorization: Bearer <token>`. The token comes in
//   the URL fragment (#token=<hex>), is kept in sessionStorage so a reload
//   still works, and is removed from the visible URL.
//
// A rejected invoke carries an IpcError: its message is exactly the back end's
// error text, its code what the user can do about it (BackendErrorCode) and
// its reason, where the back end names one, the specific refusal.

import { SseParser } from './sse';

export type EventHandler = (event: string, payload: unknown) => void;
/** Told true each time the event stream is in place, false when it is lost. */
export type ConnectionHandler = (open: boolean) => void;
export type TransportKind = 'webview' | 'bridge';

/** What the IPC layer needs from a transport; tests supply fakes behind it. */
export interface Transport {
  readonly kind: TransportKind;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * Starts delivering every back-end event to onEvent. Called at most once.
   * onConnection hears when the event stream is in place (again after every
   * reconnect) and when it is lost: the back end sends an event only to the
   * streams open at that moment, so what it sends in between never arrives.
   */
  start(onEvent: EventHandler, onConnection?: ConnectionHandler): void;
  /** Stops event delivery and fails calls still waiting for an answer. */
  close(): void;
  /**
   * Told when the page starts listening to `event` (its first handler) and
   * when it stops (its last handler went); EVERY_EVENT stands for all names.
   * A transport whose back end sends only what a page listens to passes it on.
   */
  watch?(event: string, listening: boolean): void;
}

export interface Ipc {
  readonly kind: TransportKind;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Calls cb with the payload of every `event`; returns the unlisten function. */
  listen<T = unknown>(event: string, cb: (payload: T) => void): () => void;
  /** Calls cb for every event of any name; returns the unlisten function. */
  listenAll(cb: EventHandler): () => void;
  /**
   * Calls cb once the page's event stream is in place (at once when it is
   * already) and again after every reconnect; returns the function that ends
   * the calls. A page event the back end answers with events belongs here:
   * sent earlier, its answer can pass before the page hears anything.
   */
  onEventsConnected(cb: () => void): () => void;
}

export const WEBVIEW_HANDLER_NAME = 'brimvale_invoke';
/** The name a page listens to when it listens to every event. */
export const EVERY_EVENT = '*';
export const TOKEN_STORAGE_KEY = 'brimvale.bridge_token';
export const TOKEN_FRAGMENT_PARAM = 'token';
export const LABEL_STORAGE_KEY = 'brimvale.bridge_label';
export const LABEL_FRAGMENT_PARAM = 'label';

// Event-stream reconnects double from the first delay up to the cap, and
// start over once a connection is accepted. Milliseconds.
export const EVENTS_RECONNECT_FIRST_MS = 250;
export const EVENTS_RECONNECT_MAX_MS = 5000;

export const ERROR_NO_TOKEN =
  'IPC bridge token missing: open the page as http://127.0.0.1:<port>/#token=<token>';
export const ERROR_UNAUTHORIZED =
  'IPC bridge rejected the token (HTTP 401): open the page again with the current #token=<token>';
export const ERROR_TRANSPORT_CLOSED = 'IPC transport closed before the back end answered';

export function createIpc(transport: Transport): Ipc {
  const byName = new Map<string, Set<(payload: unknown) => void>>();
  const catchAll = new Set<EventHandler>();
  const onConnected = new Set<() => void>();
  let connected = false;
  let started = false;

  const deliver: EventHandler = (event, payload) => {
    // Copies: a callback may unlisten itself or others while we iterate.
    for (const cb of [...(byName.get(event) ?? [])]) guard(() => cb(payload), event);
    for (const cb of [...catchAll]) guard(() => cb(event, payload), event);
  };

  const ensureStarted = () => {
    if (started) return;
    started = true;
    transport.start(deliver, (open) => {
      connected = open;
      if (!open) return;
      for (const cb of [...onConnected]) guard(cb, 'event stream connected');
    });
  };

  return {
    kind: transport.kind,
    invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      return transport.invoke(cmd, args) as Promise<T>;
    },
    listen<T>(event: string, cb: (payload: T) => void): () => void {
      const wrapped = cb as (payload: unknown) => void;
      let set = byName.get(event);
      if (!set) {
        byName.set(event, (set = new Set()));
        transport.watch?.(event, true);
      }
      set.add(wrapped);
      ensureStarted();
      return () => {
        const current = byName.get(event);
        if (!current?.delete(wrapped) || current.size > 0) return;
        byName.delete(event);
        transport.watch?.(event, false);
      };
    },
    listenAll(cb: EventHandler): () => void {
      if (catchAll.size === 0) transport.watch?.(EVERY_EVENT, true);
      catchAll.add(cb);
      ensureStarted();
      return () => {
        if (!catchAll.delete(cb) || catchAll.size > 0) return;
        transport.watch?.(EVERY_EVENT, false);
      };
    },
    onEventsConnected(cb: () => void): () => void {
      ensureStarted();
      onConnected.add(cb);
      if (connected) guard(cb, 'event stream connected');
      return () => {
        onConnected.delete(cb);
      };
    },
  };
}

function guard(fn: () => void, event: string): void {
  // One faulty listener must not stop the others from hearing the event.
  try {
    fn();
  } catch (e) {
    console.error(`listener for "${event}" failed`, e);
  }
}

/** What the user can do about a failure, as the back end codes it. */
export const BACKEND_ERROR_CODES = [
  'refused_path',
  'busy',
  'not_found',
  'invalid_argument',
  'unsupported',
  'network',
  'service',
  'storage',
  'cancelled',
  'internal',
] as const;
export type BackendErrorCode = (typeof BACKEND_ERROR_CODES)[number];

export function isBackendErrorCode(value: unknown): value is BackendErrorCode {
  return typeof value === 'string' && (BACKEND_ERROR_CODES as readonly string[]).includes(value);
}

/**
 * Whether a failed open of a folder was shown to the user by its path instead
 * (a desktop without a file manager): an ordinary outcome, not a fault.
 */
export function isFolderShownInstead(error: unknown): boolean {
  return typeof error === 'object' && error !== null && 'reason' in error && error.reason === 'folder_shown_instead';
}

/** A call the back end (or the transport to it) failed. */
export class IpcError extends Error {
  readonly code: BackendErrorCode;
  readonly reason?: string;

  constructor(message: string, code: BackendErrorCode, reason?: string) {
    super(message);
    this.name = 'IpcError';
    this.code = code;
    if (reason !== undefined) this.reason = reason;
  }
}

/**
 * The error of a failed answer: {"error", "code", "reason"?} from the back end;
 * a bare text (an older shell) or an unknown code counts as internal.
 */
export function failedAnswer(value: unknown): IpcError {
  if (isRecord(value) && typeof value.error === 'string') {
    const code = isBackendErrorCode(value.code) ? value.code : 'internal';
    return new IpcError(value.error, code, typeof value.reason === 'string' ? value.reason : undefined);
  }
  return new IpcError(errorText(value), 'internal');
}

/** Turns whatever the back end sent as an error into the text to show. */
function errorText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (value && typeof value === 'object' && 'message' in value && typeof value.message === 'string') {
    return value.message;
  }
  return JSON.stringify(value) ?? String(value);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// ---------------------------------------------------------------- webview

interface PostMessageHandler {
  postMessage(message: string): void;
}

/** The parts of `window` the webview transport reads and writes. */
export interface WebviewHost {
  webkit?: { messageHandlers?: Record<string, PostMessageHandler | undefined> };
  __brimvale_ipc_resolve?: (id: number, ok: boolean, value: unknown) => void;
  __brimvale_ipc_event?: (name: string, payload: unknown) => void;
}

export function hasWebviewHandler(host: WebviewHost): boolean {
  return typeof host.webkit?.messageHandlers?.[WEBVIEW_HANDLER_NAME]?.postMessage === 'function';
}

export function createWebviewTransport(host: WebviewHost): Transport {
  const handler = host.webkit?.messageHandlers?.[WEBVIEW_HANDLER_NAME];
  if (!handler) throw new Error(`webview message handler "${WEBVIEW_HANDLER_NAME}" is not installed`);

  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  let nextId = 1;
  let onEvent: EventHandler | null = null;

  host.__brimvale_ipc_resolve = (id, ok, value) => {
    const key = Number(id);
    const call = pending.get(key);
    if (!call) {
      console.warn(`IPC answer for unknown call id ${String(id)}`);
      return;
    }
    pending.delete(key);
    if (ok) call.resolve(value);
    else call.reject(failedAnswer(value));
  };
  // Events that arrive before anyone listens have no audience; drop them.
  host.__brimvale_ipc_event = (name, payload) => onEvent?.(name, payload);

  const invoke = (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    const id = nextId++;
    // The message is posted before this returns: messages reach the shell in
    // the order the page made the calls.
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        handler.postMessage(JSON.stringify({ id, cmd, args }));
      } catch (e) {
        pending.delete(id);
        reject(new Error(`IPC message for ${cmd} could not be posted: ${errorText(e)}`));
      }
    });
  };
  // Per name the page listens to, the id of the shell's registration (null
  // when the shell refused it: it then sends this page every event).
  const registrations = new Map<string, Promise<unknown>>();

  return {
    kind: 'webview',
    invoke,
    watch(event, listening) {
      if (listening) {
        registrations.set(event, invoke('plugin:event|listen', { event }).catch(() => null));
        return;
      }
      const registration = registrations.get(event);
      registrations.delete(event);
      // Withdrawn once its id is known; a listen for the same name made
      // meanwhile has its own id and stays.
      void registration?.then((eventId) => {
        if (eventId === null) return;
        invoke('plugin:event|unlisten', { event, eventId }).catch((e: unknown) =>
          console.warn(`IPC unlisten for "${event}" failed: ${errorText(e)}`),
        );
      });
    },
    start(cb, onConnection) {
      onEvent = cb;
      // The shell delivers events to its webviews from their creation on.
      onConnection?.(true);
    },
    close() {
      onEvent = null;
      for (const call of pending.values()) call.reject(new Error(ERROR_TRANSPORT_CLOSED));
      pending.clear();
    },
  };
}

// ---------------------------------------------------------------- bridge

interface LocationLike {
  pathname: string;
  search: string;
  hash: string;
}
interface HistoryLike {
  readonly state: unknown;
  replaceState(data: unknown, unused: string, url?: string): void;
}
type StorageLike = Pick<Storage, 'getItem' | 'setItem'>;

/** What a page opened through the bridge knows about itself. */
export interface BridgeSession {
  token: string | null;
  /** The window the page stands for (#label=...); null for a test page. */
  label: string | null;
}

/**
 * Reads the bridge token and the window label from the fragment
 * (#token=...&label=...), keeps them in session storage and removes them from
 * the visible URL so the token does not end up in bookmarks, screenshots or
 * history. What the fragment lacks comes from an earlier load of this tab,
 * else null.
 */
export function takeBridgeSession(
  location: LocationLike,
  history: HistoryLike,
  storage: StorageLike | null,
): BridgeSession {
  const params = new URLSearchParams(location.hash.replace(/^#/, ''));
  const taken: Record<string, string | null> = {};
  let changed = false;
  for (const [param, key] of [
    [TOKEN_FRAGMENT_PARAM, TOKEN_STORAGE_KEY],
    [LABEL_FRAGMENT_PARAM, LABEL_STORAGE_KEY],
  ] as const) {
    const fromFragment = params.get(param);
    if (fromFragment) {
      try {
        storage?.setItem(key, fromFragment);
      } catch {
        // Storage can be disabled; the value still works for this load.
      }
      params.delete(param);
      changed = true;
      taken[param] = fromFragment;
      continue;
    }
    try {
      taken[param] = storage?.getItem(key) ?? null;
    } catch {
      taken[param] = null;
    }
  }
  if (changed) {
    const rest = params.toString();
    history.replaceState(history.state, '', location.pathname + location.search + (rest ? `#${rest}` : ''));
  }
  return { token: taken[TOKEN_FRAGMENT_PARAM] ?? null, label: taken[LABEL_FRAGMENT_PARAM] ?? null };
}

/** The token part of takeBridgeSession. */
export function takeBridgeToken(
  location: LocationLike,
  history: HistoryLike,
  storage: StorageLike | null,
): string | null {
  return takeBridgeSession(location, history, storage).token;
}

export interface BridgeOptions {
  /** Origin of the bridge, e.g. "http://127.0.0.1:41234". */
  origin: string;
  token: string | null;
  /**
   * The window this page stands for: sent as "window" with every call and
   * as ?window= on the event stream. Without one the shell's own commands
   * are refused and the stream hears every event.
   */
  label?: string | null;
  fetch: typeof fetch;
  /** Injected so tests can drive reconnect delays with fake timers. */
  sleep?: (ms: number) => Promise<void>;
}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function createBridgeTransport(options: BridgeOptions): Transport {
  const { origin, token, fetch: fetchFn } = options;
  const label = options.label ?? null;
  const sleep = options.sleep ?? realSleep;
  const abort = new AbortController();
  const url = (path: string) => new URL(path, origin).toString();
  const authorization = () => ({ Authorization: `Bearer ${token}` });

  async function invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    if (!token) throw new Error(ERROR_NO_TOKEN);
    let response: Response;
    try {
      response = await fetchFn(url('/invoke'), {
        method: 'POST',
        headers: { ...authorization(), 'Content-Type': 'application/json' },
        body: JSON.stringify(label ? { cmd, args, window: label } : { cmd, args }),
        cache: 'no-store',
      });
    } catch (e) {
      throw new Error(`IPC bridge unreachable while calling ${cmd}: ${errorText(e)}`);
    }
    if (response.status === 401) throw new Error(ERROR_UNAUTHORIZED);

    let body: unknown;
    try {
      body = await response.json();
    } catch {
      throw new Error(`IPC bridge answered HTTP ${response.status} without a JSON body for ${cmd}`);
    }
    if (isRecord(body) && body.ok === true) return body.value;
    if (isRecord(body) && body.ok === false) throw failedAnswer(body);
    throw new Error(`IPC bridge answered HTTP ${response.status} with an unexpected body for ${cmd}`);
  }

  async function pump(stream: ReadableStream<Uint8Array>, onEvent: EventHandler): Promise<void> {
    const reader = stream.getReader();
    // stream: true keeps a multi-byte character split across chunks intact.
    const decoder = new TextDecoder();
    const parser = new SseParser((message) => {
      let parsed: unknown;
      try {
        parsed = JSON.parse(message.data);
      } catch {
        console.warn('IPC event that is not JSON ignored:', message.data);
        return;
      }
      if (!isRecord(parsed) || typeof parsed.event !== 'string') {
        console.warn('IPC event without a name ignored:', message.data);
        return;
      }
      onEvent(parsed.event, parsed.payload);
    });
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parser.push(decoder.decode(value, { stream: true }));
      }
      parser.push(decoder.decode());
    } finally {
      reader.releaseLock();
    }
  }

  async function runEvents(onEvent: EventHandler, onConnection: ConnectionHandler): Promise<void> {
    let delay = EVENTS_RECONNECT_FIRST_MS;
    while (!abort.signal.aborted) {
      try {
        const events = label ? `/events?window=${encodeURIComponent(label)}` : '/events';
        const response = await fetchFn(url(events), {
          headers: { ...authorization(), Accept: 'text/event-stream' },
          cache: 'no-store',
          signal: abort.signal,
        });
        if (response.status === 401) {
          // The token will not get better by retrying.
          console.error(ERROR_UNAUTHORIZED);
          return;
        }
        if (!response.ok || !response.body) throw new Error(`HTTP ${response.status}`);
        delay = EVENTS_RECONNECT_FIRST_MS;
        // The bridge adds a stream to its audience before it answers the
        // request, so from here on every event reaches this page.
        onConnection(true);
        try {
          await pump(response.body, onEvent);
        } finally {
          onConnection(false);
        }
      } catch (e) {
        if (abort.signal.aborted) return;
        console.warn(`IPC event stream interrupted: ${errorText(e)}`);
      }
      if (abort.signal.aborted) return;
      await sleep(delay);
      delay = Math.min(delay * 2, EVENTS_RECONNECT_MAX_MS);
    }
  }

  return {
    kind: 'bridge',
    invoke,
    start(onEvent, onConnection) {
      if (!token) {
        console.error(ERROR_NO_TOKEN);
        return;
      }
      void runEvents(onEvent, onConnection ?? (() => {}));
    },
    close() {
      abort.abort();
    },
  };
}

// ---------------------------------------------------------------- default

// The label a bridge page was opened with (set by detectTransport).
let bridgeLabel: string | null = null;

/**
 * The label of the window this page is shown in: the one the shell injects
 * into its webviews, else the one the bridge page was opened with, else null.
 */
export function windowLabel(win: Window & { __brimvale_window_label?: unknown } = window): string | null {
  if (typeof win.__brimvale_window_label === 'string') return win.__brimvale_window_label;
  ipc();
  return bridgeLabel;
}

/** Picks the webview transport inside the shell, else the loopback bridge. */
export function detectTransport(win: Window & WebviewHost): Transport {
  if (hasWebviewHandler(win)) return createWebviewTransport(win);
  let storage: StorageLike | null = null;
  try {
    storage = win.sessionStorage;
  } catch {
    // Access to sessionStorage throws when storage is blocked.
  }
  const session = takeBridgeSession(win.location, win.history, storage);
  bridgeLabel = session.label;
  return createBridgeTransport({
    origin: win.location.origin,
    token: session.token,
    label: session.label,
    // Bound through a closure: window.fetch throws "Illegal invocation" when
    // called with another `this`.
    fetch: (input, init) => win.fetch(input, init),
  });
}

let defaultIpc: Ipc | null = null;

/** The page's IPC, created on first use from the page's own window. */
export function ipc(): Ipc {
  defaultIpc ??= createIpc(detectTransport(window as Window & WebviewHost));
  return defaultIpc;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return ipc().invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  return ipc().listen<T>(event, cb);
}

export function listenAll(cb: EventHandler): () => void {
  return ipc().listenAll(cb);
}

export function onEventsConnected(cb: () => void): () => void {
  return ipc().onEventsConnected(cb);
}

/** Settles the first time the page's event stream is in place (at once when it already is). */
export function whenListening(): Promise<void> {
  return new Promise((resolve) => {
    let stop: (() => void) | null = null;
    let heard = false;
    stop = onEventsConnected(() => {
      heard = true;
      resolve();
      stop?.();
    });
    if (heard) stop();
  });
}
