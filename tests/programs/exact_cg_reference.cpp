// The sequential reference of mpicg-solve --dot exact: the conjugate
// gradient in one process, of the drawn system of size n and seed s (drawn
// whole as mpicg draws it) or of a system read from float32 .npy files, with
// the plain kernels, and every dot product summed exactly by GMP and rounded
// once. Nothing of the driver, of the partition or of the library's exact
// accumulator takes part.
//
// usage: exact_cg_reference --drawn N SEED   TOLERANCE RTOL MAX_ITERATIONS SOLUTION.npy
//        exact_cg_reference --files A.npy B.npy TOLERANCE RTOL MAX_ITERATIONS SOLUTION.npy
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
#include <vector>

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

// The float32 values of a .npy file, and its shape; exits 1 if it cannot.
static std::vector<float> readNpy(const char *path, std::vector<int64_t> *shape) {
  std::FILE *in = std::fopen(path, "rb");
  std::vector<unsigned char> bytes;
  if (in != nullptr) {
    unsigned char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
      bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(in);
  }
  NpyHeader header{};
  std::string refused;
  const bool read = in != nullptr && parseNpyHeader(bytes.data(), bytes.size(), &header, &refused);
  if (in == nullptr) refused = "cannot open";
  if (!read || header.dtype != NPY_FLOAT32 ||
      header.dataOffset + header.dataBytes > bytes.size()) {
    std::fprintf(stderr, "exact_cg_reference: %s: not a whole float32 .npy %s\n", path,
                 refused.c_str());
    std::exit(1);
  }
  std::vector<float> values(header.dataBytes / 4);
  convertNpyValues(NPY_FLOAT32, bytes.data() + header.dataOffset, values.size(), values.data());
  *shape = header.shape;
  return values;
}

int main(int argc, char **argv) {
  const bool drawn = argc == 8 && std::string(argv[1]) == "--drawn";
  const bool files = argc == 8 && std::string(argv[1]) == "--files";
  if (!drawn && !files) {
    std::fprintf(stderr,
                 "usage: exact_cg_reference --drawn N SEED | --files A.npy B.npy, then "
                 "TOLERANCE RTOL MAX_ITERATIONS SOLUTION.npy\n");
    return 2;
  }
  const float tolerance = static_cast<float>(std::strtod(argv[4], nullptr));
  const double rtol = std::strtod(argv[5], nullptr);
  const int32_t max_iterations = std::atoi(argv[6]);
  const char *solution = argv[7];

  int32_t n = 0;
  Vector *b = nullptr;
  Matrix *A = nullptr;
  if (drawn) {
    // The system mpicg draws when its clock reads the seed.
    n = std::atoi(argv[2]);
    seedRandom(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    b = allocateVector(n);
    A = allocateMatrix(n, n);
    initProbVector(b, 1);
    initProbMatrixSymetric_ref(A, 1);
    for (int32_t i = 1; i < n; ++i) A->c[i][i] = A->c[i][i] + static_cast<float>(n);
  } else {
    std::vector<int64_t> shape_A, shape_b;
    const std::vector<float> a = readNpy(argv[2], &shape_A);
    const std::vector<float> rhs = readNpy(argv[3], &shape_b);
    n = static_cast<int32_t>(shape_b.empty() ? 0 : shape_b[0]);
    if (shape_A.size() != 2 || shape_A[0] != n || shape_A[1] != n) {
      std::fprintf(stderr, "exact_cg_reference: A is not %d x %d\n", n, n);
      return 1;
    }
    b = allocateVector(n);
    A = allocateMatrix(n, n);
    for (int32_t i = 0; i < n; ++i) {
      b->c[i] = rhs[static_cast<size_t>(i)];
      for (int32_t j = 0; j < n; ++j) A->c[i][j] = a[static_cast<size_t>(i) * n + j];
    }
  }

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
  std::FILE *out = std::fopen(solution, "wb");
  if (out == nullptr || std::fwrite(header.data(), 1, header.size(), out) != header.size() ||
      std::fwrite(x->c, sizeof(float), static_cast<size_t>(n), out) != static_cast<size_t>(n) ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "exact_cg_reference: cannot write %s\n", solution);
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
