// A stand-in for the image-edit runtime, run by the real Node.js in tests.
// It speaks both runners' protocols and does what a script tells it:
//
//   <dir of the runner>/script.json  {"motion": {<action>: behaviour},
//                                     "edit": {<action>: behaviour}}
//   ("*" is the behaviour of any action without its own entry)
//
// and appends one JSON line per run to <dir of the runner>/received.jsonl:
// the request, the environment, the standard-input lines it read after the
// request, signals it saw, pids of children it started, bridge answers.
//
// A behaviour (every member optional):
//   events       [object|string]  written to standard error, one line each
//   flood        n                n progress events first
//   diag         n                n lines of plain text on standard error
//   longLine     n                one standard-error line of n bytes
//   waitLines    n                read n more lines from standard input
//   readToEnd    true             read standard input to its end
//   sleepMs      n                wait before replying
//   ignoreSigint true             keep running on SIGINT (recorded)
//   grandchild   true|"detached"  start a child that sleeps (its pid recorded),
//                                 in a session of its own when "detached"
//   helper       {detached}       start a helper that keeps this runner's
//                                 standard output and error open for 300 s,
//                                 deaf to SIGINT, SIGTERM and SIGHUP, in a
//                                 session of its own when detached (its pid
//                                 in helper.pid)
//   bridge       [call]           HTTP calls to the request's `remote`
//   reply        object           the reply (default: ok, result echoes)
//   replyRaw     string           written to standard output as it is
//   result       any              the result of the default reply
//   results      [any]            the result of this action's n-th run (the
//                                 last one for every later run)
//   touchOutput  true | "path"    after an answer {"go":true}, write at the
//                                 request's `output` a small text file (true),
//                                 or a copy of the file at path ("": nothing,
//                                 an empty file)
//   after        [object|string]  events written after an answer {"go":true}
//   stdoutBytes  n                n bytes of padding (spaces) before the
//                                 reply, written 1 MiB at a time
//   exit         n                exit status after replying
import fs from 'node:fs';
import path from 'node:path';
import http from 'node:http';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';

export async function main(runner) {
  const dir = path.dirname(process.argv[1]);
  const record = { runner, env: { ...process.env }, lines: [], signals: [] };
  const save = () => fs.appendFileSync(path.join(dir, 'received.jsonl'), JSON.stringify(record) + '\n');
  // Signals are watched from the start; what they do depends on the
  // behaviour, known once the request is in.
  let b = null;
  let interrupted = false;
  let ignoring = false;
  process.on('SIGINT', () => {
    record.signals.push('SIGINT');
    if (b === null) { interrupted = true; return; }
    if (b.ignoreSigint) {
      ignoring = true;
      fs.appendFileSync(path.join(dir, 'signals.log'), 'SIGINT\n');
      return;
    }
    save();
    process.exit(130);
  });
  let script = {};
  try {
    script = JSON.parse(fs.readFileSync(path.join(dir, 'script.json'), 'utf8'));
  } catch {}

  const input = makeInput();
  let request;
  if (runner === 'motion') {
    const first = await input.line();
    record.rawRequest = first;
    request = JSON.parse(first ?? 'null');
  } else {
    const all = await input.rest();
    record.rawRequest = all;
    record.endsWithNewline = all.endsWith('\n');
    request = JSON.parse(all);
  }
  record.request = request;
  const table = script[runner] || {};
  b = table[request?.action] || table['*'] || {};
  let result = b.result;
  if (Array.isArray(b.results)) {
    let n = 0;
    try {
      n = fs.readFileSync(path.join(dir, 'received.jsonl'), 'utf8').split('\n')
        .filter((l) => l && JSON.parse(l).request?.action === request?.action).length;
    } catch {}
    result = b.results[Math.min(n, b.results.length - 1)];
  }

  if (interrupted && !b.ignoreSigint) { save(); process.exit(130); }
  if (interrupted) { ignoring = true; fs.appendFileSync(path.join(dir, 'signals.log'), 'SIGINT\n'); }
  if (b.grandchild) {
    const c = spawn('sleep', ['300'], { stdio: 'ignore', detached: b.grandchild === 'detached' });
    c.unref();
    record.grandchild = c.pid;
    fs.writeFileSync(path.join(dir, 'grandchild.pid'), String(c.pid));
  }
  if (b.helper) {
    const h = spawn('sh', ['-c', 'trap "" INT TERM HUP; exec sleep 300'],
      { stdio: ['ignore', 'inherit', 'inherit'], detached: !!b.helper.detached });
    h.unref();
    record.helper = h.pid;
    fs.writeFileSync(path.join(dir, 'helper.pid'), String(h.pid));
  }
  fs.writeFileSync(path.join(dir, 'started.pid'), String(process.pid));
  if (request?.input && fs.existsSync(request.input)) {
    const data = fs.readFileSync(request.input);
    record.inputSha256 = crypto.createHash('sha256').update(data).digest('hex');
    record.inputMode = (fs.statSync(request.input).mode & 0o777).toString(8);
  }

  const err = (s) => new Promise((r) => process.stderr.write(s + '\n', r));
  for (let i = 0; i < (b.flood || 0); i++) await err(JSON.stringify({ event: 'progress', done: i + 1, total: b.flood }));
  for (let i = 0; i < (b.diag || 0); i++) await err(`diagnostic line ${i + 1}`);
  if (b.longLine) await err('x'.repeat(b.longLine));
  for (const e of b.events || []) await err(typeof e === 'string' ? e : JSON.stringify(e));
  for (let i = 0; i < (b.waitLines || 0); i++) {
    const l = await input.line();
    if (l === null) { record.eof = true; break; }
    record.lines.push(l);
  }
  if (b.readToEnd) {
    for (;;) {
      const l = await input.line();
      if (l === null) { record.eof = true; break; }
      record.lines.push(l);
    }
  }
  const went = record.lines.some((l) => /"go"\s*:\s*true/.test(l));
  if (b.touchOutput !== undefined && b.touchOutput !== false && went && request.output) {
    if (b.touchOutput === true) fs.writeFileSync(request.output, 'rendered video');
    else if (b.touchOutput === '') fs.writeFileSync(request.output, '');
    else fs.copyFileSync(b.touchOutput, request.output);
  }
  if (went) for (const e of b.after || []) await err(typeof e === 'string' ? e : JSON.stringify(e));
  if (b.bridge) record.bridge = [];
  for (const call of b.bridge || []) record.bridge.push(await bridgeCall(request.remote, call));
  if (b.sleepMs) await new Promise((r) => setTimeout(r, b.sleepMs));
  while (ignoring && b.ignoreSigint === 'forever') await new Promise((r) => setTimeout(r, 1000));

  save();
  let out;
  if (b.replyRaw !== undefined) out = b.replyRaw;
  else {
    const reply = b.reply || { protocol: 1, ok: true, result: result ?? { action: request?.action, request } };
    if (runner === 'motion' && !b.reply) reply.motionProtocol = 1;
    if (b.bridge && !b.reply && result === undefined) reply.result = { bridge: record.bridge };
    out = JSON.stringify(reply);
  }
  if (b.stdoutBytes) {
    const block = Buffer.alloc(1 << 20, 0x20);
    for (let left = b.stdoutBytes; left > 0; left -= block.length) {
      await new Promise((r) => process.stdout.write(block.subarray(0, Math.min(left, block.length)), r));
    }
  }
  await new Promise((r) => process.stdout.write(out, r));
  process.exit(b.exit || 0);
}

// Lines of standard input, or all of it, read on demand.
function makeInput() {
  let buf = '';
  let ended = false;
  const waiters = [];
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (d) => { buf += d; wake(); });
  process.stdin.on('end', () => { ended = true; wake(); });
  function wake() { while (waiters.length) waiters.shift()(); }
  const wait = () => new Promise((r) => waiters.push(r));
  return {
    async line() {
      for (;;) {
        const i = buf.indexOf('\n');
        if (i >= 0) { const l = buf.slice(0, i); buf = buf.slice(i + 1); return l; }
        if (ended) { if (buf) { const l = buf; buf = ''; return l; } return null; }
        await wait();
      }
    },
    async rest() {
      while (!ended) await wait();
      const all = buf; buf = ''; return all;
    },
  };
}

// One request to the bridge: {path, method, json | body | multipartBytes,
// contentType, abortAfterMs}. Answers {status, contentType, model, bytes,
// sha256, text (short bodies)} or {error}.
function bridgeCall(remote, call) {
  return new Promise((resolve) => {
    const url = new URL(remote + '/' + (call.path || ''));
    if (call.base) url.pathname = call.base;
    const headers = {};
    let body = null;
    let boundary = null;
    if (call.json !== undefined) { body = Buffer.from(JSON.stringify(call.json)); headers['content-type'] = 'application/json'; }
    if (call.body !== undefined) body = Buffer.from(call.body);
    if (call.multipartBytes) {
      boundary = 'standin' + crypto.randomBytes(8).toString('hex');
      headers['content-type'] = `multipart/form-data; boundary=${boundary}`;
    }
    if (call.contentType !== undefined) headers['content-type'] = call.contentType;
    const req = http.request(url, { method: call.method || 'POST', headers }, (res) => {
      const h = crypto.createHash('sha256');
      let n = 0;
      const chunks = [];
      res.on('data', (d) => { h.update(d); n += d.length; if (n <= 4096) chunks.push(d); });
      res.on('end', () => resolve({
        status: res.statusCode,
        contentType: res.headers['content-type'] || '',
        model: res.headers['x-iedl-model'] || '',
        bytes: n,
        sha256: h.digest('hex'),
        text: n <= 4096 ? Buffer.concat(chunks).toString('utf8') : '',
      }));
      res.on('error', (e) => resolve({ error: String(e) }));
    });
    req.on('error', (e) => resolve({ error: String(e.code || e) }));
    if (call.abortAfterMs) setTimeout(() => { req.destroy(); resolve({ aborted: true }); }, call.abortAfterMs);
    if (call.multipartBytes) {
      // A multipart body of about n bytes, generated while it is sent.
      const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="image"; filename="a.png"\r\nContent-Type: image/png\r\n\r\n`);
      const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
      let left = call.multipartBytes;
      const block = Buffer.alloc(1 << 20, 0x61);
      req.write(head);
      const pump = () => {
        while (left > 0) {
          const n = Math.min(left, block.length);
          left -= n;
          if (!req.write(block.subarray(0, n))) { req.once('drain', pump); return; }
        }
        req.end(tail);
      };
      pump();
      return;
    }
    req.end(body);
  });
}
