// A real OpenID Connect provider (the oidc-provider package) on 127.0.0.1 for
// the revision library's login tests: `node provider.mjs <folder>`. It writes
// its issuer URL to <folder>/issuer once it listens, then watches the folder:
// a file "approve-<user_code>" holding a login name has that device login
// approved through the provider's own development pages, over HTTP, and
// answered by "approved-<user_code>" holding "ok" or the failure.
//
// Clients: "quorrel-cli" (public; device code and refresh), "svc-basic" and
// "svc-post" (client credentials with the secret "p:q secret", sent by HTTP
// Basic and in the form). Every access token is a JWT for the resource
// "https://repo.example.org" (resource indicators), naming its subject.
import { readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import Provider from 'oidc-provider';

const RESOURCE = 'https://repo.example.org';
const SECRET = 'p:q secret';

const configuration = {
  clients: [
    {
      client_id: 'quorrel-cli',
      token_endpoint_auth_method: 'none',
      grant_types: ['urn:ietf:params:oauth:grant-type:device_code', 'refresh_token'],
      response_types: [],
      redirect_uris: [],
    },
    {
      client_id: 'svc-basic',
      client_secret: SECRET,
      token_endpoint_auth_method: 'client_secret_basic',
      grant_types: ['client_credentials'],
      response_types: [],
      redirect_uris: [],
    },
    {
      client_id: 'svc-post',
      client_secret: SECRET,
      token_endpoint_auth_method: 'client_secret_post',
      grant_types: ['client_credentials'],
      response_types: [],
      redirect_uris: [],
    },
  ],
  features: {
    devInteractions: { enabled: true },
    deviceFlow: { enabled: true },
    clientCredentials: { enabled: true },
    revocation: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => RESOURCE,
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({ scope: 'api', accessTokenFormat: 'jwt', audience: 'vorn' }),
    },
  },
  scopes: ['openid', 'profile', 'offline_access', 'api'],
  claims: { openid: ['sub'], profile: ['name'] },
  findAccount: (ctx, id) => ({ accountId: id, claims: () => ({ sub: id, name: `User ${id}` }) }),
  // The library sends a login token only to the domains the token names.
  extraTokenClaims: (ctx, token) => (token.accountId
    ? { name: `User ${token.accountId}`, root_domains: ['example.org'] }
    : { sub: token.clientId, root_domains: ['example.org'] }),
  issueRefreshToken: (ctx, client, code) => client.grantTypeAllowed('refresh_token'),
  pkce: { required: () => false },
};

// --- approving a device login through the development pages -----------------

function formOf(html) {
  const form = /<form[^>]*action="([^"]*)"[^>]*method="post"[^>]*>([\s\S]*?)<\/form>/i.exec(html) ||
    /<form[^>]*method="post"[^>]*action="([^"]*)"[^>]*>([\s\S]*?)<\/form>/i.exec(html);
  if (!form) return null;
  const fields = new URLSearchParams();
  for (const input of form[2].matchAll(/<input[^>]*>/gi)) {
    const name = /name="([^"]*)"/.exec(input[0]);
    if (!name) continue;
    const value = /value="([^"]*)"/.exec(input[0]);
    fields.set(name[1], value ? value[1] : '');
  }
  return { action: form[1].replace(/&amp;/g, '&'), fields };
}

async function approve(issuer, userCode, login) {
  const cookies = new Map();
  const send = async (url, body) => {
    const headers = { cookie: [...cookies].map(([k, v]) => `${k}=${v}`).join('; ') };
    if (body) headers['content-type'] = 'application/x-www-form-urlencoded';
    const response = await fetch(url, { method: body ? 'POST' : 'GET', body, headers, redirect: 'manual' });
    for (const line of response.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const at = pair.indexOf('=');
      cookies.set(pair.slice(0, at), pair.slice(at + 1));
    }
    return response;
  };
  let response = await send(`${issuer}/device`);
  for (let step = 0; step < 20; step += 1) {
    const location = response.headers.get('location');
    if (location) {
      response = await send(new URL(location, issuer).href);
      continue;
    }
    const html = await response.text();
    if (/Sign-in Success|success/i.test(html) && !/<form/i.test(html)) return;
    const form = formOf(html);
    if (!form) throw new Error(`no form on a page of status ${response.status}: ${html.slice(0, 200)}`);
    if (form.fields.has('user_code') && !form.fields.get('user_code')) form.fields.set('user_code', userCode);
    if (form.fields.has('login')) form.fields.set('login', login);
    if (form.fields.has('password')) form.fields.set('password', 'any');
    response = await send(new URL(form.action, issuer).href, form.fields.toString());
  }
  throw new Error('the device login did not finish in 20 steps');
}

// --- start ----------------------------------------------------------------------

const server = (await import('node:http')).createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const issuer = `http://127.0.0.1:${server.address().port}`;
const provider = new Provider(issuer, configuration);
provider.on('server_error', (ctx, error) => process.stderr.write(`server_error ${error.stack}\n`));
server.on('request', provider.callback());
const folder = process.argv[2];
writeFileSync(join(folder, 'issuer.tmp'), issuer);
renameSync(join(folder, 'issuer.tmp'), join(folder, 'issuer'));

const seen = new Set();
setInterval(async () => {
  for (const name of readdirSync(folder)) {
    if (!name.startsWith('approve-') || seen.has(name)) continue;
    seen.add(name);
    const userCode = name.slice('approve-'.length);
    let outcome = 'ok';
    try {
      await approve(issuer, userCode, readFileSync(join(folder, name), 'utf8').trim() || 'alice');
    } catch (error) {
      outcome = String(error.message);
    }
    writeFileSync(join(folder, `approved-${userCode}.tmp`), outcome);
    renameSync(join(folder, `approved-${userCode}.tmp`), join(folder, `approved-${userCode}`));
  }
}, 50);
