// Drives the orvane assistant server with the official MCP TypeScript client,
// over stdio and over Streamable HTTP: list the tools, add a task, list it,
// complete it, undo the completion.
//
//   node e2e.mjs /path/to/orvane
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

const orvane = process.argv[2];
if (!orvane) {
  console.error("usage: node e2e.mjs /path/to/orvane");
  process.exit(2);
}

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  const t = text(result);
  assert.ok(!result.isError, `${name} failed: ${t}`);
  return t;
}

async function scenario(client, label) {
  const info = client.getServerVersion();
  assert.equal(info.name, "orvane");
  assert.match(client.getInstructions(), /^Orvane is the user's KIV task manager\./);

  const { tools } = await client.listTools();
  assert.equal(tools.length, 19);
  assert.equal(tools[0].name, "overview");
  assert.equal(tools[18].name, "undo");
  assert.deepEqual(tools.find((t) => t.name === "get_task").inputSchema.required, ["id"]);

  const added = JSON.parse(await call(client, "add_task", { title: `  Buy milk (${label}) `, starred: true }));
  const id = added.added.id;
  assert.deepEqual(added.added, { id, list: "inbox", starred: true, title: `Buy milk (${label})` });

  const inbox = JSON.parse(await call(client, "list_tasks", { view: "inbox" }));
  assert.equal(inbox.count, 1);
  assert.equal(inbox.tasks[0].id, id);

  assert.equal(await call(client, "complete_task", { id }), "Done.");
  const logbook = JSON.parse(await call(client, "list_tasks", { view: "logbook" }));
  assert.equal(logbook.tasks[0].status, "done");
  assert.equal(JSON.parse(await call(client, "list_tasks", { view: "inbox" })).count, 0);

  assert.equal(await call(client, "undo"), `Undid: Complete "Buy milk (${label})"`);
  const again = JSON.parse(await call(client, "get_task", { id }));
  assert.equal(again.status, undefined);
  assert.equal(JSON.parse(await call(client, "list_tasks", { view: "inbox" })).count, 1);

  const failed = await client.callTool({ name: "get_task", arguments: {} });
  assert.equal(failed.isError, true);
  assert.equal(text(failed), "get_task failed: missing 'id'");
  console.log(`${label}: ok`);
}

async function overStdio(dir) {
  const transport = new StdioClientTransport({
    command: orvane,
    args: ["--mcp", "--db", join(dir, "stdio.db")],
    stderr: "inherit",
  });
  const client = new Client({ name: "orvane-e2e", version: "1.0.0" });
  await client.connect(transport);
  try {
    await scenario(client, "stdio");
  } finally {
    await client.close();
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

async function overHttp(dir) {
  const port = await freePort();
  const token = "e2e-token-" + "x".repeat(30);
  const server = spawn(
    orvane,
    ["--mcp", "--db", join(dir, "http.db"), "--http", `127.0.0.1:${port}`, "--token", token],
    { stdio: ["ignore", "ignore", "inherit"] },
  );
  try {
    const url = new URL(`http://127.0.0.1:${port}/${token}/mcp`);
    let client;
    for (let attempt = 0; ; attempt++) {
      client = new Client({ name: "orvane-e2e", version: "1.0.0" });
      try {
        await client.connect(new StreamableHTTPClientTransport(url));
        break;
      } catch (e) {
        if (attempt > 100) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    try {
      await scenario(client, "http");
    } finally {
      await client.close();
    }
  } finally {
    server.kill("SIGTERM");
  }
}

const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-"));
try {
  await overStdio(dir);
  await overHttp(dir);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
