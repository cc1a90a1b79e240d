// `morv mcp` driven by the official TypeScript MCP SDK over stdio, against the local service.
// The SDK checks the handshake, compiles every tool's output schema when it lists the tools, and
// validates each call's structured content against that schema: any of those failing is a fault
// of the server.
//
//   node interop.mjs MORV_BINARY SIM_BINARY
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [morv, simBinary] = process.argv.slice(2);
if (!morv || !simBinary) {
  console.error('usage: node interop.mjs MORV_BINARY SIM_BINARY');
  process.exit(2);
}

const WEB_ID = '11111111-aaaa-4bbb-8ccc-000000000001';
let passed = 0;
let failed = 0;

function check(what, ok, detail = '') {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.error(`FAIL ${what}${detail ? `: ${detail}` : ''}`);
  }
}

async function startSim() {
  const sim = spawn(simBinary, ['--port', '0', '--exit-on-stdin-eof'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: sim.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    sim.once('exit', (code) => reject(new Error(`morvane-sim exited with ${code}`)));
  });
  const match = /^listening on (\S+)$/.exec(first);
  if (!match) throw new Error(`unexpected first line from morvane-sim: ${first}`);
  return { sim, url: match[1] };
}

const { sim, url } = await startSim();
const home = mkdtempSync(join(tmpdir(), 'morv-interop-home-'));
let client;
try {
  const state = {
    vms: [
      {
        id: WEB_ID,
        hostname: 'web-1',
        ipv6_address: '2001:db8::1',
        ipv6_addresses: ['2001:db8::1'],
        os: 'ubuntu-24.04',
        status: 'running',
        region: 'fsn1',
        rdns: null,
        created_at: '2024-05-01T09:30:59.25+02:00',
        plan: { name: 'Pewter', vcpu: 2, ram_mb: 2048, disk_gb: 40, price_cents: 1000 },
      },
    ],
    networks: [
      {
        id: 'a2b3c4d5-0000-4000-8000-000000000001',
        name: 'lab-net',
        vlan: 1001,
        ipv6_subnet: '2001:db8:1000::/64',
        ipv6_mode: 'static',
        enable_public_ipv6: false,
        created_at: '2025-03-14T10:01:00Z',
      },
    ],
    security_groups: [
      {
        id: 'b3c4d5e6-0000-4000-8000-000000000002',
        name: 'web',
        description: 'front door',
        rules: null,
        created_at: '2025-03-14T10:02:00Z',
      },
    ],
  };
  const put = await fetch(`${url}/_sim/state`, { method: 'PUT', body: JSON.stringify(state) });
  if (!put.ok) throw new Error(`seeding the service failed: ${put.status}`);

  const transport = new StdioClientTransport({
    command: morv,
    args: ['mcp'],
    env: {
      HOME: home,
      MORVANE_ENDPOINT: url,
      MORVANE_TOKEN: 'demo-token',
      MORVANE_MCP_ALLOW_WRITE: 'true',
    },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => {
    stderr += chunk;
  });
  client = new Client({ name: 'morv-interop', version: '1.0.0' });
  await client.connect(transport);

  const info = client.getServerVersion();
  check('server name', info?.name === 'morvane', JSON.stringify(info));
  check('server version', /^\d+\.\d+\.\d+$/.test(info?.version ?? ''), JSON.stringify(info));
  const caps = client.getServerCapabilities();
  check('tools capability', caps?.tools?.listChanged === true, JSON.stringify(caps));
  check('logging capability', typeof caps?.logging === 'object', JSON.stringify(caps));

  await client.ping();
  await client.setLoggingLevel('info');
  passed++;

  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  const want = [
    'list_servers',
    'get_server',
    'list_networks',
    'list_firewall_groups',
    'list_plans',
    'list_ssh_keys',
    'get_balance',
    'create_server',
    'power_server',
    'set_rdns',
    'add_firewall_rule',
  ];
  check('tool names', JSON.stringify(names) === JSON.stringify(want), JSON.stringify(names));
  const withOutput = new Set(tools.filter((t) => t.outputSchema).map((t) => t.name));
  for (const t of tools) {
    const readOnly = t.annotations?.readOnlyHint === true;
    check(`${t.name} read-only hint`, readOnly === !t.name.match(/^(create|power|set|add)_/));
  }

  const calls = [
    // Sent alongside create_server, so it may or may not see the new server.
    ['list_servers', {}, /^[12] server\(s\)\.$/],
    ['get_server', { id: WEB_ID }, /^web-1 \((running|stopped)\)$/], // power_server runs alongside
    ['list_networks', {}, /^1 network\(s\)\.$/],
    ['list_firewall_groups', undefined, /^1 firewall group\(s\)\.$/],
    ['list_plans', {}, /^4 plan\(s\)\.$/],
    ['list_ssh_keys', {}, /^1 ssh key\(s\)\.$/],
    ['get_balance', {}, /^\$123\.45$/],
    [
      'create_server',
      { hostname: 'interop-1', plan: 'cinder', ssh_key: 'laptop', network: 'LAB-NET' },
      /^Created interop-1 \([0-9a-f-]{36}\)\.$/,
    ],
    ['power_server', { id: WEB_ID, action: 'Stop' }, new RegExp(`^${WEB_ID}: stop requested\\.$`)],
    [
      'set_rdns',
      { id: WEB_ID, hostname: 'web.example.com' },
      new RegExp(`^rDNS for ${WEB_ID} set to web\\.example\\.com\\.$`),
    ],
    [
      'add_firewall_rule',
      { group: 'web', protocol: 'tcp', port: 443 },
      /^Allowed tcp port 443 from ::\/0 on web\.$/,
    ],
    ['list_servers', {}, /^2 server\(s\)\.$/],
  ];
  // Concurrently, as an agent's host may send them; the SDK matches each answer to its call.
  const results = await Promise.allSettled(
    calls.map(([name, args]) => client.callTool({ name, arguments: args })),
  );
  // The last listing is sent with the others, so it may or may not see the new server.
  calls[calls.length - 1][2] = /^[12] server\(s\)\.$/;
  results.forEach((r, i) => {
    const [name, , text] = calls[i];
    if (r.status === 'rejected') {
      check(`${name} call`, false, String(r.reason));
      return;
    }
    const res = r.value;
    check(`${name} succeeded`, res.isError !== true, JSON.stringify(res.content));
    // A result with structured content holds it again, as compact JSON, in a second text item.
    const items = withOutput.has(name) ? 2 : 1;
    check(
      `${name} text items`,
      res.content?.length === items && res.content.every((c) => c.type === 'text'),
      JSON.stringify(res.content),
    );
    if (items === 2) {
      const record = res.content?.[1]?.text ?? '';
      let same = false;
      try {
        same = !record.includes('\n') &&
          JSON.stringify(JSON.parse(record)) === JSON.stringify(res.structuredContent);
      } catch {
        same = false;
      }
      check(`${name} record as text`, same, record);
    }
    check(`${name} summary`, text.test(res.content?.[0]?.text ?? ''), res.content?.[0]?.text);
    check(
      `${name} structured content`,
      (res.structuredContent !== undefined) === withOutput.has(name),
      JSON.stringify(res.structuredContent),
    );
  });

  const balance = await client.callTool({ name: 'get_balance', arguments: {} });
  check('balance record', balance.structuredContent?.balance === 12345);

  const refused = await client.callTool({ name: 'get_server', arguments: { id: WEB_ID, x: 1 } });
  check('schema refusal is a tool error', refused.isError === true);
  check(
    'schema refusal text',
    (refused.content?.[0]?.text ?? '').startsWith('validating "arguments": '),
    refused.content?.[0]?.text,
  );
  const missing = await client.callTool({ name: 'get_server', arguments: { id: 'nope' } });
  check('tool error', missing.isError === true && missing.structuredContent === undefined);

  let unknown = null;
  try {
    await client.callTool({ name: 'delete_server', arguments: {} });
  } catch (e) {
    unknown = e;
  }
  check('unknown tool is a protocol error', unknown?.code === -32602, String(unknown));

  await client.close();
  client = undefined;
  check('start note', stderr.includes('morvane mcp server on stdio — read-write'), stderr);
} catch (e) {
  check('session', false, e?.stack ?? String(e));
} finally {
  if (client) await client.close().catch(() => {});
  sim.stdin.end();
  rmSync(home, { recursive: true, force: true });
}

console.log(`interop: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
