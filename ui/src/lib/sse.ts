// Incremental Server-Sent Events parser.
//
// The bridge's event stream is read with fetch() because EventSource cannot
// send an Authorization header, so the wire format is parsed here. Chunks may
// split anywhere: inside a field, between "\r" and "\n", or in the middle of
// an event; the parser keeps the unfinished tail until the next chunk.
//
// Follows the event-stream interpretation rules browsers use: lines end in
// CRLF, LF or CR; a line starting with ':' is a comment (keep-alive); "data"
// lines accumulate joined by '\n'; an empty line dispatches; an event with
// no data is dropped; a trailing event without its blank line is discarded
// when the stream ends.

export interface SseMessage {
  /** Event type from an `event:` field, "message" when absent. */
  type: string;
  /** All `data:` lines of the event, joined with '\n'. */
  data: string;
  /** Last event id seen on the stream, "" when none. */
  lastEventId: string;
}

export class SseParser {
  private buffer = '';
  // A chunk ended right after '\r': a '\n' opening the next chunk belongs to
  // the same line break and must not produce a second (empty) line.
  private pendingCr = false;
  private atStreamStart = true;
  private dataLines: string[] = [];
  private hasData = false;
  private eventType = '';
  private lastEventId = '';

  constructor(private readonly onMessage: (message: SseMessage) => void) {}

  /** Feeds decoded text; calls onMessage for every event it completes. */
  push(chunk: string): void {
    if (chunk.length === 0) return;
    if (this.atStreamStart) {
      this.atStreamStart = false;
      if (chunk.charCodeAt(0) === 0xfeff) chunk = chunk.slice(1);
    }
    if (this.pendingCr) {
      this.pendingCr = false;
      if (chunk.startsWith('\n')) chunk = chunk.slice(1);
    }
    this.buffer += chunk;

    let start = 0;
    for (let i = 0; i < this.buffer.length; i++) {
      const c = this.buffer.charCodeAt(i);
      if (c !== 0x0a && c !== 0x0d) continue;
      this.handleLine(this.buffer.slice(start, i));
      if (c === 0x0d) {
        if (i + 1 < this.buffer.length) {
          if (this.buffer.charCodeAt(i + 1) === 0x0a) i++;
        } else {
          this.pendingCr = true;
        }
      }
      start = i + 1;
    }
    this.buffer = this.buffer.slice(start);
  }

  /** Forgets any half-received event, as at the end of a stream. */
  reset(): void {
    this.buffer = '';
    this.pendingCr = false;
    this.atStreamStart = true;
    this.clearEvent();
  }

  private handleLine(line: string): void {
    if (line.length === 0) {
      this.dispatch();
      return;
    }
    if (line.startsWith(':')) return;

    const colon = line.indexOf(':');
    const field = colon === -1 ? line : line.slice(0, colon);
    let value = colon === -1 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);

    switch (field) {
      case 'data':
        this.dataLines.push(value);
        this.hasData = true;
        break;
      case 'event':
        this.eventType = value;
        break;
      case 'id':
        if (!value.includes('\0')) this.lastEventId = value;
        break;
      default:
        // "retry" and unknown fields: the reconnect delay is ours to choose.
        break;
    }
  }

  private dispatch(): void {
    if (this.hasData) {
      this.onMessage({
        type: this.eventType || 'message',
        data: this.dataLines.join('\n'),
        lastEventId: this.lastEventId,
      });
    }
    this.clearEvent();
  }

  private clearEvent(): void {
    this.dataLines = [];
    this.hasData = false;
    this.eventType = '';
  }
}
