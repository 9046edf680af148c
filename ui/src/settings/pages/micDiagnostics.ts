// The microphone diagnostics' run without its view: the permission check,
// the tested device list, one diagnosis per failing device, and the verdict.

import type { ExtendedDevice } from '../../lib/api';

export const ADVICE_KEYS: Readonly<Record<string, string>> = {
  DEVICE_NOT_FOUND: 'dialogs.mic_diagnostics.advice_not_found',
  PERMISSION_DENIED: 'dialogs.mic_diagnostics.advice_permission',
  INVALID_SAMPLE_RATE: 'dialogs.mic_diagnostics.advice_sample_rate',
  DEVICE_BUSY: 'dialogs.mic_diagnostics.advice_busy',
  INPUT_OVERFLOW: 'dialogs.mic_diagnostics.advice_overflow',
  DRIVER_ERROR: 'dialogs.mic_diagnostics.advice_driver',
};
export const UNKNOWN_ADVICE_KEY = 'dialogs.mic_diagnostics.advice_unknown';

/** The advice key of a back-end error code; any other code, or none, is the unknown advice. */
export function adviceKey(code: string | null | undefined): string {
  return code && Object.hasOwn(ADVICE_KEYS, code) ? ADVICE_KEYS[code] : UNKNOWN_ADVICE_KEY;
}

export interface DiagnosedDevice extends ExtendedDevice {
  /** The advice text for a failing device. */
  advice?: string;
}

export interface DiagnosticsResult {
  failed: boolean;
  permission: { granted: boolean } | null;
  devices: DiagnosedDevice[];
}

export type Verdict = 'permission' | 'no_devices' | 'none_work' | 'ok';

/** The verdict of a finished run, first match wins; none for a failed run. */
export function verdictOf(result: DiagnosticsResult): Verdict | null {
  if (result.failed) return null;
  if (result.permission && !result.permission.granted) return 'permission';
  if (result.devices.length === 0) return 'no_devices';
  if (!result.devices.some((d) => d.test_status === 'ok')) return 'none_work';
  return 'ok';
}

export interface DiagnosticsDeps {
  checkPermission(): Promise<{ granted: boolean } | null>;
  listDevices(): Promise<ExtendedDevice[]>;
  diagnose(errorMessage: string): Promise<string | null>;
  t(key: string): string;
  logError(message: string, error: unknown): void;
}

/** One run: permission, tested devices, then a diagnosis per failing device in list order. */
export async function runDiagnostics(deps: DiagnosticsDeps): Promise<DiagnosticsResult> {
  let permission: { granted: boolean } | null;
  let listed: ExtendedDevice[];
  try {
    permission = await deps.checkPermission();
    listed = await deps.listDevices();
  } catch (error) {
    deps.logError('Mic diagnostics failed', error);
    return { failed: true, permission: null, devices: [] };
  }
  const devices: DiagnosedDevice[] = [];
  for (const device of listed) {
    if (device.test_status === 'error' && device.test_error) {
      let code: string | null = null;
      try {
        code = await deps.diagnose(device.test_error);
      } catch {
        code = null;
      }
      devices.push({ ...device, advice: deps.t(adviceKey(code)) });
    } else {
      devices.push({ ...device });
    }
  }
  return { failed: false, permission, devices };
}

/** Whether a device line offers "Use this device". */
export function canUseDevice(device: DiagnosedDevice, currentDevice: string | null, selectable: boolean): boolean {
  return selectable && device.test_status === 'ok' && device.name !== currentDevice;
}
