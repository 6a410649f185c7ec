// Runs the Claude Desktop relay against a small stand-in of Quorrel's /mcp
// and prints one JSON object per case: what the relay wrote and what the
// stand-in received.
//   node relay_cases.mjs <path of server/index.js>
import { spawn } from 'node:child_process';
import http from 'node:http';

const relay = process.argv[2];

// The stand-in answers by the request's method.
const seen = [];
let release = null;  // the "slow" request waits for this
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const message = JSON.parse(body);
    seen.push({ headers: req.headers, message });
    const reply = (status, type, text) => { res.writeHead(status, { 'Content-Type': type }); res.end(text); };
    switch (message.method) {
      case 'notifications/initialized': return reply(200, 'application/json', '{"jsonrpc":"2.0","result":{}}');
      case 'tools/call':
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        res.write(': keep-alive\n\n');
        res.write('data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}}\r\n\r\n');
        res.write('data: not json\n\n');
        res.end('data: {"jsonrpc":"2.0","id":' + JSON.stringify(message.id) + ',"result":{"content":[]}}\n\n');
        return;
      case 'slow':
        release = () => reply(200, 'application/json', JSON.stringify({ jsonrpc: '2.0', id: message.id, result: 'late' }));
        return;
      case 'empty': return reply(200, 'application/json', '');
      case 'html': return reply(500, 'text/html', '<p>no</p>');
      default: return reply(200, 'application/json', JSON.stringify({ jsonrpc: '2.0', id: message.id, result: {} }));
    }
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/mcp`;

function run(lines, env, { closeWhen } = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [relay], { env: { PATH: process.env.PATH, ...env } });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    child.on('close', (code) => resolve({ code, out, err }));
    for (const l of lines) child.stdin.write(l + '\n');
    if (closeWhen) closeWhen(child); else child.stdin.end();
  });
}

async function waitFor(check) {
  while (!check()) await new Promise((r) => setTimeout(r, 5));
}

const env = { QUORREL_MCP_URL: url, QUORREL_MCP_TOKEN: 'T' };
const cases = {};

seen.length = 0;
cases.notification = { ...(await run(['{"jsonrpc":"2.0","method":"notifications/initialized"}', '', 'not json'], env)), requests: seen.length };

seen.length = 0;
cases.sse = await run(['{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"quorrel","_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}}'], env);
cases.sse.headers = seen[0].headers;

seen.length = 0;
cases.names = await run([
  '{"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"name":"Würfel"}}',
  '{"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"name":"","uri":"file:///a"}}',
  '{"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"name":"=?base64?x"}}',
], env);
cases.names.sent = seen.map((s) => [s.message.id, s.headers['mcp-name'] ?? null]).sort((a, b) => a[0] - b[0]);

seen.length = 0;
cases.bodies = await run(['{"jsonrpc":"2.0","id":1,"method":"empty"}', '{"jsonrpc":"2.0","id":2,"method":"html"}'], env);

cases.closed = await run(['{"jsonrpc":"2.0","id":9,"method":"slow"}'], env, {
  closeWhen: async (child) => {
    await waitFor(() => release !== null);
    child.stdin.end();
    setTimeout(() => release(), 50);
  },
});

// A port that was just free: nothing listens there.
const closed = http.createServer();
await new Promise((r) => closed.listen(0, '127.0.0.1', r));
const closedPort = closed.address().port;
await new Promise((r) => closed.close(r));
cases.unreachable = await run(['{"jsonrpc":"2.0","id":4,"method":"ping"}', '{"jsonrpc":"2.0","method":"notifications/x"}'],
  { QUORREL_MCP_URL: `http://127.0.0.1:${closedPort}/mcp`, QUORREL_MCP_TOKEN: 'T' });
cases.no_url = await run([], { QUORREL_MCP_TOKEN: 'T' });
cases.no_token = await run([], { QUORREL_MCP_URL: url });

server.close();
process.stdout.write(JSON.stringify(cases) + '\n');
