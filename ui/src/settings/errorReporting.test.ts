import { describe, expect, it } from 'vitest';
import { fetchDiagnosticsBundle, installIdFor } from './errorReporting';

describe('installIdFor', () => {
  it.each([
    [true, 'x', 'x'],
    [false, 'x', ''],
    [false, '', ''],
  ])('(%s, %j) → %j', (enabled, current, expected) => {
    expect(installIdFor(enabled, current)).toBe(expected);
  });

  it('makes a new UUID when enabled without one', () => {
    expect(installIdFor(true, '')).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

describe('fetchDiagnosticsBundle', () => {
  it.each([
    [{ bundle: 'Brimvale 1.0' }, 'Brimvale 1.0'],
    [{}, ''],
    [null, ''],
  ])('%j → %j', async (answer, expected) => {
    const sent: unknown[] = [];
    const send = async (name: string, params?: Record<string, unknown>) => {
      sent.push([name, params]);
      return answer;
    };
    expect(await fetchDiagnosticsBundle(send as never)).toBe(expected);
    expect(sent).toEqual([['get_diagnostics_bundle', {}]]);
  });
});
