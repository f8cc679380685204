// triangle_product: checks, then the form of the kernel path in use.
#include "triangle_product.h"

#include <cstdint>

#include "kernel_path.h"
#include "triangle_kernels.h"

using mpicg_kernels::prodTriangleVecPlain;
#if MPICG_X86_KERNELS
using mpicg_kernels::prodTriangleVecAvx2;
#endif

// Compares half-open address ranges, with counts in elements. Integers are used because ordering
// pointers into unrelated arrays has no specified result. Ranges that only touch do not overlap:
// four floats at address 100 end at 116, so an array starting at 116 is apart. An empty range
// overlaps nothing.
template <class T>
static bool overlaps(const T *a, int64_t count_a, const T *b, int64_t count_b) {
  if (count_a <= 0 || count_b <= 0) return false;
  const auto start_a = reinterpret_cast<std::uintptr_t>(a);
  const auto start_b = reinterpret_cast<std::uintptr_t>(b);
  return start_a < start_b + std::uintptr_t(count_b) * sizeof(T) &&
         start_b < start_a + std::uintptr_t(count_a) * sizeof(T);
}

template <class T>
static void checkedProduct(VectorOf<T> *vector_res, const TriangleBlockOf<T> *block,
                           const VectorOf<T> *vector) {
  const int32_t n = block->n;
  const int32_t f = block->first;
  if (vector->t != 0) failWith(STATUS_TRANSPOSED);
  if (vector->size != n) failWith(STATUS_DIMENSION);
  // Widened to 64 bits because f has not been checked yet: with a negative f, n - f could overflow
  // 32 bits.
  if (int64_t(vector_res->size) < int64_t(n) - f) failWith(STATUS_DESTINATION);
  if (f < 0 || block->rows < 0 || int64_t(f) + block->rows > n) failWith(STATUS_DIMENSION);
  const int64_t written = int64_t(n) - f;
  // The kernel zeroes its output before it reads x or the matrix values, so a shared element would
  // lose its input. Only the n - f elements written count; a longer vector_res may reach further.
  if (overlaps(vector_res->c, written, vector->c, vector->size) ||
      overlaps(vector_res->c, written, block->values.get(), block->count))
    failWith(STATUS_DESTINATION);
#if MPICG_X86_KERNELS
  if (fastKernelPath()) return prodTriangleVecAvx2<T>(vector_res->c, block, vector->c);
#endif
  prodTriangleVecPlain<T>(vector_res->c, block, vector->c);
}

void prod_triangle_vec_p(Vector *vector_res, const TriangleBlock *block, const Vector *vector) {
  checkedProduct<float>(vector_res, block, vector);
}

void prod_triangle_vec_p(VectorD *vector_res, const TriangleBlockD *block, const VectorD *vector) {
  checkedProduct<double>(vector_res, block, vector);
}

void prod_triangle_vec_p_ref(Vector *vector_res, const TriangleBlock *block, const Vector *vector) {
  prodTriangleVecPlain<float>(vector_res->c, block, vector->c);
}

void prod_triangle_vec_p_ref(VectorD *vector_res, const TriangleBlockD *block,
                             const VectorD *vector) {
  prodTriangleVecPlain<double>(vector_res->c, block, vector->c);
}

// Checks sizes and the block's range only. The caller must keep each out[c] apart from the inputs
// and from the other outputs, as triangleBlockProductColumns does with separate buffers and a
// stride of n - f. A count of zero passes the checks.
void prod_triangle_columns_p(float *const *out, int32_t outSize, const TriangleBlock *block,
                             const float *const *x, int32_t xSize, int32_t count) {
  const int32_t n = block->n;
  const int32_t f = block->first;
  if (count < 0 || xSize != n) failWith(STATUS_DIMENSION);
  if (int64_t(outSize) < int64_t(n) - f) failWith(STATUS_DESTINATION);
  if (f < 0 || block->rows < 0 || int64_t(f) + block->rows > n) failWith(STATUS_DIMENSION);
#if MPICG_X86_KERNELS
  if (fastKernelPath()) return mpicg_kernels::prodTriangleColumnsAvx2(out, block, x, count);
#endif
  mpicg_kernels::prodTriangleColumnsPlain(out, block, x, count);
}

void prod_triangle_columns_p_ref(float *const *out, const TriangleBlock *block,
                                 const float *const *x, int32_t count) {
  mpicg_kernels::prodTriangleColumnsPlain(out, block, x, count);
}
