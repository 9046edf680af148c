import { describe, expect, it, vi } from 'vitest';
import type { ExtendedDevice } from '../../lib/api';
import { adviceKey, canUseDevice, runDiagnostics, verdictOf, type DiagnosticsResult } from './micDiagnostics';

const ok = (name: string, is_default = false): ExtendedDevice => ({ name, is_default, test_status: 'ok' });
const bad = (name: string, test_error: string | null = 'boom'): ExtendedDevice => ({ name, test_status: 'error', test_error });

describe('verdictOf', () => {
  const run = (permission: DiagnosticsResult['permission'], devices: ExtendedDevice[], failed = false): DiagnosticsResult => ({
    failed,
    permission,
    devices,
  });
  it.each([
    ['denied permission wins even when devices respond', run({ granted: false }, [ok('a')]), 'permission'],
    ['denied permission wins over no devices', run({ granted: false }, []), 'permission'],
    ['no devices', run({ granted: true }, []), 'no_devices'],
    ['no permission answer and no devices', run(null, []), 'no_devices'],
    ['none responds', run({ granted: true }, [bad('a'), bad('b')]), 'none_work'],
    ['one responds', run({ granted: true }, [bad('a'), ok('b')]), 'ok'],
    ['a failed run has none', run(null, [], true), null],
  ] as const)('%s', (_name, result, verdict) => {
    expect(verdictOf(result)).toBe(verdict);
  });
});

it.each([
  ['DEVICE_NOT_FOUND', 'advice_not_found'],
  ['PERMISSION_DENIED', 'advice_permission'],
  ['INVALID_SAMPLE_RATE', 'advice_sample_rate'],
  ['DEVICE_BUSY', 'advice_busy'],
  ['INPUT_OVERFLOW', 'advice_overflow'],
  ['DRIVER_ERROR', 'advice_driver'],
  ['UNKNOWN', 'advice_unknown'],
  ['SOMETHING_NEW', 'advice_unknown'],
  ['toString', 'advice_unknown'],
  [null, 'advice_unknown'],
])('advice for %s', (code, key) => {
  expect(adviceKey(code)).toBe(`dialogs.mic_diagnostics.${key}`);
});

describe('runDiagnostics', () => {
  const deps = (over: Partial<Parameters<typeof runDiagnostics>[0]> = {}) => ({
    checkPermission: vi.fn(async () => ({ granted: true })),
    listDevices: vi.fn(async () => [ok('Good', true), bad('Busy', 'device busy'), bad('Silent', null), bad('Broken', 'driver')]),
    diagnose: vi.fn(async (message: string) => {
      if (message === 'driver') throw new Error('diagnosis failed');
      return 'DEVICE_BUSY';
    }),
    t: (key: string) => `<${key}>`,
    logError: vi.fn(),
    ...over,
  });

  it('diagnoses each failing device with an error text, in list order; a failed diagnosis gives the unknown advice', async () => {
    const asked: string[] = [];
    const d = deps();
    const diagnose = d.diagnose;
    const result = await runDiagnostics({ ...d, diagnose: (message: string) => (asked.push(message), diagnose(message)) });
    expect(asked).toEqual(['device busy', 'driver']);
    expect(result.failed).toBe(false);
    expect(result.devices.map((x) => [x.name, x.advice])).toEqual([
      ['Good', undefined],
      ['Busy', '<dialogs.mic_diagnostics.advice_busy>'],
      ['Silent', undefined],
      ['Broken', '<dialogs.mic_diagnostics.advice_unknown>'],
    ]);
  });

  it.each([
    ['the permission check', { checkPermission: async () => Promise.reject(new Error('no')) }],
    ['the device list', { listDevices: async () => Promise.reject(new Error('no')) }],
  ])('a failure of %s fails the run and logs it', async (_name, over) => {
    const d = deps(over);
    expect(await runDiagnostics(d)).toEqual({ failed: true, permission: null, devices: [] });
    expect(d.logError).toHaveBeenCalledWith('Mic diagnostics failed', expect.any(Error));
  });
});

it.each([
  ['a working other device', ok('B'), 'A', true, true],
  ['the current device', ok('A'), 'A', true, false],
  ['a failed device', bad('B'), 'A', true, false],
  ['no handler from the page', ok('B'), 'A', false, false],
  ['no current device', ok('B'), null, true, true],
] as const)('"Use this device" for %s', (_name, device, current, selectable, shown) => {
  expect(canUseDevice(device, current, selectable)).toBe(shown);
});
