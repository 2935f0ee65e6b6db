// Counts the o200k_base tokens of a file with the npm "tiktoken" package.
//   node tokens_npm.js FILE           best of 5 runs after a warm-up:
//                                     "count <tokens> tokens_per_sec <rate>"
//   node tokens_npm.js --serve FILE   a worker of bench/paired.py: "ready <tokens>", then for
//                                     each input line one round (counts for at least 0.3 s)
//                                     and its rate in tokens per CPU second
"use strict";
const fs = require("fs");
const readline = require("readline");
const { get_encoding } = require("tiktoken");
const serve = process.argv[2] === "--serve";
const text = fs.readFileSync(process.argv[serve ? 3 : 2], "utf8");
const enc = get_encoding("o200k_base");
let tokens = enc.encode_ordinary(text).length;
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;
if (serve) {
  console.log(`ready ${tokens}`);
  const rl = readline.createInterface({ input: process.stdin });
  // A round's rate is by the process's CPU time: on a machine whose cores are all taken, the
  // wall time would also count the time other work held this process's core.
  rl.on("line", () => {
    const start = process.hrtime.bigint();
    const cpu = process.cpuUsage();
    let runs = 0;
    do {
      tokens = enc.encode_ordinary(text).length;
      ++runs;
    } while (seconds(start) < 0.3);
    const used = process.cpuUsage(cpu);
    console.log(Math.round((tokens * runs) / ((used.user + used.system) / 1e6)));
  });
  rl.on("close", () => enc.free());
} else {
  let best = Infinity;
  for (let i = 0; i < 5; i++) {
    const start = process.hrtime.bigint();
    tokens = enc.encode_ordinary(text).length;
    const s = seconds(start);
    if (s < best) best = s;
  }
  enc.free();
  console.log(`count ${tokens} tokens_per_sec ${Math.round(tokens / best)}`);
}
