// Drives the bridge for the framework's tests. The test sends "test://go" with the name of a scenario and its turn;
// the page runs it and sends the outcome back, with the turn, by the command "report".
const received = [];

async function call(cmd, args) {
  return JSON.parse(await window.webkit.messageHandlers.bl.postMessage(args === undefined ? { cmd } : { cmd, args }));
}

async function run(what) {
  if (what === 'race') {
    const order = [];
    const slow = call('slow').then((r) => { order.push('slow'); return r; });
    const fast = call('fast').then((r) => { order.push('fast'); return r; });
    const [s, f] = await Promise.all([slow, fast]);
    return { order, slow: s, fast: f };
  }
  if (what === 'many') {
    const names = [];
    for (let i = 0; i < 20; i++) names.push(i % 2 ? 'fast' : 'slow_short');
    const replies = await Promise.all(names.map((n) => call(n)));
    return { count: replies.length, allOk: replies.every((r) => r.ok === true) };
  }
  if (what === 'nap') {
    return { nap: await call('nap'), after: await call('fast') };
  }
  if (what === 'probe') {
    return {
      inlineRan: window.inlineRan === true,
      label: window.__bl_label,
      unknown: await call('no_such_command'),
      visible: await call('window:is_visible'),
      echo: await call('echo', { text: 'a"b' }),
      noArgs: await call('echo'),
    };
  }
  if (what === 'hostile') {
    const nested = (levels) => {
      let value = {};
      for (let i = 1; i < levels; i++) value = { d: value };
      return value;
    };
    const cyclic = {};
    cyclic.self = cyclic;
    // A message the page's engine refuses to send never reaches the core; that is reported as such.
    const attempt = async (cmd, args) => {
      try {
        return await call(cmd, args);
      } catch (e) {
        return { notSent: String(e) };
      }
    };
    return {
      deep: await attempt('echo', nested(10000)),
      // Only whether it passed: the echoed value itself would make the report too deep.
      deepest: (await attempt('echo', nested(64))).ok,
      tooDeep: await attempt('echo', nested(65)),
      cyclic: await attempt('echo', cyclic),
      loneSurrogate: await attempt('echo', { text: 'a\ud800' }),
      surrogateName: await attempt('echo\ud800xyz', { text: 'x' }),
    };
  }
  if (what === 'texts') {
    // Characters that break text handled naively on its way: the line and paragraph separators, quotes,
    // backslashes, NUL and the other controls, a character past U+FFFF; echoed in a reply mostly ASCII and in one
    // mostly not, which travel in different forms.
    const texts = ['\u2028 \u2029', '"quoted" \\ back\\slash', 'nul \0 end', '\x01\x1f\x7f', 'caf\u00e9 \ud83d\ude00', '</script>'];
    const out = {};
    for (const [form, pad] of [['ascii', 'x'.repeat(200)], ['wide', '\u6f22'.repeat(200)]]) {
      const reply = await call('echo', { texts, pad });
      out[form] = reply.ok === true && reply.value.pad === pad && texts.every((t, i) => reply.value.texts[i] === t);
    }
    out.broken = [await call('broken', { wide: false }), await call('broken', { wide: true })];
    return out;
  }
  if (what === 'navigate') {
    window.location.href = 'https://example.invalid/';
    window.open('https://example.invalid/other');
    return { stillHere: true };
  }
  if (what === 'roundtrip') {
    for (let i = 0; i < 1000; i++) await call('fast');
    return { calls: 1000 };
  }
  if (what === 'bigreply') {
    // From the message sent to the reply's value in hand, as a page's promise sees it, and to its text in hand;
    // then JSON.parse alone of that text, timed over twenty parses as the clock counts whole milliseconds.
    const ms = [];
    const textMs = [];
    let text = '';
    let notes = 0;
    for (let i = 0; i < 40; i++) {
      const start = performance.now();
      text = await window.webkit.messageHandlers.bl.postMessage({ cmd: 'big' });
      textMs.push(performance.now() - start);
      notes = JSON.parse(text).value.length;
      ms.push(performance.now() - start);
    }
    const start = performance.now();
    for (let i = 0; i < 20; i++) JSON.parse(text);
    return { ms, textMs, parseMs: (performance.now() - start) / 20, notes };
  }
  if (what === 'events') return { received };
  if (what.startsWith('listen')) {
    // "listen A B": the page listens for A and B from now on. The report that follows does not wait for the answer.
    const events = what.split(' ').slice(1);
    void call('window:listen', { events });
    return { events };
  }
  if (what === 'endless') {
    // Calls in bursts of two hundred until the page goes; it never reports.
    for (;;) await Promise.all(Array.from({ length: 200 }, () => call('fast').catch(() => null)));
  }
  if (what === 'store') {
    window.localStorage.setItem('kept', 'across restarts');
    return { stored: window.localStorage.getItem('kept') };
  }
  if (what === 'load') return { kept: window.localStorage.getItem('kept') };
  if (what === 'made') {
    // The application's files beside the bundle's: found, not found, and the bundle's own file still there.
    const read = async (path) => {
      try {
        const response = await fetch(path);
        const body = await response.blob();
        return { type: body.type, cache: response.headers.get('Cache-Control'), body: await body.text() };
      } catch (e) {
        return { failed: true };
      }
    };
    return { found: await read('/made/7/a%20b'), missing: await read('/made/none'), bundle: await read('/page.js'),
             bare: await read('/made') };
  }
  return { unknown: what };
}

window.__bl_event = (name, payload) => {
  received.push({ name, payload });
  if (name === 'test://go') {
    run(payload.what)
      .catch((e) => ({ failed: String(e) }))
      .then((outcome) => call('report', { turn: payload.turn, outcome }));
  }
};

call('ready', { label: window.__bl_label });
