// Writes token_large.json: a 24 KB text of mixed shapes (English and Chinese words, code,
// numbers, runs of white space and punctuation, contractions in either case, accents, marks,
// other scripts, emoji), made by a fixed generator, with the token ids that the reference
// tokenizer (npm "tiktoken", encode_ordinary) gives for o200k_base and cl100k_base.
// Usage: npm install tiktoken@1.0.22 in some dir, then
//   NODE_PATH=<dir>/node_modules node make_token_large.js > token_large.json
"use strict";
const { get_encoding } = require("tiktoken");

const words = [
  "the", "Model", "ANSWER", "gateway", "RoutE", "tokenizer", "HelloWorld", "iPhone", "JSONParser",
  "It's", "THEY'VE", "we'll", "I'M", "don't", "O'Neil", "rock'n'roll", "'s", "'LL",
  "天气", "我们", "今天出去走走", "很高兴见到你", "模型回答", "工具调用", "并行分组", "东西",
  "，", "。", "！", "？", "、", "「引用」", "（括号）", "：",
  "2024", "3.14159", "1234567", "-42", "1e10", "0x1F", "９９", "²³", "٣٤٥", "½",
  "naïve", "café", "Straße", "ÀÉÎ", "e\u0301", "a\u0308b", "Привет", "мир", "ΑΒΓαβγ", "مرحبا",
  "שלום", "नमस्ते", "こんにちは", "カタカナ", "안녕하세요", "ｶﾀｶﾅ", "😀", "👩‍👩‍👧‍👦", "🇨🇳", "✨🔥",
  "(x)", "{a:1}", "[1, 2]", "<tag>", "a/b/c", "C++", "->", "=>", "...", "!!!", "??", "—", "--",
  "$HOME", "#define", "@user", "100%", "&amp;", "\\n", "\"q\"", "`code`", "~/", "_id",
  "https://example.com/p?q=1&r=2", "user@example.com", "<|endoftext|>",
];
const seps = [" ", " ", " ", "", "  ", "\n", "\n\n", "\r\n", "\t", " \n ", "   \n", "\u00a0",
              "\u3000", "\u2028", "\v", "\f", " \t "];
let state = 0x9E3779B97F4A7C15n;
const mask = (1n << 64n) - 1n;
const next = (n) => {
  state = (state * 6364136223846793005n + 1442695040888963407n) & mask;
  return Number((state >> 33n) % BigInt(n));
};
let text = "";
while (Buffer.byteLength(text) < 24 * 1024) {
  text += words[next(words.length)];
  text += seps[next(seps.length)];
}
const out = { text, encodings: {} };
for (const name of ["o200k_base", "cl100k_base"]) {
  const enc = get_encoding(name);
  out.encodings[name] = Array.from(enc.encode_ordinary(text));
  enc.free();
}
process.stdout.write(JSON.stringify(out) + "\n");
