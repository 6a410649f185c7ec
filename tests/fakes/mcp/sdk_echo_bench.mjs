// The @modelcontextprotocol/sdk client doing the echo round trips the MCP
// client benchmark measures, for comparison:
//   node sdk_echo_bench.mjs stdio <calls> <server-everything index.js>
//   node sdk_echo_bench.mjs http <calls> <url>
// Prints the mean microseconds per tools/call round trip.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, callsText, target] = process.argv.slice(2);
const calls = Number(callsText);
const transport =
  mode === "stdio"
    ? new StdioClientTransport({ command: process.execPath, args: [target, "stdio"], stderr: "ignore" })
    : new StreamableHTTPClientTransport(new URL(target));
const client = new Client({ name: "sdk-bench", version: "1.0.0" });
await client.connect(transport);
for (let i = 0; i < 20; i++) await client.callTool({ name: "echo", arguments: { message: "warm" } });
const start = process.hrtime.bigint();
for (let i = 0; i < calls; i++) await client.callTool({ name: "echo", arguments: { message: "x" } });
const elapsed = Number(process.hrtime.bigint() - start) / 1000;
console.log((elapsed / calls).toFixed(1));
await client.close();
process.exit(0);
