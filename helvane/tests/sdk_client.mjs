// An MCP client built on the official TypeScript SDK, driven by sdk_client_e2e_test.cpp.
// Usage: node sdk_client.mjs <node_modules folder> <endpoint url> <bearer token or "">
// Prints one JSON object: what the client saw, or the error that stopped it.
import { newSdkClient, printReport } from './sdk_connect.mjs';

const [peers, url, token] = process.argv.slice(2);
const { client, transport } = await newSdkClient(peers, url, token, 'helvane-e2e');
await printReport(client, transport, async (report) => {
  report.server = client.getServerVersion();
  report.instructions = client.getInstructions();
  report.ping = await client.ping();
  report.tools = (await client.listTools()).tools.map((t) => t.name);
  report.unknown = await client.callTool({ name: 'no_such_tool', arguments: { x: 1 } });
  if (report.tools.includes('fs_list')) report.fs_list = await client.callTool({ name: 'fs_list', arguments: {} });
});
