// A fake application for runtime "node": speaks the application bus over its standard streams
// (4-byte big-endian length, then one JSON envelope), says hello, registers the tool "echo"
// before it answers lifecycle.load, and answers "echo" with its arguments and the node version.
"use strict";
const crypto = require("crypto");

let buffer = Buffer.alloc(0);
const pending = new Map();

function send(env) {
  env.jsonrpc = "2.0";
  env.flags = env.flags || {};
  env.meta = env.meta || {};
  const body = Buffer.from(JSON.stringify(env), "utf8");
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length, 0);
  process.stdout.write(Buffer.concat([head, body]));
}

function call(method, params) {
  const id = crypto.randomUUID();
  send({ id, kind: "REQUEST", method, params });
  return new Promise((resolve) => pending.set(id, resolve));
}

function answer(req, result) {
  send({ id: req.id, kind: "RESPONSE", method: req.method, result });
}

async function handle(req) {
  const params = req.params || {};
  if (req.method === "lifecycle.load") {
    await call("tool.register", {
      tools: [{ name: "echo", description: "Echoes its arguments.",
                parameters: [{ name: "text", type: "string", description: "Any text" }] }],
    });
    return answer(req, { ok: true });
  }
  if (req.method === "lifecycle.unload") return answer(req, { ok: true });
  if (req.method === "tool.execute") {
    return answer(req, { success: true, output: "echo " + ((params.args || {}).text || ""),
                         data: { runtime: "node", version: process.version } });
  }
  send({ id: req.id, kind: "ERROR", method: req.method,
         error: { code: "SUBJECT_NOT_FOUND", message: "unknown subject: " + req.method,
                  retryable: false } });
}

process.stdin.on("data", (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  while (buffer.length >= 4) {
    const n = buffer.readUInt32BE(0);
    if (buffer.length < 4 + n) break;
    const env = JSON.parse(buffer.subarray(4, 4 + n).toString("utf8"));
    buffer = buffer.subarray(4 + n);
    if ((env.kind === "RESPONSE" || env.kind === "ERROR") && pending.has(env.id)) {
      pending.get(env.id)(env);
      pending.delete(env.id);
    } else if (env.kind === "REQUEST") {
      handle(env);
    }
  }
});
process.stdin.on("end", () => process.exit(0));

call("system.hello", { plugin_id: process.env.MAVREL_APPLICATION_ID || "", name: "fake-node",
                       version: "0.1.0", protocol_version: 1, transport: "stdio",
                       caps_want: ["tool.register"] });
