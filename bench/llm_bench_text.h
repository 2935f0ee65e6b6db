// Deterministic benchmark texts shared by the LLM gateway's benchmark programs.
#ifndef MAVREL_BENCH_LLM_BENCH_TEXT_H_
#define MAVREL_BENCH_LLM_BENCH_TEXT_H_

#include <cstdint>
#include <string>

namespace mavrel::bench {

// About `bytes` bytes of mixed Chinese and English prose with numbers and punctuation.
inline std::string MixedText(size_t bytes) {
  static const char* kWords[] = {
      "the",    "model",  "answer",  "gateway", "route",  "token",   "channel", "fallback",
      "stream", "quickly", "because", "however", "It's",   "they've", "we'll",   "Hello",
      "天气",   "我们",   "今天",    "出去",    "走走",   "很高兴",  "见到你",  "有什么",
      "帮你",   "的吗",   "模型",    "回答",    "工具",   "调用",    "并行",    "分组",
      "2024",   "3.14",   "12345",   "，",      "。",     "！",      ", ",      ". ",
      "\n",     "(x)",    "{a:1}",   "—",       "😀",     "naïve",   "café",    "东西"};
  constexpr size_t kCount = sizeof(kWords) / sizeof(kWords[0]);
  std::string out;
  out.reserve(bytes + 64);
  uint64_t state = 0x2545F4914F6CDD1DULL;
  while (out.size() < bytes) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const char* w = kWords[(state >> 33) % kCount];
    out += w;
    if (((state >> 20) & 3) != 0) out += ' ';
  }
  return out;
}

}  // namespace mavrel::bench

#endif  // MAVREL_BENCH_LLM_BENCH_TEXT_H_
