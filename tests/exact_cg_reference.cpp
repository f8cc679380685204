// The sequential reference of mpicg-solve --dot exact: the conjugate
// gradient of the drawn system of size n and seed s in one process, drawn
// whole as mpicg draws it, with the plain kernels, and every dot product
// summed exactly by GMP and rounded once. Nothing of the driver, of the
// partition or of the library's exact accumulator takes part.
//
// usage: exact_cg_reference N SEED TOLERANCE RTOL MAX_ITERATIONS SOLUTION.npy
// (RTOL negative: none). The settings and the stopping rules are
// mpicg-solve's: stop once |r|^2 < TOLERANCE (as a float) or
// |r|^2 <= (RTOL |b|)^2, or where p.Ap is not positive (a breakdown, unless
// the residual already meets the tolerance). Writes x as a float32 .npy and
// prints "iterations K" and "reason R" (tolerance, iteration_cap, breakdown).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gmp_oracle.h"
#include "mathObject.h"
#include "npy_file.h"
#include "reference.h"

// The exactly rounded dot product; with non-finite terms, what IEEE
// additions in any order give: a NaN for a NaN term or infinities of both
// signs, else the infinity.
static float dot(const Vector *a, const Vector *b) {
  bool nan = false, pos_inf = false, neg_inf = false;
  for (int32_t i = 0; i < a->size; ++i) {
    const double term = static_cast<double>(a->c[i]) * static_cast<double>(b->c[i]);
    nan = nan || std::isnan(term);
    pos_inf = pos_inf || term == INFINITY;
    neg_inf = neg_inf || term == -INFINITY;
  }
  if (nan || (pos_inf && neg_inf)) return NAN;
  if (pos_inf || neg_inf) return pos_inf ? INFINITY : -INFINITY;
  return gmpDot(a->c, b->c, static_cast<size_t>(a->size));
}

int main(int argc, char **argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: exact_cg_reference N SEED TOLERANCE RTOL MAX_ITERATIONS "
                 "SOLUTION.npy\n");
    return 2;
  }
  const int32_t n = std::atoi(argv[1]);
  const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const float tolerance = static_cast<float>(std::strtod(argv[3], nullptr));
  const double rtol = std::strtod(argv[4], nullptr);
  const int32_t max_iterations = std::atoi(argv[5]);

  // The system mpicg draws when its clock reads `seed`.
  seedRandom(seed);
  Vector *b = allocateVector(n);
  Matrix *A = allocateMatrix(n, n);
  initProbVector(b, 1);
  initProbMatrixSymetric_ref(A, 1);
  for (int32_t i = 1; i < n; ++i) A->c[i][i] = A->c[i][i] + static_cast<float>(n);

  const double rhs_norm = std::sqrt(static_cast<double>(dot(b, b)));
  const double stop_norm2 = rtol >= 0.0 ? (rtol * rhs_norm) * (rtol * rhs_norm) : -1.0;
  const auto meets = [&](float norm2) {
    return tolerance > norm2 || static_cast<double>(norm2) <= stop_norm2;
  };

  Vector *x = allocateVector(n);
  Vector *r = allocateVector(n);
  Vector *p = allocateVector(n);
  Vector *Ap = allocateVector(n);
  fillVector(x, 0.0f);
  prod_mat_vec_p_ref(Ap, A, x, 0, n);             // Ap = A x, x = 0
  sum_vec_alpha_vec_p_ref(r, b, -1.0f, Ap, 0, n); // r = b - A x
  copyVector(r, p);                               // p = r
  float rr = dot(r, r);
  int32_t k = 0;
  const char *reason = "iteration_cap";
  while (k < max_iterations) {
    prod_mat_vec_p_ref(Ap, A, p, 0, n); // Ap = A p
    const float pAp = dot(p, Ap);
    if (!(pAp > 0.0f)) {
      reason = meets(rr) ? "tolerance" : "breakdown";
      break;
    }
    const float alpha = rr / pAp;                    // alpha = r.r / p.Ap
    sum_vec_alpha_vec_p_ref(x, x, alpha, p, 0, n);   // x = x + alpha p
    sum_vec_alpha_vec_p_ref(r, r, -alpha, Ap, 0, n); // r = r - alpha Ap
    const float rr_next = dot(r, r);
    if (meets(rr_next)) {
      reason = "tolerance";
      break;
    }
    sum_vec_alpha_vec_p_ref(p, r, rr_next / rr, p, 0, n); // p = r + beta p
    rr = rr_next;
    ++k;
  }

  const std::string header = formatNpyHeader({n});
  std::FILE *out = std::fopen(argv[6], "wb");
  if (out == nullptr || std::fwrite(header.data(), 1, header.size(), out) != header.size() ||
      std::fwrite(x->c, sizeof(float), static_cast<size_t>(n), out) != static_cast<size_t>(n) ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "exact_cg_reference: cannot write %s\n", argv[6]);
    return 1;
  }
  std::printf("iterations %d\nreason %s\n", k, reason);
  freeVector(Ap);
  freeVector(p);
  freeVector(r);
  freeVector(x);
  freeMatrix(A);
  freeVector(b);
  return 0;
}
