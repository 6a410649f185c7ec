'use strict';
// Quorrel's Claude Desktop relay: JSON-RPC lines on standard input are posted
// to the running Quorrel's MCP endpoint, and its replies are written back on
// standard output, one JSON message per line. Node's built-ins only.

const url = process.env.QUORREL_MCP_URL;
const token = process.env.QUORREL_MCP_TOKEN;
if (!url) fatal('QUORREL_MCP_URL is not set');
if (!token) fatal('QUORREL_MCP_TOKEN is not set');

function fatal(text) {
  process.stderr.write('[quorrel] ' + text + '\n');
  process.exit(1);
}

function write(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

function hasId(message) {
  return message !== null && typeof message === 'object' && !Array.isArray(message) &&
    Object.prototype.hasOwnProperty.call(message, 'id');
}

function failure(message, text) {
  write({ jsonrpc: '2.0', id: message.id, error: { code: -32603, message: text } });
}

// Header values must be visible ASCII; anything else travels as Base64 of its UTF-8.
function headerSafe(value) {
  if (/^[\x21-\x7e]*$/.test(value) && !value.startsWith('=?base64?')) return value;
  return '=?base64?' + Buffer.from(value, 'utf8').toString('base64') + '?=';
}

function headersFor(message) {
  const headers = {
    'Content-Type': 'application/json',
    'Accept': 'application/json, text/event-stream',
    'Authorization': 'Bearer ' + token,
  };
  if (message === null || typeof message !== 'object') return headers;
  if (typeof message.method === 'string') headers['Mcp-Method'] = message.method;
  const params = message.params !== null && typeof message.params === 'object' ? message.params : undefined;
  if (params) {
    const meta = params._meta !== null && typeof params._meta === 'object' ? params._meta : undefined;
    const version = meta ? meta['io.modelcontextprotocol/protocolVersion'] : undefined;
    if (typeof version === 'string') headers['MCP-Protocol-Version'] = version;
    let name = params.name;
    if (name === undefined || name === null || name === '') name = params.uri;
    if (typeof name === 'string') headers['Mcp-Name'] = headerSafe(name);
  }
  return headers;
}

function writeFrame(text) {
  const data = text.trim();
  if (data === '') return;
  let parsed;
  try {
    parsed = JSON.parse(data);
  } catch {
    return;
  }
  write(parsed);
}

async function readEvents(body) {
  const decoder = new TextDecoder('utf-8');
  let rest = '';
  const line = (raw) => {
    const text = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (text.startsWith('data:')) writeFrame(text.slice(5));
  };
  for await (const chunk of body) {
    rest += decoder.decode(chunk, { stream: true });
    let cut;
    while ((cut = rest.indexOf('\n')) >= 0) {
      line(rest.slice(0, cut));
      rest = rest.slice(cut + 1);
    }
  }
  rest += decoder.decode();
  if (rest !== '') line(rest);
}

async function relay(message) {
  let response;
  try {
    response = await fetch(url, { method: 'POST', headers: headersFor(message), body: JSON.stringify(message) });
  } catch (error) {
    const cause = error && error.cause && error.cause.message ? error.cause.message : String(error && error.message);
    if (hasId(message)) failure(message, 'Quorrel is unreachable: ' + cause);
    return;
  }
  if (response.status === 202 || !hasId(message)) {
    await response.body?.cancel().catch(() => {});
    return;
  }
  const type = response.headers.get('content-type') || '';
  if (type.includes('text/event-stream')) {
    if (response.body) await readEvents(response.body);
    return;
  }
  const text = await response.text();
  if (text === '') {
    failure(message, 'Quorrel returned an empty body (HTTP ' + response.status + ')');
    return;
  }
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    failure(message, 'Quorrel returned a non-JSON body (HTTP ' + response.status + ')');
    return;
  }
  write(parsed);
}

const pending = new Set();
let input = '';
const stdinDecoder = new TextDecoder('utf-8');

function take(line) {
  const text = line.trim();
  if (text === '') return;
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  const request = relay(message).catch((error) => {
    if (hasId(message)) failure(message, 'Quorrel is unreachable: ' + String(error && error.message));
  });
  pending.add(request);
  request.finally(() => pending.delete(request));
}

process.stdin.on('data', (chunk) => {
  input += stdinDecoder.decode(chunk, { stream: true });
  let cut;
  while ((cut = input.indexOf('\n')) >= 0) {
    take(input.slice(0, cut));
    input = input.slice(cut + 1);
  }
});

process.stdin.on('end', () => {
  input += stdinDecoder.decode();
  if (input !== '') take(input);
  input = '';
  Promise.allSettled([...pending]).then(() => {
    process.exitCode = 0;
  });
});
