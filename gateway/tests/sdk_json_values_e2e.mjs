// The official MCP TypeScript client through ostrakel to the reference "everything" server, with a
// string cut inside an emoji: JSON.stringify writes its lone surrogate as an escape, and the value
// must reach the server and come back unchanged.
// Run: node sdk_json_values_e2e.mjs   (env OSTRAKEL_BIN, AMB_MCP_PEERS_DIR)
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

const bin = process.env.OSTRAKEL_BIN;
const peers = process.env.AMB_MCP_PEERS_DIR;
assert.ok(bin && peers, 'OSTRAKEL_BIN and AMB_MCP_PEERS_DIR must be set');
const sdk = `${peers}/@modelcontextprotocol/sdk/dist/esm`;
const { Client } = await import(`${sdk}/client/index.js`);
const { StreamableHTTPClientTransport } = await import(`${sdk}/client/streamableHttp.js`);
const everything = `${peers}/@modelcontextprotocol/server-everything/dist/index.js`;

let gateway;
after(() => { if (gateway) gateway.kill('SIGKILL'); });

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

// Starts ostrakel and waits (bounded) for its health path; a port taken meanwhile means another try.
async function startGateway(args) {
  for (let attempt = 1; attempt <= 3; attempt++) {
    const port = await freePort();
    const proc = spawn(bin, [...args, '--port', String(port), '--healthEndpoint', '/healthz'], { stdio: 'ignore' });
    let exited = false;
    proc.on('exit', () => { exited = true; });
    gateway = proc;
    for (let i = 0; i < 400 && !exited; i++) {
      try {
        if ((await (await fetch(`http://127.0.0.1:${port}/healthz`)).text()) === 'ok') return `http://127.0.0.1:${port}/mcp`;
      } catch { /* not listening yet */ }
      await new Promise((r) => setTimeout(r, 25));
    }
    proc.kill('SIGKILL');
  }
  throw new Error('the gateway did not start');
}

test('a lone surrogate goes through the gateway and back unchanged', { timeout: 60000 }, async () => {
  const url = await startGateway(['--exec', 'node', '--arg', everything, '--arg', 'stdio', '--requestTimeout', '10000']);
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  client.onerror = () => {};
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  const emoji = '😀';
  for (const message of [`cut ${emoji[0]}`, `${emoji[1]} then ${emoji[0]}`, `whole ${emoji}`]) {
    const result = await client.callTool({ name: 'echo', arguments: { message } });
    const text = result.content.filter((c) => c.type === 'text').map((c) => c.text).join('');
    assert.equal(text, `Echo: ${message}`);
  }
  await client.close();
});
