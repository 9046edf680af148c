import { describe, expect, it } from 'vitest';
import { createLogBuffer, LOG_EVENT } from './logBuffer.svelte';
import {
  clampField,
  diskUsageSize,
  exportFileName,
  filterRecords,
  levelName,
  loggingLevelOf,
  programName,
  retentionValues,
  stripAnsi,
  withProgram,
  type LogRecord,
} from './logRecords';

function fakeStream() {
  const handlers = new Map<string, (payload: unknown) => void>();
  let attached = 0;
  return {
    listen(event: string, handler: (payload: unknown) => void) {
      attached++;
      handlers.set(event, handler);
      return () => {
        attached--;
        handlers.delete(event);
      };
    },
    send(payload: unknown) {
      handlers.get(LOG_EVENT)?.(payload);
    },
    get attached() {
      return attached;
    },
  };
}

describe('log buffer', () => {
  it('keeps the last 2000 of 2500 records, numbered from 1, and clearing keeps the numbering', () => {
    const stream = fakeStream();
    const buffer = createLogBuffer(stream.listen);
    buffer.attach();
    for (let i = 1; i <= 2500; i++) stream.send({ level: 3, message: `line ${i}` });
    const kept = buffer.read();
    expect(kept).toHaveLength(2000);
    expect(kept[0]).toEqual({ level: 3, message: 'line 501', seq: 501 });
    expect(kept[1999].seq).toBe(2500);
    buffer.clear();
    expect(buffer.read()).toEqual([]);
    stream.send({ level: 4, message: 'after' });
    expect(buffer.read()).toEqual([{ level: 4, message: 'after', seq: 2501 }]);
  });

  it('listens once while users are attached and keeps records across detach and attach', () => {
    const stream = fakeStream();
    const buffer = createLogBuffer(stream.listen);
    buffer.attach();
    buffer.attach();
    expect(stream.attached).toBe(1);
    stream.send({ level: 3, message: 'one' });
    buffer.detach();
    expect(buffer.listening).toBe(true);
    buffer.detach();
    buffer.detach();
    expect(buffer.users).toBe(0);
    expect(stream.attached).toBe(0);
    stream.send({ level: 3, message: 'unseen' });
    buffer.attach();
    stream.send({ level: 3, message: 'two' });
    expect(buffer.read().map((r) => r.message)).toEqual(['one', 'two']);
    expect(stream.attached).toBe(1);
  });

  it('ignores payloads without a text message', () => {
    const stream = fakeStream();
    const buffer = createLogBuffer(stream.listen);
    buffer.attach();
    for (const payload of [null, 'text', { level: 3 }, { level: 3, message: 5 }]) stream.send(payload);
    expect(buffer.read()).toEqual([]);
  });
});

describe('log records', () => {
  it.each([
    ['\u001b[31mred\u001b[0m', 'red'],
    ['\u001b[1;33;40mbold\u001b[m plain', 'bold plain'],
    ['\u009b2Kcleared', 'cleared'],
    ['\u001b]0;title\u0007after', 'after'],
    ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
    ['no codes [31m here', 'no codes [31m here'],
  ])('strips colour sequences from %j', (input, expected) => {
    expect(stripAnsi(input)).toBe(expected);
  });

  const records: LogRecord[] = [1, 2, 3, 4, 5, 9].map((level, i) => ({ level, message: `m${level}`, seq: i + 1 }));
  it.each([
    ['0', [1, 2, 3, 4, 5, 9]],
    ['3', [3, 4, 5, 9]],
    ['4', [4, 5, 9]],
    ['5', [5, 9]],
  ])('filter %s lets through levels %j', (filter, levels) => {
    expect(filterRecords(records, filter).map((r) => r.level)).toEqual(levels);
  });

  it('names the levels 1..5 and nothing for an unknown one', () => {
    expect([0, 1, 2, 3, 4, 5, 6, NaN].map(levelName)).toEqual(['', 'TRACE', 'DEBUG', 'INFO', 'WARN', 'ERROR', '', '']);
  });
});

describe('advanced page values', () => {
  it.each([
    ['openai_timeout', '2', 5],
    ['openai_timeout', '601', 600],
    ['yandex_timeout', '4', 5],
    ['yandex_timeout', '9999', 600],
    ['remote_server_timeout', '0', 1],
    ['remote_server_timeout', '600', 600],
    ['history_max_entries', '99', 100],
    ['history_max_entries', '50001', 50000],
    ['log_max_size_mb', '2000', 500],
    ['log_max_size_mb', '0', 1],
    ['log_retention_days', '366', 365],
    ['log_retention_days', '-3', 1],
    ['openai_timeout', '30.6', 31],
    ['openai_timeout', 'abc', 77],
    ['openai_timeout', '', 77],
  ] as const)('%s entered %j is %d', (field, entered, expected) => {
    expect(clampField(field, entered, 77)).toBe(expected);
  });

  it.each([
    [5767168, '6 MB'],
    [2147483648, '2.0 GB'],
    [1, '0 MB'],
    [0, null],
    [-5, null],
    [null, null],
  ])('disk usage of %j bytes reads %j', (bytes, expected) => {
    expect(diskUsageSize(bytes)).toBe(expected);
  });

  it('offers a stored retention outside the six choices as one more option', () => {
    expect(retentionValues(30)).toEqual([0, 7, 30, 90, 180, 365]);
    expect(retentionValues(14)).toEqual([0, 7, 14, 30, 90, 180, 365]);
    expect(retentionValues(900)).toEqual([0, 7, 30, 90, 180, 365]);
  });

  it('reads the stored logging level as one the settings accept', () => {
    expect(['WARNING', 'warn', 'DEBUG', 'ERROR', 'TRACE', undefined].map(loggingLevelOf)).toEqual(['WARN', 'WARN', 'DEBUG', 'ERROR', 'INFO', 'INFO']);
  });

  it('names programs by their file name and lists each path once', () => {
    expect(programName('/opt/tools/render-farm')).toBe('render-farm');
    expect(programName('C:\\Games\\game.exe')).toBe('game.exe');
    expect(programName('plain')).toBe('plain');
    expect(withProgram(['/a/b'], '/a/b')).toBeNull();
    expect(withProgram(['/a/b'], '/a/c')).toEqual(['/a/b', '/a/c']);
  });

  it('dates the export file by the UTC day', () => {
    expect(exportFileName(new Date('2026-12-31T23:30:00-05:00'))).toBe('brimvale-settings-2027-01-01.json');
  });
});
