// quillo-mcp driven by the official MCP TypeScript SDK client over stdio: connect, list the
// tools, check every input schema as JSON Schema 2020-12 with ajv, and call the reading tools.
// Usage: node client.test.mjs <path of quillo-mcp>

import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv2020 from "ajv/dist/2020.js";

const program = process.argv[2] ?? process.env.QUILLO_MCP;
assert.ok(program, "pass the quillo-mcp program path");

const home = mkdtempSync(join(tmpdir(), "qn-"));
const vault = join(home, "vault");
mkdirSync(join(home, "cfg", "quillo"), { recursive: true });
mkdirSync(join(vault, "Projects"), { recursive: true });
writeFileSync(join(home, "cfg", "quillo", "config.json"), JSON.stringify({ mcp_enabled: true }));
writeFileSync(join(vault, "Welcome.md"), "# Welcome\n\nSee [[Roadmap]] and #start.\n");
writeFileSync(join(vault, "Projects", "Roadmap.md"), "---\ntags: [plan]\n---\nShip the roadmap.\n");

const transport = new StdioClientTransport({
  command: program,
  args: ["--vault", vault],
  env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home, XDG_CONFIG_HOME: join(home, "cfg"),
         XDG_CACHE_HOME: join(home, "cache") },
  stderr: "pipe",
});
const client = new Client({ name: "quillo-sdk-test", version: "1.0.0" });

let failed = false;
try {
  await client.connect(transport);
  assert.equal(client.getServerVersion()?.name, "quillo-mcp");
  assert.equal(client.getServerVersion()?.version, "0.1.128");
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  const { tools, nextCursor } = await client.listTools();
  assert.equal(tools.length, 37);
  assert.equal(nextCursor, undefined);
  const names = tools.map((t) => t.name);
  assert.deepEqual(names, [...names].sort());

  // Every input schema is a valid 2020-12 document and compiles; "uint" and "uint32" are the
  // unsigned integer formats.
  const ajv = new Ajv2020({ strict: true, allErrors: true });
  ajv.addFormat("uint", { type: "number", validate: (n) => Number.isInteger(n) && n >= 0 });
  ajv.addFormat("uint32", { type: "number", validate: (n) => Number.isInteger(n) && n >= 0 && n <= 4294967295 });
  const validators = {};
  for (const tool of tools) {
    assert.equal(tool.inputSchema.$schema ?? "https://json-schema.org/draft/2020-12/schema",
                 "https://json-schema.org/draft/2020-12/schema", tool.name);
    assert.ok(ajv.validateSchema(tool.inputSchema), `${tool.name}: ${ajv.errorsText()}`);
    validators[tool.name] = ajv.compile(tool.inputSchema);
  }
  assert.ok(validators.list_notes({}));
  assert.ok(validators.list_notes({ folder: null, limit: 0 }));
  assert.ok(!validators.list_notes({ limit: -1 }));
  assert.ok(!validators.find_notes({}));
  assert.ok(validators.find_notes({ query: "road", limit: 3 }));
  assert.ok(validators.ui_split_pane({ direction: "down" }));
  assert.ok(!validators.ui_split_pane({ direction: "up" }));
  assert.ok(validators.ui_set_dock({ side: "left", panel: null }));
  assert.ok(!validators.ui_close_pane({ pane_id: 4294967296 }));

  const json = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    assert.equal(r.isError, false, `${name}: ${JSON.stringify(r)}`);
    assert.equal(r.content.length, 1);
    return JSON.parse(r.content[0].text);
  };
  const info = await json("vault_info", {});
  assert.equal(info.note_count, 2);
  assert.equal(info.smart_search_index_exists, false);
  assert.deepEqual((await json("list_notes", {})).notes, ["Projects/Roadmap.md", "Welcome.md"]);
  assert.deepEqual((await json("find_notes", { query: "roadmap" })).notes[0], "Projects/Roadmap.md");
  const hits = (await json("search_notes", { query: "roadmap" })).matches;
  assert.ok(hits.some((m) => m.path === "Projects/Roadmap.md" && m.line === 4));
  const note = await json("read_note", { path: "Projects/Roadmap.md" });
  assert.equal(note.name, "Roadmap");
  assert.deepEqual(note.tags, ["plan"]);

  const refused = await client.callTool({ name: "read_note", arguments: { path: "../x.md" } });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, "Path must not contain `.` or `..` components: ../x.md");
  console.log(`ok: ${tools.length} tools, schemas valid, reading tools answered`);
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await client.close();
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
