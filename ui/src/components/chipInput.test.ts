import { describe, expect, it } from 'vitest';
import { chipIconSource, commitEntry } from './chipInput';

describe('chip input', () => {
  it.each([
    { list: [], text: 'a, b ,A', expected: ['a', 'b'], added: true },
    { list: ['a'], text: '', expected: ['a'], added: false },
    { list: ['Slack'], text: 'slack, ,', expected: ['Slack'], added: false },
    { list: ['x'], text: ' y ', expected: ['x', 'y'], added: true },
  ])('$text on $list', ({ list, text, expected, added }) => {
    expect(commitEntry(list, text)).toEqual({ list: expected, added });
  });

  it.each([
    ['data:image/png;base64,iVBORw0KGgo=', 'data:image/png;base64,iVBORw0KGgo='],
    ['http://example.org/icon.png', null],
    ['file:///etc/passwd', null],
    ['DATA:image/png;base64,x', null],
    ['data:text/html,<b>x</b>', null],
    [null, null],
  ])('icon %j → %j', (url, expected) => {
    expect(chipIconSource(url)).toBe(expected);
  });
});
