import { describe, expect, it } from 'vitest';
import { updaterErrorSeverity, updaterErrorText } from './updaterErrors';

const text = (key: string, params?: Record<string, unknown>) => (params ? `${key}:${String(params.error)}` : key);

describe('update error wording', () => {
  it.each([
    ['binary x not found in the archive', 'updater.error_no_binary', 'error'],
    ['Signature verification failed: key id mismatch', 'updater.error_signature', 'error'],
    ['checksum did not match', 'updater.error_signature', 'error'],
    ['HTTP 403 Forbidden', 'updater.errorAuth', 'error'],
    ['Could not fetch a valid release JSON from the remote: HTTP 503 Service Unavailable', 'updater.errorServer', 'info'],
    ['Bad Gateway', 'updater.errorServer', 'info'],
    ['Connection timed out after 30001 milliseconds', 'updater.errorTimeout', 'info'],
    ['Could not resolve: failed to lookup address', 'updater.errorDns', 'info'],
    ['Could not fetch a valid release JSON from the remote', 'updater.error_unavailable', 'info'],
    ['Failed to connect to 127.0.0.1 port 1: Connection refused', 'updater.error_unavailable', 'info'],
    ['os error 111', 'updater.error_unavailable', 'info'],
    ['the release JSON was empty', 'updater.error_fetch_json', 'error'],
  ])('%s → %s (%s)', (error, key, severity) => {
    expect(updaterErrorText(error, text as never)).toBe(key);
    expect(updaterErrorSeverity(error)).toBe(severity);
  });

  it('keeps an unknown error raw, as an error', () => {
    expect(updaterErrorText('Installing updates is not supported on Linux', text as never)).toBe(
      'updater.error_unknown:Installing updates is not supported on Linux',
    );
    expect(updaterErrorSeverity('something else')).toBe('error');
  });

  it('takes the first matching case (a 503 mentioning a signature is still the signature)', () => {
    expect(updaterErrorText('signature verification failed after 503', text as never)).toBe('updater.error_signature');
  });
});
