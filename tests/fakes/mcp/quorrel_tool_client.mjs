// The MCP SDK's own client against the application's /mcp endpoint:
//   node quorrel_tool_client.mjs <url> <token>
// Connects (the legacy initialize handshake), lists the tools, pings and calls
// the one tool with a progress handler, printing one JSON line per step.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);
const say = (step, value) => console.log(JSON.stringify({ step, value }));

try {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "quorrel-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  say("connect", client.getServerVersion());
  const tools = await client.listTools();
  say("tools", tools.tools.map((t) => t.name));
  say("ping", await client.ping());
  const progress = [];
  const result = await client.callTool({ name: "quorrel", arguments: { task: "make a red cube" } }, undefined, {
    onprogress: (p) => progress.push(p.progress),
    timeout: 120000,
  });
  say("call", { result, progress });
  await client.close();
} catch (e) {
  say("error", String(e && e.stack ? e.stack : e));
  process.exitCode = 1;
}
// The server-to-client stream the transport opened would keep Node running.
process.exit();
