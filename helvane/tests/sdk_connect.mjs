// Shared by the helvane test scripts that drive the server with the official MCP TypeScript SDK client.
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';

// The SDK client, loaded from the pinned peers folder and set up for one endpoint, not yet connected.
// A non-empty token is sent as a bearer token.
export async function newSdkClient(peers, url, token, name) {
  const sdk = (file) => import(pathToFileURL(join(peers, '@modelcontextprotocol/sdk/dist/esm', file)).href);
  const { Client } = await sdk('client/index.js');
  const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
  const transport = new StreamableHTTPClientTransport(new URL(url),
    token ? { requestInit: { headers: { Authorization: `Bearer ${token}` } } } : {});
  const client = new Client({ name, version: '1.0.0' });
  return { client, transport };
}

// Connects, lets steps fill the report, and prints it as one JSON line: ok is true once every step
// succeeded; otherwise ok is false and error holds what stopped the client. The client is always closed.
export async function printReport(client, transport, steps) {
  const report = {};
  try {
    await client.connect(transport);
    await steps(report);
    report.ok = true;
  } catch (error) {
    report.ok = false;
    report.error = String(error && error.message ? error.message : error);
  } finally {
    await client.close().catch(() => {});
  }
  process.stdout.write(JSON.stringify(report) + '\n');
}
