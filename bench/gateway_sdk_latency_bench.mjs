// The official MCP client against the reference "everything" server, through ostrakel and directly
// over stdio, in one run: how long a call takes whose tool first asks the client (sampling,
// elicitation), how many progress notifications reach the client before the result, and how often
// an idle session polls. Prints one JSON object; gateway_sdk_latency_bench runs it.
// Env: OSTRAKEL_BIN, AMB_MCP_PEERS_DIR; optional ROUNDS (calls per figure, default 20).
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

const bin = process.env.OSTRAKEL_BIN;
const peers = process.env.AMB_MCP_PEERS_DIR;
if (!bin || !peers) throw new Error('OSTRAKEL_BIN and AMB_MCP_PEERS_DIR must be set');
const rounds = Number(process.env.ROUNDS || 20);
const sdk = `${peers}/@modelcontextprotocol/sdk/dist/esm`;
const { Client } = await import(`${sdk}/client/index.js`);
const { StreamableHTTPClientTransport } = await import(`${sdk}/client/streamableHttp.js`);
const { StdioClientTransport } = await import(`${sdk}/client/stdio.js`);
const { CreateMessageRequestSchema, ElicitRequestSchema } = await import(`${sdk}/types.js`);
const everything = `${peers}/@modelcontextprotocol/server-everything/dist/index.js`;
const pollMs = 2000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

async function startGateway() {
  const port = await freePort();
  const proc = spawn(bin, ['--exec', 'node', '--arg', everything, '--arg', 'stdio', '--port', String(port),
    '--healthEndpoint', '/healthz', '--ssePollTimeout', String(pollMs), '--logLevel', 'debug'],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  const gw = { proc, out: '', url: `http://127.0.0.1:${port}/mcp` };
  proc.stdout.on('data', (d) => { gw.out += d; });
  for (let i = 0; i < 400; i++) {
    try {
      if ((await (await fetch(`http://127.0.0.1:${port}/healthz`)).text()) === 'ok') return gw;
    } catch { /* not yet listening */ }
    await sleep(25);
  }
  throw new Error(`the gateway did not start: ${gw.out}`);
}

async function connect(transport) {
  const client = new Client({ name: 'bench', version: '1.0.0' }, { capabilities: { sampling: {}, elicitation: {} } });
  client.onerror = () => {};
  client.setRequestHandler(CreateMessageRequestSchema, async () => ({
    role: 'assistant', model: 'canned-model', content: { type: 'text', text: 'canned answer' },
  }));
  client.setRequestHandler(ElicitRequestSchema, async () => ({ action: 'accept', content: { name: 'bench' } }));
  await client.connect(transport);
  return client;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

async function timedCalls(client, name, args) {
  const ms = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    await client.callTool({ name, arguments: args });
    ms.push(performance.now() - start);
  }
  return ms;
}

// Five progress notifications over 2.5 s, then the result: how many reached the handler (the SDK
// drops those that come after the result).
async function progressRuns(client, runs) {
  const counts = [];
  for (let i = 0; i < runs; i++) {
    let seen = 0;
    await client.callTool({ name: 'trigger-long-running-operation', arguments: { duration: 2.5, steps: 5 } },
      undefined, { onprogress: () => { seen++; } });
    counts.push(seen);
  }
  return counts;
}

async function measure(client) {
  // The sampling and elicitation tools are registered once the client's capabilities are known.
  for (let i = 0; i < 200; i++) {
    const names = (await client.listTools()).tools.map((t) => t.name);
    if (names.includes('trigger-sampling-request') && names.includes('trigger-elicitation-request')) break;
    await sleep(25);
  }
  const sampling = await timedCalls(client, 'trigger-sampling-request', { prompt: 'hi', maxTokens: 5 });
  const elicitation = await timedCalls(client, 'trigger-elicitation-request', {});
  const progress = await progressRuns(client, 3);
  return {
    sampling_median_ms: median(sampling),
    elicitation_median_ms: median(elicitation),
    progress_received_min: Math.min(...progress),
    progress_received_max: Math.max(...progress),
    progress_sent: 5,
  };
}

const result = {};

const gw = await startGateway();
try {
  const transport = new StreamableHTTPClientTransport(new URL(gw.url));
  const client = await connect(transport);
  result.gateway = await measure(client);
  // An idle session: how many long polls in a few poll times.
  await sleep(pollMs * 2);
  const polls = () => (gw.out.match(/SSE poll returned/g) || []).length;
  const before = polls();
  const idleMs = pollMs * 6;
  await sleep(idleMs);
  result.gateway.idle_polls_per_poll_time = (polls() - before) / (idleMs / pollMs);
  await transport.terminateSession();
  await client.close();
} finally {
  gw.proc.kill('SIGKILL');
}

{
  const client = await connect(new StdioClientTransport({ command: 'node', args: [everything, 'stdio'], stderr: 'ignore' }));
  result.direct = await measure(client);
  await client.close();
}

console.log(JSON.stringify(result));
process.exit(0);
