/*
 * Takes dot products of float32 vectors in float64 and turns them into cosine similarities. Dot
 * and SumSquares feed CosineFromSums, which CosineSimilarity calls after checking the lengths.
 * DotWidened expects its first operand in float64 already and goes through a function pointer
 * chosen on the first call from the processor's features. The pointer kernels check no bounds, so
 * both arrays must hold n elements.
 */
#include "src/memory/vectorstore/similarity.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mavrel::vectorstore {
namespace {

typedef float V4F __attribute__((vector_size(16)));
typedef double V4D __attribute__((vector_size(32)));

}  // namespace

// Four independent accumulators keep the widening multiply-adds in flight; the order of the
// additions differs from a plain loop only in the last bits.
__attribute__((target_clones("avx2", "default"))) double Dot(const float* a, const float* b,
                                                              size_t n) {
  // Written out rather than in helpers: 32-byte vectors may not cross a function boundary
  // in the baseline ABI.
  V4D acc[4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  size_t i = 0;
  // The three loops share i. For n = 23 this one takes elements 0 to 15, the next 16 to 19 and the
  // scalar tail 20 to 22.
  for (; i + 16 <= n; i += 16) {
    for (int j = 0; j < 4; ++j) {
      V4F fa, fb;
      // memcpy loads from any float address; dereferencing a cast V4F pointer would assume 16-byte
      // alignment.
      std::memcpy(&fa, a + i + 4 * j, sizeof(fa));
      std::memcpy(&fb, b + i + 4 * j, sizeof(fb));
      // A product of two floats needs at most 48 significant bits and so is exact in float64;
      // rounding comes from the additions.
      acc[j] += __builtin_convertvector(fa, V4D) * __builtin_convertvector(fb, V4D);
    }
  }
  for (; i + 4 <= n; i += 4) {
    V4F fa, fb;
    std::memcpy(&fa, a + i, sizeof(fa));
    std::memcpy(&fb, b + i, sizeof(fb));
    acc[0] += __builtin_convertvector(fa, V4D) * __builtin_convertvector(fb, V4D);
  }
  V4D total = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  double sum = (total[0] + total[1]) + (total[2] + total[3]);
  for (; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

namespace {

using DotWidenedFn = double (*)(const double*, const float*, size_t);

double DotWidenedPortable(const double* q, const float* b, size_t n) {
  V4D acc[4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int j = 0; j < 4; ++j) {
      V4F fb;
      V4D dq;
      std::memcpy(&fb, b + i + 4 * j, sizeof(fb));
      std::memcpy(&dq, q + i + 4 * j, sizeof(dq));
      acc[j] += dq * __builtin_convertvector(fb, V4D);
    }
  }
  V4D total = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  double sum = (total[0] + total[1]) + (total[2] + total[3]);
  for (; i < n; ++i) sum += q[i] * static_cast<double>(b[i]);
  return sum;
}

#if defined(__x86_64__)
// Eight independent fused multiply-adds in flight per step: a row of 1536 elements is then
// bound by the memory it streams, not by the arithmetic.
__attribute__((target("avx2,fma"))) double DotWidenedFma(const double* q, const float* b,
                                                          size_t n) {
  __m256d acc[8];
  for (__m256d& a : acc) a = _mm256_setzero_pd();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 8; ++j) {
      acc[j] = _mm256_fmadd_pd(_mm256_loadu_pd(q + i + 4 * j),
                               _mm256_cvtps_pd(_mm_loadu_ps(b + i + 4 * j)), acc[j]);
    }
  }
  // Runs at most seven times, all into acc[0], and must finish before the accumulators are joined
  // below.
  for (; i + 4 <= n; i += 4) {
    acc[0] = _mm256_fmadd_pd(_mm256_loadu_pd(q + i), _mm256_cvtps_pd(_mm_loadu_ps(b + i)), acc[0]);
  }
  const __m256d t = _mm256_add_pd(
      _mm256_add_pd(_mm256_add_pd(acc[0], acc[1]), _mm256_add_pd(acc[2], acc[3])),
      _mm256_add_pd(_mm256_add_pd(acc[4], acc[5]), _mm256_add_pd(acc[6], acc[7])));
  // _mm256_store_pd needs a 32-byte aligned address.
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, t);
  double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; i < n; ++i) sum += q[i] * static_cast<double>(b[i]);
  return sum;
}
#endif

// Tests both features because DotWidenedFma is compiled for both and would hit an illegal
// instruction without them.
DotWidenedFn PickDotWidened() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return DotWidenedFma;
#endif
  return DotWidenedPortable;
}

}  // namespace

double DotWidened(const double* q, const float* b, size_t n) {
  // Initialised once, even when the first calls come from several threads.
  static const DotWidenedFn fn = PickDotWidened();
  return fn(q, b, n);
}

double SumSquares(const float* a, size_t n) { return Dot(a, a, n); }

double CosineFromSums(double dot, double sum_squares_a, double sum_squares_b) {
  if (sum_squares_a == 0 || sum_squares_b == 0) return 0;
  double sim = dot / (std::sqrt(sum_squares_a) * std::sqrt(sum_squares_b));
  // Rounding can push the quotient of parallel vectors just past 1. A NaN fails both comparisons
  // and is returned as it is.
  if (sim > 1) return 1;
  if (sim < -1) return -1;
  return sim;
}

double CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  return CosineFromSums(Dot(a.data(), b.data(), a.size()), SumSquares(a.data(), a.size()),
                        SumSquares(b.data(), b.size()));
}

}  // namespace mavrel::vectorstore
