// A browser check's line to the running program's loopback bridge: the
// address and token the bridge test puts in the environment, invokes made as
// a window's page, events sent to every page, and the simulation's state.

export function bridgeClient({ port = process.env.BRIMVALE_BRIDGE_PORT ?? '', token = process.env.BRIMVALE_BRIDGE_TOKEN ?? '' } = {}) {
  const origin = `http://127.0.0.1:${port}`;
  const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
  const post = (route, body) => fetch(`${origin}${route}`, { method: 'POST', headers, body: JSON.stringify(body) });
  const simState = async () => (await fetch(`${origin}/sim/state`, { headers })).json();
  return {
    origin,
    token,
    headers,
    /** An invoke as the page of `window` (the main window by default); rejects with the error text. */
    async invoke(cmd, args = {}, window = 'main') {
      const answer = await (await post('/invoke', { cmd, args, window })).json();
      if (!answer.ok) throw new Error(answer.error);
      return answer.value;
    },
    emit: (event, payload) => post('/emit', { event, payload }),
    sim: async (action, body) => (await post(`/sim/${action}`, body)).json(),
    simState,
    /** Every event the program sends from now on, as {event, payload} in `events`; `close()` ends the stream. */
    eventTap() {
      const events = [];
      const controller = new AbortController();
      const done = (async () => {
        const response = await fetch(`${origin}/events`, { headers, signal: controller.signal });
        const decoder = new TextDecoder();
        let pending = '';
        for await (const chunk of response.body) {
          pending += decoder.decode(chunk, { stream: true });
          const lines = pending.split('\n');
          pending = lines.pop() ?? '';
          for (const line of lines) if (line.startsWith('data: ')) events.push(JSON.parse(line.slice(6)));
        }
      })().catch(() => {});
      return {
        events,
        named: (name) => events.filter((e) => e.event === name).map((e) => e.payload),
        close: async () => {
          controller.abort();
          await done;
        },
      };
    },
    /** The simulated shell's window labelled `label`, or null. */
    shellWindow: async (label) => (await simState()).shell_windows.find((w) => w.label === label) ?? null,
  };
}
