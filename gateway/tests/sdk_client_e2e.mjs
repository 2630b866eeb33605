// The official MCP TypeScript client through ostrakel to the reference stdio servers.
// Run: node sdk_client_e2e.mjs   (env OSTRAKEL_BIN, AMB_MCP_PEERS_DIR)
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, realpathSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

const bin = process.env.OSTRAKEL_BIN;
const peers = process.env.AMB_MCP_PEERS_DIR;
assert.ok(bin && peers && process.env.FAKE_CHILD_BIN, 'OSTRAKEL_BIN, AMB_MCP_PEERS_DIR and FAKE_CHILD_BIN must be set');
const sdk = `${peers}/@modelcontextprotocol/sdk/dist/esm`;
const { Client } = await import(`${sdk}/client/index.js`);
const { StreamableHTTPClientTransport } = await import(`${sdk}/client/streamableHttp.js`);
const { CreateMessageRequestSchema, LoggingMessageNotificationSchema, ResultSchema } = await import(`${sdk}/types.js`);
const everything = `${peers}/@modelcontextprotocol/server-everything/dist/index.js`;
const filesystem = `${peers}/@modelcontextprotocol/server-filesystem/dist/index.js`;
const fakeChild = process.env.FAKE_CHILD_BIN;

const running = [];
after(() => { for (const gw of running) gw.proc.kill('SIGKILL'); });

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// Starts ostrakel with the arguments and waits for its health path. A free port can be taken by
// someone else before the gateway binds it; the gateway then ends at once and is started again.
async function startGateway(args) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const proc = spawn(bin, [...args, '--port', String(port), '--healthEndpoint', '/healthz'], { stdio: ['ignore', 'pipe', 'pipe'] });
    const gw = { proc, port, out: '', url: `http://127.0.0.1:${port}/mcp`, exited: false };
    proc.stdout.on('data', (d) => { gw.out += d; });
    proc.stderr.on('data', (d) => { gw.out += d; });
    proc.on('exit', () => { gw.exited = true; });
    running.push(gw);
    await waitFor(async () => {
      if (gw.exited) return true;
      try { return (await (await fetch(`http://127.0.0.1:${port}/healthz`)).text()) === 'ok'; } catch { return false; }
    }, 'the gateway');
    if (gw.exited && attempt < 3) continue;
    assert.ok(!gw.exited, `the gateway ended: ${gw.out}`);
    gw.pids = () => [...gw.out.matchAll(/child started, pid=(\d+)/g)].map((m) => Number(m[1]));
    return gw;
  }
}

const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };

async function connect(gw, { token, capabilities = {} } = {}) {
  const transport = new StreamableHTTPClientTransport(new URL(gw.url),
    token ? { requestInit: { headers: { Authorization: `Bearer ${token}` } } } : {});
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities });
  client.onerror = () => {};
  await client.connect(transport);
  return { client, transport };
}

const text = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('');

test('tools, numbers, server requests and notifications through the gateway to server-everything', { timeout: 60000 }, async () => {
  const gw = await startGateway(['--exec', 'node', '--arg', everything, '--arg', 'stdio', '--env', 'GW_T=hello',
    '--authToken', 'tok', '--ssePollTimeout', '1000', '--logLevel', 'debug']);
  const { client, transport } = await connect(gw, { token: 'tok', capabilities: { sampling: {} } });
  client.setRequestHandler(CreateMessageRequestSchema, async () => ({
    role: 'assistant', model: 'canned-model', content: { type: 'text', text: 'canned answer' },
  }));
  assert.match(transport.sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);

  const names = (await client.listTools()).tools.map((t) => t.name);
  for (const name of ['echo', 'get-sum', 'get-env', 'get-tiny-image', 'trigger-long-running-operation']) {
    assert.ok(names.includes(name), `${name} in ${names}`);
  }
  const message = 'quote " backslash \\ esc \u001b tab \t umlaut äö € 😀';
  assert.equal(text(await client.callTool({ name: 'echo', arguments: { message } })), `Echo: ${message}`);
  assert.equal(text(await client.callTool({ name: 'get-sum', arguments: { a: 0.1, b: 0.2 } })),
    'The sum of 0.1 and 0.2 is 0.30000000000000004.');
  assert.equal(text(await client.callTool({ name: 'get-sum', arguments: { a: 9007199254740991, b: -1e300 } })),
    'The sum of 9007199254740991 and -1e+300 is -1e+300.');
  const image = await client.callTool({ name: 'get-tiny-image', arguments: {} });
  assert.ok(image.content.some((c) => c.type === 'image' && c.data.length > 100));
  assert.match(text(await client.callTool({ name: 'get-env', arguments: {} })), /"GW_T": "hello"/);

  // The server asks the client for a sampling over the long poll; the client answers by POST.
  await waitFor(async () => (await client.listTools()).tools.some((t) => t.name === 'trigger-sampling-request'),
    'the sampling tool');
  const sampled = await client.callTool({ name: 'trigger-sampling-request', arguments: { prompt: 'hi', maxTokens: 5 } });
  assert.match(text(sampled), /canned answer/);

  // Progress notifications arrive on the long poll while the call is running, every one of them
  // before the call's answer (which travels on the POST).
  const progress = [];
  const long = await client.callTool({ name: 'trigger-long-running-operation', arguments: { duration: 3, steps: 3 } },
    undefined, { onprogress: (p) => progress.push(p.progress) });
  assert.match(text(long), /Long running operation completed/);
  assert.deepEqual(progress, [1, 2, 3]);

  // Parallel calls on one session all get their own answers.
  const many = await Promise.all(Array.from({ length: 20 }, (_, i) =>
    client.callTool({ name: 'get-sum', arguments: { a: i, b: 1000 } })));
  many.forEach((r, i) => assert.equal(text(r), `The sum of ${i} and 1000 is ${i + 1000}.`));

  const [pid] = gw.pids();
  assert.ok(alive(pid));
  await transport.terminateSession();
  await waitFor(() => !alive(pid), 'the child to end');
  await assert.rejects(client.callTool({ name: 'echo', arguments: { message: 'x' } }));
  await client.close();
});

test('several sessions in parallel each get their own child', { timeout: 60000 }, async () => {
  const gw = await startGateway(['--exec', 'node', '--arg', everything, '--arg', 'stdio']);
  const results = await Promise.all(Array.from({ length: 5 }, async (_, i) => {
    const { client, transport } = await connect(gw);
    const r = text(await client.callTool({ name: 'echo', arguments: { message: `session ${i}` } }));
    const id = transport.sessionId;
    await transport.terminateSession();
    await client.close();
    return { r, id };
  }));
  results.forEach(({ r }, i) => assert.equal(r, `Echo: session ${i}`));
  assert.equal(new Set(results.map((x) => x.id)).size, 5);
  assert.equal(gw.pids().length, 5);
  await waitFor(() => gw.pids().every((pid) => !alive(pid)), 'every child to end');
});

test('server-filesystem through the gateway, idle expiry ends its child', { timeout: 60000 }, async () => {
  const dir = realpathSync(mkdtempSync(path.join(tmpdir(), 'gw-fs-')));
  try {
    writeFileSync(path.join(dir, 'hello.txt'), 'Grüße aus der Datei\n');
    const gw = await startGateway(['--exec', 'node', '--arg', filesystem, '--arg', dir, '--cwd', dir,
      '--sessionTimeout', '1500', '--ssePollTimeout', '1000']);
    const { client, transport } = await connect(gw);
    const names = (await client.listTools()).tools.map((t) => t.name);
    assert.ok(names.includes('read_text_file') && names.includes('list_allowed_directories'), String(names));
    assert.match(text(await client.callTool({ name: 'list_allowed_directories', arguments: {} })), new RegExp(dir));
    const read = await client.callTool({ name: 'read_text_file', arguments: { path: path.join(dir, 'hello.txt') } });
    assert.equal(text(read), 'Grüße aus der Datei\n');
    await client.callTool({ name: 'write_file', arguments: { path: path.join(dir, 'out.txt'), content: 'written' } });
    assert.equal(text(await client.callTool({ name: 'read_text_file', arguments: { path: path.join(dir, 'out.txt') } })),
      'written');
    // Closing the client without DELETE leaves the session to the idle time-out.
    const session = transport.sessionId;
    const [pid] = gw.pids();
    await client.close();
    await waitFor(() => !alive(pid), 'the idle child to be reaped', 15000);
    const reply = await fetch(gw.url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'MCP-Session-Id': session },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }),
    });
    assert.equal(reply.status, 404);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a cancelled call and the DELETE after it end the child at once', { timeout: 30000 }, async () => {
  // The client's routine: abort a running call (it sends notifications/cancelled), then end the
  // session. The child never answers a cancelled call; the gateway must not wait for it.
  const gw = await startGateway(['--exec', 'node', '--arg', everything, '--arg', 'stdio', '--logLevel', 'debug']);
  const { client, transport } = await connect(gw);
  const [pid] = gw.pids();
  const controller = new AbortController();
  const call = client.callTool({ name: 'trigger-long-running-operation', arguments: { duration: 60, steps: 60 } },
    undefined, { signal: controller.signal });
  await waitFor(() => gw.out.includes('"name" : "trigger-long-running-operation"'), 'the call to reach the child');
  controller.abort('user');
  await assert.rejects(call);
  await waitFor(() => gw.out.includes('request failed: Anfrage wurde vom Client abgebrochen'), 'the call to end', 20000);
  await transport.terminateSession();
  await waitFor(() => !alive(pid), 'the child to end', 20000);
  await client.close();
});

test('a child line with raw carriage returns reaches the client whole', { timeout: 30000 }, async () => {
  const gw = await startGateway(['--exec', fakeChild, '--ssePollTimeout', '1000']);
  const { client, transport } = await connect(gw);
  const seen = [];
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => { seen.push(n.params.data); });
  // The fake child answers "cr" with a notification and a response, both with CRs between tokens.
  const result = await client.request({ method: 'cr', params: {} }, ResultSchema);
  assert.equal(result.ok, true);
  await waitFor(() => seen.length > 0, 'the notification on the long poll');
  assert.deepEqual(seen, ['after a CR']);
  await transport.terminateSession();
  await client.close();
});

test('a late answer is not put on the long poll, so the notifications after it still arrive', { timeout: 30000 }, async () => {
  // The client takes a response on its GET stream as the end of that stream and polls no more:
  // one late answer there would cost it every later notification of the session.
  const gw = await startGateway(['--exec', fakeChild, '--requestTimeout', '1000', '--ssePollTimeout', '1000',
    '--logLevel', 'debug']);
  const { client, transport } = await connect(gw);
  const seen = [];
  client.fallbackNotificationHandler = async (n) => { if (n.method === 'notifications/message') seen.push(n.params.n); };
  await assert.rejects(client.request({ method: 'sleep', params: { ms: 2000 } }, ResultSchema));
  // The child answers after the call's time-out; the long poll then running ends.
  const late = await waitFor(() => {
    const at = gw.out.indexOf('"slept":2000');
    return at >= 0 ? at : false;
  }, 'the late answer');
  await waitFor(() => gw.out.indexOf('SSE poll returned', late) >= 0, 'the long poll after it');
  const sent = await client.request({ method: 'notify', params: { count: 3 } }, ResultSchema);
  assert.equal(sent.sent, 3);
  await waitFor(() => seen.length === 3, 'the three notifications on the long poll');
  assert.deepEqual(seen, [1, 2, 3]);
  await transport.terminateSession();
  await client.close();
});

test('a tool that asks the client is answered within a round trip, its progress all comes before its result, and an idle session polls calmly', { timeout: 90000 }, async () => {
  // Each poll that brings messages tells the client to poll again at once; without that it waits a
  // second between polls, so a sampling request waits a second and progress comes late or is lost.
  const gw = await startGateway(['--exec', 'node', '--arg', everything, '--arg', 'stdio', '--ssePollTimeout', '1000',
    '--logLevel', 'debug']);
  const { client, transport } = await connect(gw, { capabilities: { sampling: {} } });
  client.setRequestHandler(CreateMessageRequestSchema, async () => ({
    role: 'assistant', model: 'canned-model', content: { type: 'text', text: 'canned answer' },
  }));
  await waitFor(async () => (await client.listTools()).tools.some((t) => t.name === 'trigger-sampling-request'),
    'the sampling tool');
  const ms = [];
  for (let i = 0; i < 9; i++) {
    const start = performance.now();
    const sampled = await client.callTool({ name: 'trigger-sampling-request', arguments: { prompt: 'hi', maxTokens: 5 } });
    ms.push(performance.now() - start);
    assert.match(text(sampled), /canned answer/);
  }
  ms.sort((a, b) => a - b);
  // The figure itself is a benchmark's; this bound only tells a round trip from a second's pause.
  assert.ok(ms[4] < 600, `median ${ms[4]} ms of ${ms.map(Math.round)}`);

  // The last step's notification and the result leave the child together: the result waits until
  // a poll has carried the notification, which the client drops when it comes after the result.
  for (let round = 0; round < 2; round++) {
    const seen = [];
    const long = await client.callTool({ name: 'trigger-long-running-operation', arguments: { duration: 2.5, steps: 5 } },
      undefined, { onprogress: (p) => seen.push(p.progress) });
    assert.match(text(long), /Long running operation completed/);
    assert.deepEqual(seen, [1, 2, 3, 4, 5], `round ${round}`);
  }

  // Idle, the client polls about once per poll time (1 s, and the keepalive's 1 s pause), not at once.
  const polls = () => (gw.out.match(/SSE poll returned/g) || []).length;
  await sleep(1500);
  const before = polls();
  await sleep(4000);
  const idle = polls() - before;
  assert.ok(idle >= 1 && idle <= 5, `${idle} polls in 4 s`);
  await transport.terminateSession();
  await client.close();
});
