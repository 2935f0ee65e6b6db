// Converts the compressed rank tables shipped in the npm package "tiktoken" (MIT) into the
// plain ".tiktoken" text form: one "<base64 token> <rank>" line per token, in rank order.
// Usage: node derive_ranks.js <path to tiktoken/encoders> <out dir>
"use strict";
const fs = require("fs");
const path = require("path");

const [encDir, outDir] = process.argv.slice(2);
if (!encDir || !outDir) {
  console.error("usage: node derive_ranks.js <tiktoken/encoders dir> <out dir>");
  process.exit(2);
}
for (const name of ["cl100k_base", "o200k_base"]) {
  const data = JSON.parse(fs.readFileSync(path.join(encDir, name + ".json"), "utf8"));
  const pairs = [];
  for (const line of data.bpe_ranks.split("\n")) {
    if (!line) continue;
    const [, offsetText, ...tokens] = line.split(" ");
    const offset = Number.parseInt(offsetText, 10);
    tokens.forEach((tok, i) => pairs.push([tok, offset + i]));
  }
  pairs.sort((a, b) => a[1] - b[1]);
  const text = pairs.map(([tok, rank]) => `${tok} ${rank}\n`).join("");
  fs.writeFileSync(path.join(outDir, name + ".tiktoken"), text);
}
