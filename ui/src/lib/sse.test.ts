import { describe, expect, it } from 'vitest';
import { SseParser, type SseMessage } from './sse';

type Seen = Pick<SseMessage, 'type' | 'data'>;

function parse(chunks: string[]): Seen[] {
  const seen: Seen[] = [];
  const parser = new SseParser((m) => seen.push({ type: m.type, data: m.data }));
  for (const chunk of chunks) parser.push(chunk);
  return seen;
}

const msg = (data: string, type = 'message'): Seen => ({ type, data });

// Each stream is fed whole, one character at a time, and split in two at
// every position; all must give the same events. The two-way splits put a
// break inside every field name, value, "\r\n" pair and blank line.
const streams: { name: string; text: string; want: Seen[] }[] = [
  {
    name: 'one JSON event',
    text: 'data: {"event":"status","payload":{"n":1}}\n\n',
    want: [msg('{"event":"status","payload":{"n":1}}')],
  },
  {
    name: 'events back to back',
    text: 'data: a\n\ndata: b\n\ndata: c\n\n',
    want: [msg('a'), msg('b'), msg('c')],
  },
  {
    name: 'CRLF line ends',
    text: 'data: x\r\n\r\ndata: y1\r\ndata: y2\r\n\r\n',
    want: [msg('x'), msg('y1\ny2')],
  },
  {
    name: 'lone CR line ends',
    text: 'data: x\r\rdata: y\r\r',
    want: [msg('x'), msg('y')],
  },
  {
    name: 'several data lines join with newline',
    text: 'data: {"event":"e",\ndata: "payload":2}\n\n',
    want: [msg('{"event":"e",\n"payload":2}')],
  },
  {
    name: 'keep-alive comments neither dispatch nor disturb',
    text: ': keep-alive\n\n:\n\ndata: one\n: in the middle\ndata: two\n\n:ping\n',
    want: [msg('one\ntwo')],
  },
  {
    name: 'only one space after the colon is dropped',
    text: 'data:tight\n\ndata:  two spaces\n\n',
    want: [msg('tight'), msg(' two spaces')],
  },
  {
    name: 'data field without colon is an empty line of data',
    text: 'data\n\n',
    want: [msg('')],
  },
  {
    name: 'event type, id and retry fields',
    text: 'event: tick\nid: 7\nretry: 10\ndata: t\n\ndata: plain\n\n',
    want: [msg('t', 'tick'), msg('plain')],
  },
  {
    name: 'unknown fields and blank lines without data are ignored',
    text: 'foo: bar\n\n\n\ndata: kept\n\n',
    want: [msg('kept')],
  },
  {
    name: 'leading byte order mark',
    text: '\ufeffdata: bom\n\n',
    want: [msg('bom')],
  },
  {
    name: 'unfinished event at the end is not dispatched',
    text: 'data: done\n\ndata: cut off\n',
    want: [msg('done')],
  },
];

describe('SseParser', () => {
  for (const { name, text, want } of streams) {
    it(`${name}: same events for every chunking`, () => {
      expect(parse([text]), 'whole').toEqual(want);
      expect(parse([...text]), 'one character per chunk').toEqual(want);
      for (let cut = 1; cut < text.length; cut++) {
        expect(parse([text.slice(0, cut), text.slice(cut)]), `split at ${cut}`).toEqual(want);
      }
    });
  }

  it('keeps a CR at a chunk end from doubling with the LF opening the next', () => {
    // "\r" | "\n": one line break, so both data lines belong to one event.
    expect(parse(['data: a\r', '\ndata: b\r', '\n', '\r\n'])).toEqual([msg('a\nb')]);
  });

  it('treats empty chunks as nothing', () => {
    expect(parse(['', 'data: a', '', '\n', '', '\n', ''])).toEqual([msg('a')]);
  });

  it('drops a half-received event on reset and parses the next stream fresh', () => {
    const seen: string[] = [];
    const parser = new SseParser((m) => seen.push(m.data));
    parser.push('data: lost\ndata: too');
    parser.reset();
    parser.push('\ufeffdata: fresh\n\n');
    expect(seen).toEqual(['fresh']);
  });
});
