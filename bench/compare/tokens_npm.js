// Counts the o200k_base tokens of a file with the npm "tiktoken" package (best of 5 runs after
// a warm-up) and prints "count <tokens> tokens_per_sec <rate>".
"use strict";
const fs = require("fs");
const { get_encoding } = require("tiktoken");
const text = fs.readFileSync(process.argv[2], "utf8");
const enc = get_encoding("o200k_base");
let tokens = enc.encode_ordinary(text).length;
let best = Infinity;
for (let i = 0; i < 5; i++) {
  const start = process.hrtime.bigint();
  tokens = enc.encode_ordinary(text).length;
  const s = Number(process.hrtime.bigint() - start) / 1e9;
  if (s < best) best = s;
}
enc.free();
console.log(`count ${tokens} tokens_per_sec ${Math.round(tokens / best)}`);
