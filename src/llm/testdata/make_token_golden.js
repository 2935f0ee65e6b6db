// Writes token_golden.json: the fixture corpus with the token ids that the reference tokenizer
// (npm "tiktoken", encode_ordinary: special-token texts count as ordinary text) gives for the
// o200k_base and cl100k_base encodings.
// Usage: npm install tiktoken@1.0.22 in some dir, then
//   NODE_PATH=<dir>/node_modules node make_token_golden.js > token_golden.json
"use strict";
const { get_encoding } = require("tiktoken");

const corpus = [
  "",
  "Hello, world!",
  "The quick brown fox jumps over the lazy dog. It's 5 o'clock; we'll see what they've done.",
  "I'M SHOUTING and You're Whispering, DON'T you think?",
  "南通今天的天气怎么样？我想出去走走，顺便买点东西。",
  "你好 Nira！很高兴见到你，有什么我能帮你的吗？",
  "混合 text 与中文 mixed together, 数字 12345 和 3.14159。",
  "func main() {\n\tfmt.Println(\"hi\")\n\tfor i := 0; i < 10; i++ {\n\t\tx += i\n\t}\n}\n",
  "def f(x):\n    return {'a': [1, 2, 3], \"b\": None}  # comment\n\n\nclass K: pass\n",
  "Emoji: 😀😃😄 👩‍👩‍👧‍👦 🇨🇳 ✨🔥 and ❤️",
  "        leading spaces and trailing spaces          ",
  "tabs\t\t\tand\n\n\n\nnewlines\r\n\r\nCRLF   \n   \n",
  "<|endoftext|> is text here, and so is <|endofprompt|> and <|fim_prefix|>.",
  "1234567890 0.5 1e10 -42 3,000,000 ９９ ²³",
  "Ünïcödé naïve café résumé Straße ΑΒΓ αβγ Привет мир مرحبا שלום नमस्ते こんにちは 안녕하세요",
  "https://example.com/path?query=1&b=2#frag user@example.com",
  "{\"name\":\"send_message\",\"arguments\":{\"text\":\"你好\"}}",
  "a".repeat(300),
  "天气很好我们出去走走".repeat(30),
  "Pneumonoultramicroscopicsilicovolcanoconiosis".repeat(5),
  " ".repeat(100) + "x" + "\n".repeat(50),
  "ﾊﾝｶｸ ｶﾀｶﾅ and combining e\u0301 marks \u200b zero\u200dwidth",
  "!!!???...---___***&&&%%%$$$###@@@",
];

const out = { encodings: {}, texts: corpus };
for (const name of ["o200k_base", "cl100k_base"]) {
  const enc = get_encoding(name);
  out.encodings[name] = corpus.map((t) => Array.from(enc.encode_ordinary(t)));
  enc.free();
}
process.stdout.write(JSON.stringify(out, null, 1) + "\n");
