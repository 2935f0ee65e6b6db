// Writes the 1 MB mixed Chinese/English benchmark text (deterministic) to stdout.
"use strict";
const words = [
  "the", "model", "answer", "gateway", "route", "token", "channel", "fallback", "stream",
  "quickly", "because", "however", "It's", "they've", "we'll", "Hello", "天气", "我们", "今天",
  "出去", "走走", "很高兴", "见到你", "有什么", "帮你", "的吗", "模型", "回答", "工具", "调用",
  "并行", "分组", "2024", "3.14", "12345", "，", "。", "！", ", ", ". ", "\n", "(x)", "{a:1}",
  "—", "😀", "naïve", "café", "东西",
];
let state = 0x2545F4914F6CDD1Dn;
const mask = (1n << 64n) - 1n;
const parts = [];
let size = 0;
while (size < 1 << 20) {
  state = (state * 6364136223846793005n + 1442695040888963407n) & mask;
  const w = words[Number((state >> 33n) % BigInt(words.length))];
  parts.push(w);
  size += Buffer.byteLength(w);
  if (((state >> 20n) & 3n) !== 0n) {
    parts.push(" ");
    size += 1;
  }
}
process.stdout.write(parts.join(""));
