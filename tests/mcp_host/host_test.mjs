// Drives lvg-mcp over stdio with the official MCP TypeScript SDK's client, as an MCP host does:
// the whole workflow against a demo gateway, with the SDK validating every tool result against
// the tool's output schema. Environment: LVG_MCP (the server), LVG_CONFIG (a configuration
// written by lvg setup), LVG_BAD_CONFIG (one with a refused key), WORK (the host's root, holding
// reference.png), OUTSIDE (a directory outside it).
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync, existsSync, symlinkSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ListRootsRequestSchema, McpError } from "@modelcontextprotocol/sdk/types.js";

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const server = env("LVG_MCP");
const work = env("WORK");
const outside = env("OUTSIDE");

let failures = 0;
async function step(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}\n     ${e?.stack ?? e}`);
  }
}

async function connect(config, roots) {
  const transport = new StdioClientTransport({
    command: server,
    args: ["--config", config],
    cwd: work,
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr?.on("data", (d) => (stderr += d));
  const capabilities = roots ? { roots: { listChanged: true } } : {};
  const client = new Client({ name: "lvg-host-test", version: "1.0.0" }, { capabilities });
  if (roots) {
    client.setRequestHandler(ListRootsRequestSchema, async () => ({
      roots: roots.map((dir) => ({ uri: pathToFileURL(dir).href, name: dir })),
    }));
  }
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

function ok(result) {
  assert.ok(!result.isError, `tool error: ${JSON.stringify(result.content)}`);
  // The text content carries the same document for hosts without structured output.
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

function toolError(result) {
  assert.equal(result.isError, true, `expected a tool error, got ${JSON.stringify(result)}`);
  return result.content[0].text;
}

const { client, transport, stderr } = await connect(env("LVG_CONFIG"), [work]);
const call = (name, args, options) => client.callTool({ name, arguments: args }, undefined, options);
let model, asset, quote, price, task, artifact, creditsBefore;

await step("initialize: the server and its tools capability", async () => {
  assert.equal(client.getServerVersion().name, "lvg-mcp");
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions(), /lvg setup/);
});

await step("tools/list: the table, annotations and schemas", async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name).sort(),
    ["account", "cancel", "download", "files", "ledger", "models", "notifications", "quote",
      "read_notification", "status", "submit", "upload", "wait"].sort(),
  );
  for (const t of tools) {
    assert.equal(t.inputSchema.type, "object", t.name);
    assert.equal(t.outputSchema.type, "object", t.name);
    assert.equal(t.annotations.destructiveHint, false, t.name);
  }
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  for (const q of ["account", "models", "ledger", "files", "notifications", "status"]) {
    assert.equal(byName[q].annotations.readOnlyHint, true, q);
  }
  assert.equal(byName.submit.annotations.readOnlyHint, false);
  assert.match(byName.submit.description, /花费/);
  assert.deepEqual(byName.quote.inputSchema.required.sort(), ["model", "prompt"]);
});

await step("account and models", async () => {
  const me = ok(await call("account", {}));
  assert.equal(me.mode, "demo");
  creditsBefore = me.credits;
  const models = ok(await call("models", {}));
  model = models.models.find((m) => m.kind === "image" && m.resolutions.includes("2k")).id;
});

await step("upload inside the root", async () => {
  const doc = ok(await call("upload", { path: join(work, "reference.png") }));
  assert.equal(doc.media_type, "image/png");
  asset = doc.id;
});

await step("quote", async () => {
  const doc = ok(await call("quote", {
    model, prompt: "一只在月光下读书的橘猫，水彩风格", resolution: "2k", assets: [asset],
  }));
  assert.deepEqual(doc.asset_ids, [asset]);
  quote = doc.id;
  price = doc.credits;
});

await step("submit without a key, retried: one task, charged once", async () => {
  const first = ok(await call("submit", { quote }));
  assert.equal(first.state, "queued");
  task = first.id;
  const again = ok(await call("submit", { quote }));
  assert.equal(again.id, task);
});

await step("wait with progress notifications", async () => {
  const progress = [];
  const doc = ok(await call("wait", { task, timeout_seconds: 60 }, {
    onprogress: (p) => progress.push(p),
    timeout: 90000,
  }));
  assert.equal(doc.outcome, "succeeded");
  assert.equal(doc.task.id, task);
  assert.ok(progress.length >= 1, "no progress notification");
  assert.match(progress[0].message, new RegExp(task));
  artifact = doc.task.artifacts[0].id;
});

await step("download: verified, published, never overwritten", async () => {
  const output = join(work, "artifact.png");
  const receipt = ok(await call("download", { file: artifact, output }));
  assert.equal(receipt.path, output);
  const bytes = readFileSync(output);
  assert.equal(bytes.length, receipt.size);
  assert.equal(createHash("sha256").update(bytes).digest("hex"), receipt.sha256);
  const again = toolError(await call("download", { file: artifact, output }));
  assert.equal(again, `lvg: 目标文件 ${output} 已存在，拒绝覆盖`);
});

await step("ledger, notifications, files; charged once", async () => {
  const ledger = ok(await call("ledger", { limit: 5 }));
  const types = ledger.items.filter((i) => i.task_id === task).map((i) => i.type).sort();
  assert.deepEqual(types, ["charge", "reserve"]);
  const me = ok(await call("account", {}));
  assert.equal(me.credits, creditsBefore - price);
  const notes = ok(await call("notifications", {}));
  const notice = notes.items.find((n) => n.task_id === task);
  const read = ok(await call("read_notification", { id: notice.id }));
  assert.equal(read.read, true);
  const files = ok(await call("files", { limit: 10, offset: 0 }));
  assert.ok(files.items.some((f) => f.id === artifact));
});

await step("paths outside the roots are refused", async () => {
  const refusal = /^lvg: 路径 .* 不在 MCP 主机允许的目录内（允许的目录：/;
  assert.match(toolError(await call("download", { file: artifact, output: join(outside, "a.png") })), refusal);
  assert.match(toolError(await call("download", { file: artifact, output: join(work, "..", "b.png") })), refusal);
  symlinkSync(outside, join(work, "escape"));
  assert.match(toolError(await call("download", { file: artifact, output: join(work, "escape", "c.png") })), refusal);
  assert.match(toolError(await call("upload", { path: "/etc/hostname" })), refusal);
  assert.deepEqual(readdirSync(outside), []);
});

await step("argument checks with the command line's messages", async () => {
  assert.equal(toolError(await call("ledger", { limit: -1 })), "lvg 参数错误: --limit 与 --offset 必须是非负整数");
  assert.equal(toolError(await call("submit", { quote, idempotency_key: "short" })),
    "lvg 参数错误: 幂等标识长度必须为 8..128 个字符（当前 5 个）");
  assert.equal(toolError(await call("status", { task: " " })), "lvg 参数错误: 用法：lvg status <任务ID>");
  assert.match(toolError(await call("quote", { model })), /缺少必填参数 prompt/);
  await assert.rejects(call("no_such_tool", {}), (e) => e instanceof McpError && e.code === -32602);
});

await step("a cancelled wait ends the call; the session goes on", async () => {
  const q = ok(await call("quote", { model, prompt: "取消测试", resolution: "2k" }));
  const t = ok(await call("submit", { quote: q.id, idempotency_key: `cancel-${q.id}` }));
  const controller = new AbortController();
  const waiting = call("wait", { task: t.id }, { signal: controller.signal, timeout: 90000 });
  setTimeout(() => controller.abort("test"), 300);
  await assert.rejects(waiting);
  const status = ok(await call("status", { task: t.id }));
  assert.equal(status.id, t.id);
  ok(await call("cancel", { task: t.id })).id;
});

await client.close();

await step("a refused key is a tool error with the command line's text", async () => {
  const bad = await connect(env("LVG_BAD_CONFIG"), null);
  const text = toolError(await bad.client.callTool({ name: "account", arguments: {} }));
  assert.match(text, /^lvg: /);
  assert.doesNotMatch(text, /\{/);
  await bad.client.close();
});

await step("no key in standard error", async () => {
  const key = JSON.parse(readFileSync(env("LVG_CONFIG"), "utf8")).key;
  assert.ok(!stderr().includes(key));
});

if (failures > 0) {
  console.log(`${failures} step(s) failed`);
  process.exit(1);
}
console.log("every step passed");
