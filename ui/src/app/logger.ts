// The page's logger: one place every view logs through, so that each line
// names the component it came from ("[INFO] [App] message").

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';

export interface LogContext {
  component?: string;
  [key: string]: unknown;
}

const CONSOLE: Record<LogLevel, (...args: unknown[]) => void> = {
  debug: (...a) => console.debug(...a),
  info: (...a) => console.info(...a),
  warn: (...a) => console.warn(...a),
  error: (...a) => console.error(...a),
};

function write(level: LogLevel, message: string, context?: LogContext): void {
  // Logging must never break the caller.
  try {
    const component = context?.component ?? 'App';
    CONSOLE[level](`[${level.toUpperCase()}] [${component}] ${message}`);
  } catch {
    // Nothing left to report to.
  }
}

export const logger = {
  debug: (message: string, context?: LogContext) => write('debug', message, context),
  info: (message: string, context?: LogContext) => write('info', message, context),
  warn: (message: string, context?: LogContext) => write('warn', message, context),
  error: (message: string, context?: LogContext) => write('error', message, context),
};
