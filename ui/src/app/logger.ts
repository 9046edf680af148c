// The page's logger: one place every view logs through. Each entry goes to
// the page console as "[LEVEL] [component] message" with its context, and to
// the back end's log through the shell's log command as
// "[FRONTEND] message | {context}". Logging never throws and never waits.

import { invoke } from '../lib/ipc';

export type LogLevel = 'TRACE' | 'DEBUG' | 'INFO' | 'WARN' | 'ERROR';

export interface LogContext {
  component?: string;
  operation?: string;
  correlationId?: string;
  [key: string]: unknown;
}

export interface LogEntry {
  timestamp: string;
  level: LogLevel;
  message: string;
  context?: LogContext;
  correlationId?: string;
  component?: string;
  operation?: string;
}

export interface SerializedError {
  message: string;
  stack?: string;
  name?: string;
}

/** The shell's log command and its level numbers. */
export const LOG_COMMAND = 'plugin:log|log';
export const BACKEND_LEVELS: Record<LogLevel, number> = { TRACE: 1, DEBUG: 2, INFO: 3, WARN: 4, ERROR: 5 };

/** Categories of diagLog. */
export const DIAG_CATEGORIES = [
  'WINDOW',
  'STATE',
  'DISPLAY',
  'RESIZE',
  'FOCUS',
  'BLUR',
  'VISIBILITY',
  'WAKE',
  'STARTUP',
  'DEVICE',
] as const;
export type DiagCategory = (typeof DIAG_CATEGORIES)[number];

/** Where entries go; replaced by tests. */
export interface LogSinks {
  console: Pick<Console, 'debug' | 'info' | 'warn' | 'error'>;
  backend: (level: number, message: string) => Promise<unknown>;
  report: (area: 'uncaught_error' | 'unhandled_rejection', error: SerializedError) => Promise<unknown>;
}

const defaultSinks = (): LogSinks => ({
  console,
  backend: (level, message) => invoke(LOG_COMMAND, { level, message }),
  report: (area, error) =>
    invoke('engine_command', {
      command: 'report_frontend_error',
      params: { area, message: error.message, stack: error.stack ?? null, code: error.name || 'js' },
    }),
});

let sinks: LogSinks | null = null;
const currentSinks = (): LogSinks => (sinks ??= defaultSinks());

/** Tests only: where entries go from now on (null: the real console and back end). */
export function setLogSinks(replacement: LogSinks | null): void {
  sinks = replacement;
}

/** {message, stack, name} of an error object, else {message: the value as text}. */
export function serializeError(err: unknown): SerializedError {
  if (err instanceof Error) return { message: err.message, stack: err.stack, name: err.name };
  let message: string;
  try {
    message = typeof err === 'string' ? err : JSON.stringify(err) ?? String(err);
  } catch {
    message = String(err);
  }
  return { message };
}

/** Settings that hold API keys; their text never reaches the back-end log. */
export const API_KEY_SETTINGS: readonly string[] = [
  'openai_api_key',
  'yandex_api_key',
  'remote_server_api_key',
  'llm_api_key',
  'llm_api_key_openai',
  'llm_api_key_anthropic',
  'llm_api_key_google',
  'llm_api_key_deepseek',
  'llm_api_key_openrouter',
];
const MASK = '****';
const MASK_KEEPS = 4;

/** A key as the back end shows it: "****" and its last four characters, or "****" alone when shorter than five. */
export function maskApiKey(key: string): string {
  return key.length > MASK_KEEPS ? `${MASK}${key.slice(-MASK_KEEPS)}` : MASK;
}

/** A setting write as commands carry it, {key: "<key setting>", value: "<secret>"}, with its value masked. */
function maskedSettingWrite(value: unknown): unknown {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return value;
  const write = value as Record<string, unknown>;
  if (typeof write.key !== 'string' || !API_KEY_SETTINGS.includes(write.key) || typeof write.value !== 'string') return value;
  return { ...write, value: maskApiKey(write.value) };
}

function contextJson(context: LogContext): string {
  try {
    return JSON.stringify(context, (key, value: unknown) =>
      value instanceof Error ? serializeError(value)
      : typeof value === 'string' && API_KEY_SETTINGS.includes(key) ? maskApiKey(value)
      : maskedSettingWrite(value),
    );
  } catch {
    return '"[unserialisable context]"';
  }
}

/** The back end's line of one entry. */
export function backendLine(message: string, context?: LogContext): string {
  return context === undefined ? `[FRONTEND] ${message}` : `[FRONTEND] ${message} | ${contextJson(context)}`;
}

function write(level: LogLevel, message: string, context?: LogContext): void {
  try {
    const entry: LogEntry = {
      timestamp: new Date().toISOString(),
      level,
      message,
      context,
      correlationId: context?.correlationId,
      component: context?.component,
      operation: context?.operation,
    };
    const out = currentSinks();
    const line = `[${level}]${entry.component ? ` [${entry.component}]` : ''} ${message}`;
    const stream = level === 'TRACE' || level === 'DEBUG' ? out.console.debug : level === 'INFO' ? out.console.info
      : level === 'WARN' ? out.console.warn : out.console.error;
    if (context === undefined) stream(line);
    else stream(line, context);
    out.backend(BACKEND_LEVELS[level], backendLine(message, context)).catch((e: unknown) => {
      try {
        out.console.warn(`Failed to write to the back-end log: ${serializeError(e).message}`);
      } catch {
        // Nothing left to report to.
      }
    });
  } catch {
    // Logging must never break the caller.
  }
}

function onWindowError(event: ErrorEvent): void {
  const error = serializeError(event.error ?? event.message);
  logger.error('Uncaught error', {
    component: 'GlobalErrorHandler',
    error,
    source: { file: event.filename, line: event.lineno, column: event.colno },
  });
  currentSinks().report('uncaught_error', error).catch(() => {});
}

function onUnhandledRejection(event: PromiseRejectionEvent): void {
  const reason: unknown = event.reason;
  const error = serializeError(reason instanceof Error ? reason : new Error(serializeError(reason).message));
  logger.error('Unhandled promise rejection', { component: 'GlobalErrorHandler', error });
  currentSinks().report('unhandled_rejection', error).catch(() => {});
}

let installedOn: Pick<Window, 'addEventListener' | 'removeEventListener'> | null = null;

export const logger = {
  /** Installs the global error handlers on `target` (once). */
  init(target: Pick<Window, 'addEventListener' | 'removeEventListener'> = window): void {
    if (installedOn) return;
    target.addEventListener('error', onWindowError as EventListener);
    target.addEventListener('unhandledrejection', onUnhandledRejection as EventListener);
    installedOn = target;
  },
  /** Removes what init installed. */
  cleanup(): void {
    if (!installedOn) return;
    installedOn.removeEventListener('error', onWindowError as EventListener);
    installedOn.removeEventListener('unhandledrejection', onUnhandledRejection as EventListener);
    installedOn = null;
  },
  trace: (message: string, context?: LogContext) => write('TRACE', message, context),
  debug: (message: string, context?: LogContext) => write('DEBUG', message, context),
  info: (message: string, context?: LogContext) => write('INFO', message, context),
  warn: (message: string, context?: LogContext) => write('WARN', message, context),
  /** Given an error object, logs the context {error: the serialised error}. */
  error: (message: string, errorOrContext?: unknown) =>
    write(
      'ERROR',
      message,
      errorOrContext instanceof Error
        ? { error: serializeError(errorOrContext) }
        : (errorOrContext as LogContext | undefined),
    ),
};

/** "[category] message" at debug level, with the fields of `data`. */
export function diagLog(category: DiagCategory, message: string, data: Record<string, unknown> = {}): void {
  logger.debug(`[${category}] ${message}`, { component: 'DiagLog', category, ...data });
}
