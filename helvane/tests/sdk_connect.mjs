// The official MCP TypeScript SDK client, loaded from the pinned peers folder, set up for one endpoint.
// Returns { client, transport }; the caller connects, so it decides how a failure to connect is reported.
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';

export async function newSdkClient(peers, url, token, name) {
  const sdk = (file) => import(pathToFileURL(join(peers, '@modelcontextprotocol/sdk/dist/esm', file)).href);
  const { Client } = await sdk('client/index.js');
  const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
  const transport = new StreamableHTTPClientTransport(new URL(url),
    token ? { requestInit: { headers: { Authorization: `Bearer ${token}` } } } : {});
  const client = new Client({ name, version: '1.0.0' });
  return { client, transport };
}
