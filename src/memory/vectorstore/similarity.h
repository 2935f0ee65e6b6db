// Cosine similarity of float32 vectors with sums taken in float64, and the kernels the
// in-process store's scan is built from. Pure functions; thread-safe.
#ifndef MAVREL_MEMORY_VECTORSTORE_SIMILARITY_H_
#define MAVREL_MEMORY_VECTORSTORE_SIMILARITY_H_

#include <cstddef>
#include <vector>

namespace mavrel::vectorstore {

// Sum of a[i]*b[i] over n elements, each widened to float64 before the product.
double Dot(const float* a, const float* b, size_t n);
// Sum of q[i]*b[i] with the first vector already widened to float64: the scan widens the query
// once per search instead of once per row. Uses fused multiply-adds where the processor has
// them; the sum agrees with Dot's to the last few bits.
double DotWidened(const double* q, const float* b, size_t n);
// Sum of a[i]*a[i], widened the same way.
double SumSquares(const float* a, size_t n);

// The cosine of two vectors from their dot product and sums of squares: 0 when either sum is
// exactly 0, otherwise dot / (sqrt(sa) * sqrt(sb)) clamped to -1..1.
double CosineFromSums(double dot, double sum_squares_a, double sum_squares_b);

// Cosine similarity: 0 for vectors of different or zero length.
double CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace mavrel::vectorstore

#endif  // MAVREL_MEMORY_VECTORSTORE_SIMILARITY_H_
