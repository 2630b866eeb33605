// Drives the filesystem tools with the official MCP client: node fs_tools_sdk_client.mjs <url> <token> <node_modules>
// Prints one line per tool call: "<tool> <isError> <text>", and exits non-zero on a protocol failure.
import { newSdkClient } from '../sdk_connect.mjs';

const [url, token, modules] = process.argv.slice(2);
const { client, transport } = await newSdkClient(modules, url, token, 'fs-tools-e2e');
await client.connect(transport);
const { tools } = await client.listTools();
console.log('tools ' + tools.map((t) => t.name).join(','));

const calls = [
  ['fs_write', { path: 'sdk/a.txt', content: 'gr\u00fc\u00dfe\nzweite Zeile\n' }],
  ['fs_read', { path: 'sdk/a.txt' }],
  ['fs_replace', { path: 'sdk/a.txt', old_text: 'zweite', new_text: 'second' }],
  ['fs_search', { path: 'sdk', query: 'SECOND' }],
  ['fs_stat', { path: 'sdk/a.txt' }],
  ['fs_create_directory', { path: 'sdk/sub' }],
  ['fs_copy', { source: 'sdk/a.txt', target: 'sdk/sub/b.txt' }],
  ['fs_move', { source: 'sdk/sub/b.txt', target: 'sdk/c.txt' }],
  ['fs_list', { path: 'sdk' }],
  ['fs_delete', { path: 'sdk/c.txt' }],
  ['fs_read', { path: '../escape.txt' }],
];
for (const [name, args] of calls) {
  const result = await client.callTool({ name, arguments: args });
  console.log(`${name} ${result.isError === true} ${result.content[0].text}`);
  if (name === 'fs_read' && !result.isError) console.log('content ' + JSON.stringify(result.structuredContent.content));
}
await client.close();
