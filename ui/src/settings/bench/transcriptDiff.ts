// A word diff of one model's transcript against a baseline transcript:
// Myers' shortest edit over word tokens, with whitespace riding on the words.

export interface DiffPart {
  value: string;
  added?: boolean;
  removed?: boolean;
}

export interface TranscriptDiff {
  parts: DiffPart[];
  added: number;
  removed: number;
}

// Letters that stay inside one word: ASCII letters, digits, "_" and the Latin
// ranges; any other character (Cyrillic letters, punctuation) is a token of its own.
const WORD_CHAR = /[A-Za-z0-9_\u00AD\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u02C6\u02C8-\u02D7\u02DE-\u02FF\u1E00-\u1EFF]/;
const SPACE = /\s/;

/** Word, whitespace-run and single-character tokens, whitespace then joined to a neighbouring word. */
export function tokenize(text: string): string[] {
  const raw: string[] = [];
  let i = 0;
  while (i < text.length) {
    const ch = text[i];
    let j = i + 1;
    if (WORD_CHAR.test(ch)) while (j < text.length && WORD_CHAR.test(text[j])) j++;
    else if (SPACE.test(ch)) while (j < text.length && SPACE.test(text[j])) j++;
    raw.push(text.slice(i, j));
    i = j;
  }
  // Whitespace goes onto the token before it; leading whitespace onto the first token after it.
  const tokens: string[] = [];
  let pending = '';
  for (const token of raw) {
    if (SPACE.test(token[0])) {
      if (tokens.length > 0) tokens[tokens.length - 1] += token;
      else pending += token;
    } else {
      tokens.push(pending + token);
      pending = '';
    }
  }
  if (pending !== '') tokens.push(pending);
  return tokens;
}

type Op = 'same' | 'add' | 'remove';

/** Myers' O(ND) shortest edit script from `a` to `b` under `equal`. */
function shortestEdit(a: string[], b: string[], equal: (x: string, y: string) => boolean): { op: Op; token: string }[] {
  const n = a.length;
  const m = b.length;
  const max = n + m;
  const offset = max + 1;
  const v = new Array<number>(2 * max + 3).fill(0);
  const trace: number[][] = [];
  let found = false;
  for (let d = 0; d <= max && !found; d++) {
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[offset + k - 1] < v[offset + k + 1]) ? v[offset + k + 1] : v[offset + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && equal(a[x], b[y])) {
        x++;
        y++;
      }
      v[offset + k] = x;
      if (x >= n && y >= m) {
        found = true;
        break;
      }
    }
  }
  // Walk the trace back from the end to recover the script.
  const script: { op: Op; token: string }[] = [];
  let x = n;
  let y = m;
  for (let d = trace.length - 1; d >= 0; d--) {
    const vd = trace[d];
    const k = x - y;
    const down = k === -d || (k !== d && vd[offset + k - 1] < vd[offset + k + 1]);
    const prevK = down ? k + 1 : k - 1;
    const prevX = vd[offset + prevK];
    const prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      script.push({ op: 'same', token: b[y - 1] });
      x--;
      y--;
    }
    if (d === 0) break;
    if (down) script.push({ op: 'add', token: b[--y] });
    else script.push({ op: 'remove', token: a[--x] });
  }
  return script.reverse();
}

const countWords = (text: string): number => text.split(/\s+/).filter((word) => word !== '').length;

/** The parts of `text` against `baseline` (consecutive tokens of one kind joined) and the word counts. */
export function diffTranscript(baseline: string, text: string): TranscriptDiff {
  const script = shortestEdit(tokenize(baseline), tokenize(text), (x, y) => x.trim() === y.trim());
  const parts: DiffPart[] = [];
  for (const { op, token } of script) {
    const last = parts[parts.length - 1];
    const kind = { added: op === 'add' || undefined, removed: op === 'remove' || undefined };
    if (last && last.added === kind.added && last.removed === kind.removed) last.value += token;
    else parts.push({ value: token, ...(kind.added ? { added: true } : {}), ...(kind.removed ? { removed: true } : {}) });
  }
  const count = (pick: (p: DiffPart) => boolean | undefined) =>
    parts.filter(pick).reduce((sum, part) => sum + countWords(part.value), 0);
  return { parts, added: count((p) => p.added), removed: count((p) => p.removed) };
}
