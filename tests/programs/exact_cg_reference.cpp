// The sequential reference of mpicg-solve --dot exact: the conjugate
// gradient in one process, of the drawn system of size n and seed s (drawn
// whole as mpicg draws it) or of a system read from float32 .npy files, with
// the plain kernels, and every dot product summed exactly by GMP and rounded
// once. Nothing of the driver, of the partition, of the verdict's code or of
// the library's exact accumulator takes part.
//
// usage: exact_cg_reference [--jacobi] --drawn N SEED   TOLERANCE RTOL MAX_ITERATIONS SOLUTION.npy
//        exact_cg_reference [--jacobi] --files A.npy B.npy TOLERANCE RTOL MAX_ITERATIONS
//        SOLUTION.npy
// (RTOL negative: none). With --jacobi the iteration is preconditioned by
// A's diagonal: z_i = r_i / a_ii, one float division each, r.z in alpha
// and beta, p = z + beta p; the stopping rule and the verdict on r. The settings and the stopping
// rules are mpicg-solve's, written out again here: |b|^2 exact, rounded to double; the loop on b
// scaled by 2^e, |b| 2^e in [1, 2); the rule, in the units of b and in double, |r|^2 < TOLERANCE
// (as a float) or |r|^2 <= (RTOL |b|)^2, or |r|^2 = 0; where the recursive residual meets it, the
// true residual 2^e b - A x (each row's product in double, four running sums) must meet it too,
// else the residual is replaced by it and the iteration starts again from that solution with the
// steps summed apart, unless the true residual is not below half of the last replacement's
// (stagnation); p.Ap not positive and finite is a breakdown (a convergence where the true residual
// meets the rule). Writes x as a float32 .npy and prints "iterations K" and "reason R" (tolerance,
// iteration_cap, breakdown, stagnation).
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

// Whether any term of a . b is not finite: then what IEEE additions in any
// order give, a NaN for a NaN term or infinities of both signs, else the
// infinity; otherwise `finite` is left to the caller.
static bool nonFiniteDot(const Vector *a, const Vector *b, double *value) {
  bool nan = false, pos_inf = false, neg_inf = false;
  for (int32_t i = 0; i < a->size; ++i) {
    const double term = static_cast<double>(a->c[i]) * static_cast<double>(b->c[i]);
    nan = nan || std::isnan(term);
    pos_inf = pos_inf || term == INFINITY;
    neg_inf = neg_inf || term == -INFINITY;
  }
  if (nan || (pos_inf && neg_inf))
    *value = NAN;
  else if (pos_inf || neg_inf)
    *value = pos_inf ? INFINITY : -INFINITY;
  else
    return false;
  return true;
}

// The exactly rounded dot product, to float.
static float dot(const Vector *a, const Vector *b) {
  double special = 0.0;
  if (nonFiniteDot(a, b, &special)) return static_cast<float>(special);
  return gmpDot(a->c, b->c, static_cast<size_t>(a->size));
}

// The exactly rounded dot product, to double.
static double wideDot(const Vector *a, const Vector *b) {
  double special = 0.0;
  if (nonFiniteDot(a, b, &special)) return special;
  Mpz sum;
  exactSum(sum.z, a->c, b->c, static_cast<size_t>(a->size));
  return roundToDouble(sum.z);
}

// r = b - A x, each row's terms j = 0, 4, ... and 1, 5, ... and so on in
// four running sums of double products, (s0 + s1) + (s2 + s3), rounded once.
static void trueResidual(Vector *r, const Vector *b, const Matrix *A, const Vector *x) {
  const int32_t n = x->size;
  for (int32_t i = 0; i < b->size; ++i) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    for (int32_t j = 0; j < n; ++j)
      s[j % 4] += static_cast<double>(A->c[i][j]) * static_cast<double>(x->c[j]);
    r->c[i] = static_cast<float>(static_cast<double>(b->c[i]) - ((s[0] + s[1]) + (s[2] + s[3])));
  }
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
  if (!read || header.dtype != NPY_FLOAT32 || header.dataOffset + header.dataBytes > bytes.size()) {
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
  const bool jacobi = argc > 1 && std::string(argv[1]) == "--jacobi";
  if (jacobi) { // the arguments as without it
    --argc;
    ++argv;
  }
  const bool drawn = argc == 8 && std::string(argv[1]) == "--drawn";
  const bool files = argc == 8 && std::string(argv[1]) == "--files";
  if (!drawn && !files) {
    std::fprintf(stderr,
                 "usage: exact_cg_reference [--jacobi] --drawn N SEED | --files A.npy B.npy, "
                 "then TOLERANCE RTOL MAX_ITERATIONS SOLUTION.npy\n");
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

  const double rhs_norm2 = wideDot(b, b);
  double stop_norm2 = -1.0;
  if (rtol >= 0.0) {
    const double bound = rtol * std::sqrt(rhs_norm2);
    stop_norm2 = bound * bound;
  }
  const auto meets = [&](double norm2) {
    return norm2 == 0.0 || static_cast<double>(tolerance) > norm2 || norm2 <= stop_norm2;
  };
  const int e = rhs_norm2 > 0.0 && std::isfinite(rhs_norm2) ? -std::ilogb(std::sqrt(rhs_norm2)) : 0;
  const auto unscaled = [&](double norm2) { return std::ldexp(norm2, -2 * e); };

  Vector *bs = allocateVector(n); // 2^e b
  Vector *x = allocateVector(n);  // the solution, or after a replacement the round's steps
  Vector *base = allocateVector(n);
  Vector *judged = allocateVector(n);
  Vector *r = allocateVector(n);
  Vector *p = allocateVector(n);
  Vector *Ap = allocateVector(n);
  for (int32_t i = 0; i < n; ++i) bs->c[i] = std::ldexp(b->c[i], e);
  fillVector(x, 0.0f);
  fillVector(base, 0.0f);
  copyVector(bs, r); // r = 2^e b - A 0
  Vector *z = allocateVector(n);
  // z = M^-1 r and r.z (r.r without a preconditioner).
  const auto precondition = [&]() {
    for (int32_t i = 0; i < n; ++i) z->c[i] = jacobi ? r->c[i] / A->c[i][i] : r->c[i];
    return dot(r, z);
  };
  float rho = precondition();
  copyVector(z, p); // p = z
  int32_t k = 0;
  int32_t replacements = 0;
  double best = -1.0;
  const char *reason = rhs_norm2 == 0.0 ? "tolerance" : "iteration_cap";
  // The solution judged: x, or base + x after a replacement; its true residual.
  const auto judge = [&]() {
    if (replacements == 0)
      copyVector(x, judged);
    else
      sum_vec_alpha_vec_p_ref(judged, base, 1.0f, x, 0, n);
    trueResidual(r, bs, A, judged);
    return unscaled(wideDot(r, r));
  };
  while (rhs_norm2 != 0.0 && k < max_iterations) {
    prod_mat_vec_p_ref(Ap, A, p, 0, n); // Ap = A p
    const float pAp = dot(p, Ap);
    if (!(pAp > 0.0f) || std::isinf(pAp)) {
      reason = meets(judge()) ? "tolerance" : "breakdown";
      copyVector(judged, x);
      break;
    }
    const float alpha = rho / pAp;                   // alpha = r.z / p.Ap
    sum_vec_alpha_vec_p_ref(x, x, alpha, p, 0, n);   // x = x + alpha p
    sum_vec_alpha_vec_p_ref(r, r, -alpha, Ap, 0, n); // r = r - alpha Ap
    const float rr_next = dot(r, r);
    const float rho_next = precondition();
    if (meets(unscaled(rr_next))) {
      const double true2 = judge();
      if (meets(true2)) {
        reason = "tolerance";
        copyVector(judged, x);
        break;
      }
      if (std::isnan(true2) || (best >= 0.0 && !(true2 < 0.25 * best))) {
        reason = "stagnation";
        copyVector(best >= 0.0 && !(true2 < best) ? base : judged, x);
        break;
      }
      // Replaced: on from the solution, p = r, the steps summed from 0.
      copyVector(judged, base);
      fillVector(x, 0.0f);
      best = true2;
      ++replacements;
      rho = precondition();
      copyVector(z, p);
      ++k;
      continue;
    }
    sum_vec_alpha_vec_p_ref(p, z, rho_next / rho, p, 0, n); // p = z + beta p
    rho = rho_next;
    ++k;
  }
  if (std::string(reason) == "iteration_cap" && replacements > 0)
    sum_vec_alpha_vec_p_ref(x, base, 1.0f, x, 0, n);
  for (int32_t i = 0; i < n; ++i) x->c[i] = std::ldexp(x->c[i], -e);

  const std::string header = formatNpyHeader({n});
  std::FILE *out = std::fopen(solution, "wb");
  if (out == nullptr || std::fwrite(header.data(), 1, header.size(), out) != header.size() ||
      std::fwrite(x->c, sizeof(float), static_cast<size_t>(n), out) != static_cast<size_t>(n) ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "exact_cg_reference: cannot write %s\n", solution);
    return 1;
  }
  std::printf("iterations %d\nreason %s\n", k, reason);
  freeVector(z);
  freeVector(Ap);
  freeVector(p);
  freeVector(r);
  freeVector(judged);
  freeVector(base);
  freeVector(x);
  freeVector(bs);
  freeMatrix(A);
  freeVector(b);
  return 0;
}
