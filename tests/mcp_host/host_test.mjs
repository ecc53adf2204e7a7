// Drives lvg-mcp over stdio with the official MCP TypeScript SDK's client, as an MCP host does:
// the whole workflow against a demo gateway, with the SDK validating every tool result against
// the tool's output schema and every content block against the protocol's types; the skill
// document as a prompt and a resource; sessions at older protocol versions; byte progress of
// transfers. The SDK comes from ./sdk.mjs beside this file, one per client line (1.x and 2.x),
// each installed with its own lockfile. Environment: LVG_MCP (the server), LVG_CONFIG (a
// configuration written by lvg setup), LVG_BAD_CONFIG (one with a refused key), WORK (the
// host's first root, holding reference.png), OUTSIDE (a directory outside the roots), SKILL_MD
// (the repository's src/commands/SKILL.md); for a Windows server under Wine, LVG_MCP_COMMAND
// (the server's command line as a JSON array, e.g. ["wine", ".../lvg-mcp.exe"], in place of
// LVG_MCP) and LVG_MCP_DRIVE (the drive the server sees the host's "/" as: Wine's "Z:").
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, symlinkSync } from "node:fs";
import { basename, dirname, join, posix, win32 } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import * as sdk from "./sdk.mjs";

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
// The server's command line, before its own arguments.
const serverCommand = process.env.LVG_MCP_COMMAND
  ? JSON.parse(process.env.LVG_MCP_COMMAND)
  : [env("LVG_MCP")];
// The host's files as the server names them. A Windows server under Wine sees the host's "/" as
// a drive: /tmp/a is Z:\tmp\a there, and its URI file:///Z:/tmp/a (RFC 8089's drive letter form).
// Every path the test sends or expects from the server goes through `serverPath`, every root
// through `rootUri`, every link the server returns through `linkPath`.
const drive = process.env.LVG_MCP_DRIVE ?? "";
const windows = drive !== "";
const serverPath = (p) => (windows ? drive + p.replaceAll("/", "\\") : p);
const rootUri = (p) => windows
  ? `file:///${drive}${p.split("/").map(encodeURIComponent).join("/")}`
  : pathToFileURL(p).href;
const linkPath = (uri) => {
  if (!windows) return fileURLToPath(uri);
  assert.ok(uri.startsWith(`file:///${drive}/`), uri);
  return decodeURIComponent(uri.slice("file:///".length)).replaceAll("/", "\\");
};
const serverPaths = windows ? win32 : posix;
// The server process: its command line and the configuration it is given. A runner named in
// LVG_MCP_COMMAND gets the host's environment (Wine's prefix and settings); the server alone
// gets the SDK's default one, a few variables such as HOME and PATH.
const serverProcess = (config) => ({
  command: serverCommand[0],
  args: [...serverCommand.slice(1), "--config", serverPath(config)],
  ...(process.env.LVG_MCP_COMMAND ? { env: process.env } : {}),
});
const work = env("WORK");
const outside = env("OUTSIDE");
const skill = readFileSync(env("SKILL_MD"));
// A second root after `work`, and the server's working directory, apart from both: a relative
// path must resolve against the first root, not against either of these.
const secondRoot = join(dirname(work), "second-root");
const hostCwd = join(dirname(work), "host-cwd");
mkdirSync(secondRoot, { recursive: true });
mkdirSync(hostCwd, { recursive: true });

const kTools = ["account", "cancel", "download", "files", "ledger", "models", "notifications",
  "quote", "read_notification", "status", "submit", "upload", "wait"].sort();
const kDestructive = ["cancel", "submit"];
const kPaged = ["files", "ledger", "notifications"];
const kNewest = "2025-11-25";
const kInlineImageLimit = 1048576;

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

// The SDK's own JSON Schema validator, with a record of what it was asked: each result's
// structured content must have been passed to it, with the tool's output schema, and found valid.
const validations = [];
class RecordingValidator {
  constructor() {
    this.inner = new sdk.AjvJsonSchemaValidator();
  }
  getValidator(schema) {
    const check = this.inner.getValidator(schema);
    return (input) => {
      const result = check(input);
      validations.push({ schema, input, valid: result.valid });
      return result;
    };
  }
}

// The host's side of the stdio transport: the SDK's transport, with a copy of every message
// as it crossed the pipe (the SDK's parsed results may drop members), and two host seams: an
// `initialize` asking for another protocol version (for a client line that cannot be told), and
// a result altered before the client sees it.
class Tap {
  constructor(inner, initializeVersion) {
    this.inner = inner;
    this.initializeVersion = initializeVersion;
    this.sent = [];
    this.received = [];
    this.alter = null;
    inner.onmessage = (message, extra) => {
      this.received.push(structuredClone(message));
      if (this.alter && message.result?.structuredContent !== undefined) {
        const alter = this.alter;
        this.alter = null;
        alter(message.result.structuredContent);
      }
      this.onmessage?.(message, extra);
    };
    inner.onclose = () => this.onclose?.();
    inner.onerror = (error) => this.onerror?.(error);
  }
  get sessionId() {
    return this.inner.sessionId;
  }
  get stderr() {
    return this.inner.stderr;
  }
  start() {
    return this.inner.start();
  }
  send(message, options) {
    if (this.initializeVersion && message.method === "initialize") {
      message = { ...message, params: { ...message.params, protocolVersion: this.initializeVersion } };
    }
    this.sent.push(structuredClone(message));
    return this.inner.send(message, options);
  }
  close() {
    return this.inner.close();
  }
  // The answer to the last request of `method`, as it came.
  answer(method) {
    const request = this.sent.findLast((m) => m.method === method && m.id !== undefined);
    assert.ok(request, `no ${method} request was sent`);
    const response = this.received.find((m) => m.id === request.id && !m.method);
    assert.ok(response, `no answer to ${method}`);
    return response;
  }
}

// Standard error of every server the test started.
let allStderr = "";

async function connect(config, roots, { version, cwd = hostCwd } = {}) {
  const transport = new sdk.StdioClientTransport({
    ...serverProcess(config),
    cwd,
    stderr: "pipe",
  });
  transport.stderr?.on("data", (d) => (allStderr += d));
  const tap = new Tap(transport, version && sdk.rewritesInitialize ? version : null);
  const capabilities = roots ? { roots: { listChanged: true } } : {};
  const client = new sdk.Client({ name: "lvg-host-test", version: "1.0.0" }, {
    capabilities,
    jsonSchemaValidator: new RecordingValidator(),
    ...(version ? sdk.clientOptionsForVersion(version) : {}),
  });
  if (roots) {
    sdk.onRootsList(client, async () => ({
      roots: roots.map((dir) => ({ uri: rootUri(dir), name: serverPath(dir) })),
    }));
  }
  await client.connect(tap);
  return { client, tap };
}

function ok(result) {
  assert.ok(!result.isError, `tool error: ${JSON.stringify(result.content)}`);
  // The text content carries the same document for hosts without structured output.
  assert.equal(result.content[0].type, "text");
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

function toolError(result) {
  assert.equal(result.isError, true, `expected a tool error, got ${JSON.stringify(result)}`);
  return result.content[0].text;
}

const protocolError = (code) => (e) => {
  assert.ok(e instanceof sdk.ProtocolError, `not a protocol error: ${e?.stack ?? e}`);
  assert.equal(e.code, code, e.message);
  return true;
};

// The media type of a file from its first bytes, as the server must have sniffed it.
function sniff(bytes) {
  if (bytes.subarray(0, 8).equals(Buffer.from("89504e470d0a1a0a", "hex"))) return "image/png";
  if (bytes.subarray(0, 3).equals(Buffer.from("ffd8ff", "hex"))) return "image/jpeg";
  return "application/octet-stream";
}

// Byte progress as the host saw it: numeric, rising, and at the end the whole of `size`.
// Through an SDK client (`seenBySdk`), the last notification may be missing: the SDK runs a
// notification's handler a tick after reading it but settles the response at once, so a
// notification read in the same chunk as its response is dropped. There every notification
// seen must still be of the whole size, and may be none at all; the sessions over the pipe see
// them all.
function assertByteProgress(progress, size, what, seenBySdk = false) {
  if (seenBySdk && progress.length === 0) {
    return;  // all of them read with the response (a small file over a local link)
  }
  assert.ok(progress.length >= 1, `no progress notification for ${what}`);
  for (const p of progress) {
    assert.equal(typeof p.progress, "number", JSON.stringify(p));
    assert.ok(p.total === undefined || typeof p.total === "number", JSON.stringify(p));
  }
  for (let i = 1; i < progress.length; ++i) {
    assert.ok(progress[i].progress > progress[i - 1].progress,
      `progress of ${what} does not rise: ${JSON.stringify(progress)}`);
  }
  const last = progress.at(-1);
  assert.equal(last.total, size, `the last total of ${what}: ${JSON.stringify(last)}`);
  if (seenBySdk) {
    assert.ok(progress.every((p) => p.total === size && p.progress <= size), JSON.stringify(progress));
    return;
  }
  assert.equal(last.progress, size, `the last progress of ${what}: ${JSON.stringify(last)}`);
}

const { client, tap } = await connect(env("LVG_CONFIG"), [work, secondRoot]);
// The listed tools, as they came over the pipe.
const wireTools = {};
// Tools whose result the SDK validated against the output schema. Both client lines validate a
// result only against a tools/list they hold (1.x compiles the validators in listTools, 2.x reads
// them from its response cache): a call made before the list is not validated at all, so each
// result is looked up in the validator's record.
const validated = new Set();
const call = async (name, args, options) => {
  const result = await sdk.callTool(client, { name, arguments: args }, options);
  if (!result.isError && result.structuredContent !== undefined) {
    const schema = wireTools[name]?.outputSchema;
    assert.ok(schema, `${name} has no output schema`);
    assert.ok(
      validations.some((v) => v.input === result.structuredContent && v.valid &&
        JSON.stringify(v.schema) === JSON.stringify(schema)),
      `the SDK did not validate ${name}'s result against its output schema`,
    );
    validated.add(name);
  }
  return result;
};
let model, asset, quote, price, task, artifact, artifactMediaType, creditsBefore;

await step(`the client line: ${sdk.packageName} as pinned`, async () => {
  const pinned = JSON.parse(readFileSync(new URL("./package.json", import.meta.url))).dependencies;
  const installed = JSON.parse(readFileSync(
    new URL(`./node_modules/${sdk.packageName}/package.json`, import.meta.url))).version;
  assert.match(pinned[sdk.packageName], /^\d+\.\d+\.\d+$/, "not pinned to one version");
  assert.equal(installed, pinned[sdk.packageName]);
  console.log(`     ${sdk.packageName} ${installed}, Node.js ${process.version}`);
});

await step("initialize: the server, its capabilities, the rules in its instructions", async () => {
  assert.equal(client.getServerVersion().name, "lvg-mcp");
  assert.deepEqual(client.getServerCapabilities(), {
    tools: { listChanged: false },
    prompts: { listChanged: false },
    resources: { listChanged: false },
    logging: {},
  });
  assert.equal(tap.answer("initialize").result.protocolVersion, kNewest);
  const instructions = client.getInstructions();
  assert.match(instructions, /lvg setup/);
  assert.match(instructions, /needs_review/);
  assert.match(instructions, /timed_out/);
  assert.match(instructions, /lvg-skill/);
});

await step("tools/list: the table, annotations and schemas", async () => {
  const { tools } = await client.listTools();
  for (const t of tap.answer("tools/list").result.tools) {
    wireTools[t.name] = t;
  }
  assert.deepEqual(tools.map((t) => t.name).sort(), kTools);
  assert.deepEqual(Object.keys(wireTools).sort(), kTools);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, "object", t.name);
    assert.equal(t.outputSchema.type, "object", t.name);
    assert.deepEqual(t.outputSchema, wireTools[t.name].outputSchema, t.name);
    assert.equal(typeof t.title, "string", t.name);
    // Spending credits and ending a task are what no later call gives back.
    assert.equal(t.annotations.destructiveHint, kDestructive.includes(t.name), t.name);
  }
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  for (const q of ["account", "models", "ledger", "files", "notifications", "status"]) {
    assert.equal(byName[q].annotations.readOnlyHint, true, q);
  }
  assert.equal(byName.submit.annotations.readOnlyHint, false);
  // It says what it spends, and that it is not given back.
  assert.match(byName.submit.description, /扣除报价中的积分/);
  assert.match(byName.submit.description, /无法撤回/);
  assert.deepEqual(byName.quote.inputSchema.required.sort(), ["model", "prompt"]);
  // The gateway returns at most 100 items a page: the schema says so.
  for (const q of kPaged) {
    assert.equal(byName[q].inputSchema.properties.limit.type, "integer", q);
    assert.equal(byName[q].inputSchema.properties.limit.maximum, 100, q);
    assert.equal(byName[q].inputSchema.properties.limit.minimum, 0, q);
  }
});

await step("the skill document as a prompt", async () => {
  const { prompts } = await client.listPrompts();
  assert.ok(prompts.some((p) => p.name === "lvg-skill"), JSON.stringify(prompts));
  const prompt = await client.getPrompt({ name: "lvg-skill" });
  assert.equal(prompt.messages.length, 1);
  assert.equal(prompt.messages[0].role, "user");
  assert.equal(prompt.messages[0].content.type, "text");
  assert.ok(Buffer.from(prompt.messages[0].content.text, "utf8").equals(skill),
    "the prompt's text is not SKILL.md");
  await assert.rejects(client.getPrompt({ name: "no-such-prompt" }), protocolError(-32602));
});

await step("the skill document as a resource", async () => {
  const { resources } = await client.listResources();
  const entry = resources.find((r) => r.uri === "lvg://skill/SKILL.md");
  assert.ok(entry, JSON.stringify(resources));
  assert.equal(entry.mimeType, "text/markdown");
  const read = await client.readResource({ uri: "lvg://skill/SKILL.md" });
  assert.equal(read.contents.length, 1);
  assert.equal(read.contents[0].uri, "lvg://skill/SKILL.md");
  assert.equal(read.contents[0].mimeType, "text/markdown");
  assert.ok(Buffer.from(read.contents[0].text, "utf8").equals(skill),
    "the resource's text is not SKILL.md");
  await assert.rejects(client.readResource({ uri: "lvg://skill/NONE.md" }), protocolError(-32002));
});

await step("account and models", async () => {
  const me = ok(await call("account", {}));
  assert.equal(me.mode, "demo");
  creditsBefore = me.credits;
  const models = ok(await call("models", {}));
  model = models.models.find((m) => m.kind === "image" && m.resolutions.includes("2k")).id;
});

await step("upload inside the root, with byte progress", async () => {
  const source = join(work, "reference.png");
  const bytes = readFileSync(source);
  const progress = [];
  const doc = ok(await call("upload", { path: serverPath(source) }, {
    onprogress: (p) => progress.push(p),
  }));
  assert.equal(doc.media_type, "image/png");
  assert.equal(doc.size, bytes.length);
  assert.equal(doc.sha256, createHash("sha256").update(bytes).digest("hex"));
  assertByteProgress(progress, bytes.length, "the upload", true);
  asset = doc.id;
});

await step("upload of a relative path: from the first root, not the working directory", async () => {
  const bytes = readFileSync(join(work, "reference.png"));
  const doc = ok(await call("upload", { path: "reference.png" }));
  assert.equal(doc.size, bytes.length);
  assert.equal(doc.sha256, createHash("sha256").update(bytes).digest("hex"));
  assert.deepEqual(readdirSync(hostCwd), []);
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
  artifactMediaType = doc.task.artifacts[0].media_type;
});

// The blocks of a download's result: the receipt, a link to the new file, the image itself.
function assertDownloadContent(result, output) {
  const receipt = ok(result);
  assert.ok(serverPaths.isAbsolute(receipt.path), receipt.path);
  assert.equal(receipt.path, serverPath(output));
  const bytes = readFileSync(output);
  assert.equal(bytes.length, receipt.size);
  assert.equal(createHash("sha256").update(bytes).digest("hex"), receipt.sha256);
  const mimeType = sniff(bytes);
  assert.equal(mimeType, "image/png", "the demo gateway's images are PNGs");
  // The demo gateway's images: 256×256 or 512×512.
  const [width, height] = [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
  assert.ok(width === height && [256, 512].includes(width), `${width}×${height}`);
  assert.deepEqual(result.content.map((c) => c.type), ["text", "resource_link", "image"]);
  const link = result.content[1];
  assert.ok(link.uri.startsWith("file:///"), link.uri);
  assert.equal(linkPath(link.uri), serverPath(output));
  assert.equal(link.name, basename(output));
  assert.equal(link.mimeType, mimeType);
  assert.equal(link.size, bytes.length);
  assert.ok(bytes.length <= kInlineImageLimit);
  const image = result.content[2];
  assert.equal(image.mimeType, mimeType);
  assert.ok(Buffer.from(image.data, "base64").equals(bytes), "the image is not the file's bytes");
  return receipt;
}

await step("download: verified, published, never overwritten; its link, image and progress", async () => {
  const output = join(work, "artifact.png");
  const progress = [];
  const result = await call("download", { file: artifact, output: serverPath(output) }, {
    onprogress: (p) => progress.push(p),
  });
  const receipt = assertDownloadContent(result, output);
  assert.equal(artifactMediaType, "image/png");
  assertByteProgress(progress, receipt.size, "the download", true);
  const again = toolError(await call("download", { file: artifact, output: serverPath(output) }));
  assert.equal(again, `lvg: 目标文件 ${serverPath(output)} 已存在，拒绝覆盖`);
});

await step("download to a relative path: into the first root", async () => {
  const result = await call("download", { file: artifact, output: "out.png" });
  assertDownloadContent(result, join(work, "out.png"));
  assert.deepEqual(readdirSync(hostCwd), []);
  assert.deepEqual(readdirSync(secondRoot), []);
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
  const refused = async (tool, args) => assert.match(toolError(await call(tool, args)), refusal);
  await refused("download", { file: artifact, output: serverPath(join(outside, "a.png")) });
  await refused("download", { file: artifact, output: serverPath(join(work, "..", "b.png")) });
  symlinkSync(outside, join(work, "escape"));
  await refused("download", { file: artifact, output: serverPath(join(work, "escape", "c.png")) });
  await refused("upload", { path: serverPath("/etc/hostname") });
  assert.deepEqual(readdirSync(outside), []);
  assert.ok(!existsSync(join(dirname(work), "b.png")));
});

await step("argument checks with the command line's messages", async () => {
  assert.equal(toolError(await call("ledger", { limit: -1 })), "lvg 参数错误: --limit 与 --offset 必须是非负整数");
  assert.equal(toolError(await call("submit", { quote, idempotency_key: "short" })),
    "lvg 参数错误: 幂等标识长度必须为 8..128 个字符（当前 5 个）");
  assert.equal(toolError(await call("status", { task: " " })), "lvg 参数错误: 用法：lvg status <任务ID>");
  assert.match(toolError(await call("quote", { model })), /缺少必填参数 prompt/);
  await assert.rejects(call("no_such_tool", {}), protocolError(-32602));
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
  const cancelled = ok(await call("cancel", { task: t.id }));
  assert.equal(cancelled.id, t.id);
  assert.equal(cancelled.state, "cancelled");
});

await step("the SDK validated every tool's result against its output schema", async () => {
  assert.deepEqual([...validated].sort(), kTools);
});

await step("the SDK refuses a result that breaks its output schema", async () => {
  // The check above counts for something only if the validation bites: a task whose state is
  // a number is refused by the client, not handed to the host.
  tap.alter = (doc) => {
    doc.state = 42;
  };
  await assert.rejects(call("status", { task }), (e) => {
    assert.match(String(e?.message), /output schema/);
    return true;
  });
  assert.equal(tap.alter, null, "no result went through the host's seam");
});

await client.close();

await step("a refused key is a tool error with the command line's text", async () => {
  const bad = await connect(env("LVG_BAD_CONFIG"), null);
  const text = toolError(await sdk.callTool(bad.client, { name: "account", arguments: {} }));
  assert.match(text, /^lvg: /);
  assert.doesNotMatch(text, /\{/);
  await bad.client.close();
});

// A session at an older protocol version, written by hand over the SDK's transport: what goes
// over the pipe, member by member. No roots capability: the working directory `cwd` is allowed.
async function rawSession(version, cwd) {
  const transport = new sdk.StdioClientTransport({
    ...serverProcess(env("LVG_CONFIG")),
    cwd,
    stderr: "pipe",
  });
  transport.stderr?.on("data", (d) => (allStderr += d));
  const pending = new Map();
  const notifications = [];
  let nextId = 1;
  transport.onmessage = (m) => {
    if (m.id !== undefined && pending.has(m.id)) {
      pending.get(m.id)(m);
      pending.delete(m.id);
    } else if (m.method) {
      notifications.push(m);
    }
  };
  await transport.start();
  const request = (method, params) => new Promise((resolve, reject) => {
    const id = nextId++;
    const timer = setTimeout(() => reject(new Error(`no answer to ${method}`)), 30000);
    pending.set(id, (m) => {
      clearTimeout(timer);
      resolve(m);
    });
    transport.send({ jsonrpc: "2.0", id, method, params }).catch(reject);
  });
  const init = await request("initialize", {
    protocolVersion: version,
    capabilities: {},
    clientInfo: { name: "lvg-host-test", version: "1.0.0" },
  });
  await transport.send({ jsonrpc: "2.0", method: "notifications/initialized" });
  return { init, request, notifications, close: () => transport.close() };
}

for (const version of ["2025-03-26", "2024-11-05"]) {
  await step(`a ${version} session over the pipe: the version's tools, results and errors`, async () => {
    const cwd = join(dirname(work), `raw-${version}`);
    mkdirSync(cwd);
    const s = await rawSession(version, cwd);
    try {
      assert.equal(s.init.result?.protocolVersion, version, JSON.stringify(s.init));
      const list = await s.request("tools/list", {});
      assert.deepEqual(list.result.tools.map((t) => t.name).sort(), kTools);
      for (const t of list.result.tools) {
        // Titles and output schemas came with 2025-06-18, annotations with 2025-03-26.
        assert.ok(!("title" in t), `${t.name} has a title`);
        assert.ok(!("outputSchema" in t), `${t.name} has an output schema`);
        if (version === "2024-11-05") {
          assert.ok(!("annotations" in t), `${t.name} has annotations`);
        } else {
          assert.equal(t.annotations.destructiveHint, kDestructive.includes(t.name), t.name);
          assert.equal(typeof t.annotations.readOnlyHint, "boolean", t.name);
        }
        assert.equal(t.inputSchema.type, "object", t.name);
      }
      const account = await s.request("tools/call", { name: "account", arguments: {} });
      assert.ok(!("structuredContent" in account.result), JSON.stringify(account.result));
      assert.ok(!account.result.isError);
      assert.equal(JSON.parse(account.result.content[0].text).mode, "demo");
      // Before 2025-11-25 an input error is a protocol error, not a tool result.
      for (const args of [{ model }, { model, prompt: "x", extra: 1 }, { model, prompt: 7 }]) {
        const refused = await s.request("tools/call", { name: "quote", arguments: args });
        assert.equal(refused.error?.code, -32602, JSON.stringify(refused));
        assert.ok(!("result" in refused));
      }
      // A download: the image, no link (resource links came with 2025-06-18); byte progress,
      // whose messages came with 2025-03-26.
      const output = join(cwd, "old.png");
      const download = await s.request("tools/call", {
        name: "download", arguments: { file: artifact, output: "old.png" }, _meta: { progressToken: "dl" },
      });
      assert.ok(!download.result.isError, JSON.stringify(download.result.content));
      assert.ok(!("structuredContent" in download.result));
      assert.deepEqual(download.result.content.map((c) => c.type), ["text", "image"]);
      const bytes = readFileSync(output);
      assert.equal(JSON.parse(download.result.content[0].text).path, serverPath(output));
      assert.ok(Buffer.from(download.result.content[1].data, "base64").equals(bytes));
      const progress = s.notifications.filter((n) => n.method === "notifications/progress")
        .map((n) => n.params);
      assert.ok(progress.every((p) => p.progressToken === "dl"));
      assertByteProgress(progress, bytes.length, "the download");
      for (const p of progress) {
        assert.equal("message" in p, version !== "2024-11-05", JSON.stringify(p));
      }
    } finally {
      await s.close();
    }
  });
}

await step("the SDK's client in a 2025-03-26 session", async () => {
  const cwd = join(dirname(work), "sdk-2025-03-26");
  mkdirSync(cwd);
  const old = await connect(env("LVG_CONFIG"), [cwd], { version: "2025-03-26", cwd: hostCwd });
  try {
    // What the client itself asked for (the 1.x line through the host's seam).
    assert.equal(old.tap.sent.find((m) => m.method === "initialize").params.protocolVersion,
      "2025-03-26");
    assert.equal(old.tap.answer("initialize").result.protocolVersion, "2025-03-26");
    const { tools } = await old.client.listTools();
    for (const t of tools) {
      assert.equal(t.outputSchema, undefined, t.name);
      assert.equal(t.annotations.destructiveHint, kDestructive.includes(t.name), t.name);
    }
    const account = await sdk.callTool(old.client, { name: "account", arguments: {} });
    assert.ok(!account.isError);
    assert.equal(account.structuredContent, undefined);
    assert.ok(!("structuredContent" in old.tap.answer("tools/call").result));
    assert.equal(JSON.parse(account.content[0].text).mode, "demo");
    await assert.rejects(
      sdk.callTool(old.client, { name: "quote", arguments: { model } }), protocolError(-32602));
    const result = await sdk.callTool(old.client, {
      name: "download", arguments: { file: artifact, output: "sdk-old.png" },
    });
    assert.ok(!result.isError, JSON.stringify(result.content));
    assert.deepEqual(result.content.map((c) => c.type), ["text", "image"]);
    assert.ok(Buffer.from(result.content[1].data, "base64")
      .equals(readFileSync(join(cwd, "sdk-old.png"))));
  } finally {
    await old.client.close();
  }
});

await step("no key in standard error", async () => {
  const key = JSON.parse(readFileSync(env("LVG_CONFIG"), "utf8")).key;
  assert.ok(!allStderr.includes(key));
});

if (failures > 0) {
  console.log(`${failures} step(s) failed`);
  process.exit(1);
}
console.log("every step passed");
