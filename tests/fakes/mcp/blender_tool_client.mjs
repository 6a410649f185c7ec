// The MCP SDK's own client against the application's /mcp/blender endpoint:
//   node blender_tool_client.mjs <port> <session key> [<calls> ...]
// Connects, lists the tools and calls `blender_scene_info` and
// `blender_viewport_screenshot`, printing one JSON line per step. With a
// number of calls, it instead times that many `blender_scene_info` calls and
// prints their durations in microseconds.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [port, key, calls] = process.argv.slice(2);
const say = (step, value) => console.log(JSON.stringify({ step, value }));

try {
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp/blender`), {
    requestInit: { headers: { Authorization: `Bearer ${key}` } },
  });
  const client = new Client({ name: "quorrel-blender-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  say("connect", client.getServerVersion());
  if (calls) {
    const took = [];
    for (let i = 0; i < Number(calls); i++) {
      const t0 = process.hrtime.bigint();
      await client.callTool({ name: "blender_scene_info", arguments: {} });
      took.push(Number(process.hrtime.bigint() - t0) / 1000);
    }
    say("timings", took);
  } else {
    const tools = await client.listTools();
    say("tools", tools.tools.map((t) => t.name));
    say("scene_info", await client.callTool({ name: "blender_scene_info", arguments: {} }));
    say("screenshot", await client.callTool({ name: "blender_viewport_screenshot", arguments: {} }));
  }
  await client.close();
} catch (e) {
  say("error", String(e && e.stack ? e.stack : e));
  process.exitCode = 1;
}
process.exit();
