// Small functions of the settings pages' error-reporting and diagnostics blocks.

import { engineCommand, type EngineCommandFn } from '../lib/api';

/**
 * The `error_reporting_install_id` to keep: with reporting on, the current
 * one, or a new random UUID when there is none; with reporting off, "".
 * The caller writes it only when it differs from `current`.
 */
export function installIdFor(enabled: boolean, current: string, newId: () => string = () => crypto.randomUUID()): string {
  if (!enabled) return '';
  return current !== '' ? current : newId();
}

/** The diagnostics text (get_diagnostics_bundle's `bundle`), or "" when the answer has none. */
export async function fetchDiagnosticsBundle(send: EngineCommandFn = engineCommand): Promise<string> {
  const answer = await send('get_diagnostics_bundle', {});
  return typeof answer?.bundle === 'string' ? answer.bundle : '';
}
