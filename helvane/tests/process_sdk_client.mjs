// Drives the seven process tools through the official MCP TypeScript SDK client; used by
// process_sdk_e2e_test.cpp. Usage: node process_sdk_client.mjs <node_modules folder> <endpoint url> <token>
// Prints one JSON object with every tool result, or the error that stopped the client.
import { newSdkClient, printReport } from './sdk_connect.mjs';

const [peers, url, token] = process.argv.slice(2);
const { client, transport } = await newSdkClient(peers, url, token, 'helvane-process-e2e');
const call = (name, args) => client.callTool({ name, arguments: args });
await printReport(client, transport, async (report) => {
  report.tools = (await client.listTools()).tools.map((t) => t.name);
  report.process_exec = await call('process_exec', { executable: 'echo', arguments: ['from', 'sdk'] });
  report.shell_exec = await call('shell_exec', { command: 'sleep 0.3; echo slow', wait_ms: 50, job_id: 'slow' });
  report.process_wait = await call('process_wait', { job_id: 'slow', wait_ms: 10000 });
  report.process_start = await call('process_start', { executable: 'sleep', arguments: ['1000'], job_id: 'bg' });
  report.shell_start = await call('shell_start', { command: 'echo started; sleep 1000', job_id: 'bg2' });
  report.process_status = await call('process_status', { job_id: 'bg' });
  report.process_cancel = await call('process_cancel', { job_id: 'bg' });
  report.process_cancel2 = await call('process_cancel', { job_id: 'bg2' });
});
