// Plays the browser-extension MCP server ("Vesk Browser MCP") for the MCP host
// tests: an MCP server on standard streams with the tools "ping" and
// "snapshot", holding the bridge port (BRIDGE_PORT on BRIDGE_HOST) the way the
// real server waits there for the browser extension. PING_ANSWER replaces the
// text "ping" answers; NO_PING=1 offers "browser_snapshot" instead of "ping".
import net from "node:net";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

const port = Number(process.env.BRIDGE_PORT || 17389);
const host = process.env.BRIDGE_HOST || "127.0.0.1";
const bridge = net.createServer((socket) => socket.end());
bridge.listen(port, host);

const server = new McpServer({ name: "browser-fake", version: "1.0.0" });
if (process.env.NO_PING === "1") {
  server.tool("browser_snapshot", async () => ({ content: [{ type: "text", text: "- document: page" }] }));
} else {
  const answer = process.env.PING_ANSWER || "pong";
  server.tool("ping", async () => ({ content: [{ type: "text", text: answer }] }));
}
server.tool("snapshot", async () => ({ content: [{ type: "text", text: `bridge ${host}:${port}` }] }));
await server.connect(new StdioServerTransport());
console.error(`browser fake listening on ${host}:${port}`);
