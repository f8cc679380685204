// batched_solve: k columns through distributedSolve's loop in step.
//
// One step of the loop is the same stages for every active column, in
// distributedSolve's order; a stage whose values need the other processes
// makes one exchange for all the columns that reach it:
//   1. p gathered, A p formed, p.Ap summed;
//   2. a breakdown (p.Ap not positive and finite) stops its column, after
//      the true residual of its solution where the verdict judges;
//   3. x and r updated, r.r summed (and with a preconditioner z = M^-1 r
//      and r.z);
//   4. where r.r meets the rule: the verdict's true residual, which stops
//      the column (converged, or stagnation) or replaces its residual
//      (then r.r and r.z summed again and p = z); without the verdict the
//      column stops;
//   5. the others take p = z + beta p;
//   6. a column that reached the cap stops.
// In mixed precision stage 4 is the reliable update of distributedSolve's
// mixed loop: where r.r has fallen by the ratio since the column's last
// update (or meets the rule) its true residual is formed in double, which
// stops the column (converged, or stagnation where r.r met the rule) or
// replaces its residual, p kept; the column then takes stage 5 at once.
// The decisions depend on summed values only, so every process takes the
// same columns through every exchange.
#include "batched_solve.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "algebre.h"
#include "algebre_double.h"
#include "block_product.h"
#include "block_residual.h"
#include "exact_dot.h"
#include "exact_dot_double.h"
#include "preconditioner.h"

// What the loop of one precision works on: the iteration's matrix (the
// run's block, the double block, or A_hi), mixed precision's remainder and
// ratio, and the preconditioner of the iteration's type.
template <class T>
struct ColumnsSystem {
  const MatrixOf<T> *A;
  const Matrix *A_lo; // mixed: A = A_hi + A_lo; null: A is A_hi
  const PreconditionerOf<T> *preconditioner;
  double update_ratio; // mixed
};

// ---------------------------------------------------------------- exchange
template <class T>
static MPI_Datatype mpiTypeOf() {
  return std::is_same_v<T, float> ? MPI_FLOAT : MPI_DOUBLE;
}

// Rows of `columns` interleaved vectors: every process's block of `part`
// laid end to end into `full` on every process, in rank order, in one
// message.
template <class T>
static void gatherColumns(VectorBlockOf<T> *full, const VectorBlockOf<T> *part, int32_t columns,
                          const Run *run) {
  std::vector<int> counts(run->nbProc), firsts(run->nbProc);
  for (int32_t q = 0; q < run->nbProc; ++q) {
    counts[q] = run->nb_line_for_proc[q] * columns;
    firsts[q] = run->first_line_for_proc[q] * columns;
  }
  MPI_Allgatherv(part->c, run->nb_line_proc_in_use * columns, mpiTypeOf<T>(), full->c,
                 counts.data(), firsts.data(), mpiTypeOf<T>(), run->comm);
}

// ---------------------------------------------------------------- sums
// The exact accumulator of products of T, and its words.
template <class T>
struct ExactOf;
template <>
struct ExactOf<float> {
  using Accumulator = ExactAccumulator;
  static constexpr int WORDS = EXACT_ACCUMULATOR_WORDS;
};
template <>
struct ExactOf<double> {
  using Accumulator = ExactAccumulatorD;
  static constexpr int WORDS = EXACT_D_ACCUMULATOR_WORDS;
};

// An exact sum rounded once to double.
static double roundedWide(const ExactAccumulator *acc) { return exact_acc_round_double(acc); }
static double roundedWide(const ExactAccumulatorD *acc) { return exact_acc_round(acc); }

// Pairs of vectors whose dot products are summed together.
template <class T>
struct DotPairs {
  std::vector<const VectorOf<T> *> u, v;
  void add(const VectorOf<T> *a, const VectorOf<T> *b) {
    u.push_back(a);
    v.push_back(b);
  }
};

// Each pair's u . v over all processes summed exactly, in one reduction:
// the accumulators, normalised.
template <class T>
static std::vector<typename ExactOf<T>::Accumulator> exactSums(const DotPairs<T> &pairs,
                                                               const Run *run) {
  const int32_t count = static_cast<int32_t>(pairs.u.size());
  std::vector<typename ExactOf<T>::Accumulator> accs(count);
  for (int32_t a = 0; a < count; ++a) {
    exact_acc_clear(&accs[a]);
    prod_vec_t_vec_exact_p(&accs[a], pairs.u[a], pairs.v[a], 0, run->nb_line_proc_in_use);
  }
  if (count > 0)
    MPI_Allreduce(MPI_IN_PLACE, accs.data(), count * ExactOf<T>::WORDS, MPI_INT64_T, MPI_SUM,
                  run->comm);
  for (int32_t a = 0; a < count; ++a) exact_acc_normalise(&accs[a]);
  return accs;
}

// Each pair's u . v over all processes, summed the run's way (summedDot's),
// in one reduction: k exact accumulators rounded to T, or k partial sums.
template <class T>
static void summedDots(T *sums, const DotPairs<T> &pairs, const Run *run) {
  const int32_t count = static_cast<int32_t>(pairs.u.size());
  if (count == 0) return;
  if (run->settings.dot == DOT_EXACT) {
    const auto accs = exactSums(pairs, run);
    for (int32_t a = 0; a < count; ++a) sums[a] = exact_acc_round(&accs[a]);
    return;
  }
  std::vector<T> partial(count);
  for (int32_t a = 0; a < count; ++a)
    partial[a] = prod_vec_t_vec_p(pairs.u[a], pairs.v[a], 0, run->nb_line_proc_in_use);
  MPI_Allreduce(partial.data(), sums, count, mpiTypeOf<T>(), MPI_SUM, run->comm);
}

// Each pair's u . v over all processes summed exactly, rounded to double
// (summedDotWide's), in one reduction.
template <class T>
static void summedDotsWide(double *sums, const DotPairs<T> &pairs, const Run *run) {
  if (pairs.u.empty()) return;
  const auto accs = exactSums(pairs, run);
  for (std::size_t a = 0; a < accs.size(); ++a) sums[a] = roundedWide(&accs[a]);
}

// ---------------------------------------------------------------- the loop's pieces
// distributedSolve's stopping test without the verdict: strictly below
// epsilon, or at or below stop_norm2.
template <class T>
static bool meetsTolerance(T norm_r_2, const Run *run) {
  return T(run->settings.epsilon) > norm_r_2 || double(norm_r_2) <= run->settings.stop_norm2;
}

// A squared norm of the column's loop in the units of its b.
template <class T, class X>
static double inUnitsOfB(double norm2, const ColumnSolveOf<T, X> &column) {
  return std::ldexp(norm2, -2 * column.scale_exponent);
}

static void monitorIteration(const Run *run, int32_t c, int32_t pass, double norm_r_2,
                             double start) {
  if (!run->settings.monitor || run->rank != 0) return;
  std::fprintf(stderr, "column %d iteration %d residual_norm %.9e elapsed %.6f s\n", c, pass,
               std::sqrt(norm_r_2), MPI_Wtime() - start);
}

template <class T, class X>
static void monitorReplacement(const Run *run, int32_t c, const ColumnSolveOf<T, X> &column,
                               double recursive2, double true2, double start) {
  if (!run->settings.monitor || run->rank != 0) return;
  std::fprintf(stderr,
               "column %d replacement %d after iteration %d recursive_residual_norm %.9e "
               "true_residual_norm %.9e elapsed %.6f s\n",
               c, column.replacements, column.pass, std::sqrt(recursive2), std::sqrt(true2),
               MPI_Wtime() - start);
}

// The column's solution into `into`: x until its first replacement, then
// x_base + x rounded once. (Single and double precision, whose solution to
// be judged is Ap; mixed precision judges x itself.)
template <class T>
static void currentSolution(VectorOf<T> *into, const ColumnSolveOf<T, T> &column, int32_t m) {
  if (column.replacements == 0)
    copyVector(column.x, into);
  else
    sum_vec_alpha_vec_p(into, column.x_base, 1.0f, column.x, 0, m);
}

// preconditionResidual's for each listed column: r.r into norms (one
// reduction); with a preconditioner z = M^-1 r (each column's application,
// collective where the kind is) and r.z into rho (one reduction), without
// one rho = r.r (z is r).
template <class T, class X>
static void preconditionColumns(T *norms, T *rho, const std::vector<int32_t> &listed,
                                BatchedSolveOf<T, X> *solve, const ColumnsSystem<T> &sys,
                                const Run *run) {
  DotPairs<T> rr, rz;
  for (const int32_t c : listed) rr.add(solve->columns[c].r, solve->columns[c].r);
  summedDots(norms, rr, run);
  if (sys.preconditioner == nullptr) {
    for (std::size_t a = 0; a < listed.size(); ++a) rho[a] = norms[a];
    return;
  }
  for (const int32_t c : listed) {
    ColumnSolveOf<T, X> &column = solve->columns[c];
    applyPreconditioner(column.z, column.r, sys.preconditioner, run->comm);
    rz.add(column.r, column.z);
  }
  summedDots(rho, rz, run);
}

// r[c] = b[c] - A x(:, c) in double for the columns of x (all n rows), single
// precision: from the rows of A, each row read once for all of them; or,
// with triangle storage, column after column from the triangle
// (triangleResidualInDouble, collective: its bits for that column alone).
static void residualsOf(Vector *const *r, const Vector *const *b, const Matrix *A,
                        const VectorBlock *x, const Run *run) {
  if (run->triangle == nullptr) {
    residualsInDouble(r, b, A, x, run->nb_line_proc_in_use);
    return;
  }
  Vector *column = allocateVector(x->size);
  for (int32_t c = 0; c < x->count; ++c) {
    getBlockColumn(column, x, c, x->size);
    triangleResidualInDouble(r[c], b[c], column, run->triangle, run->comm);
  }
  freeVector(column);
}

// The listed columns' solutions (`of`: this process's rows, X), all rows of
// them into `all` (n x listed) in one message.
template <class X>
static VectorBlockOf<X> *gatheredSolutions(const std::vector<VectorOf<X> *> &of, const Run *run) {
  const int32_t count = static_cast<int32_t>(of.size());
  const int32_t m = run->nb_line_proc_in_use;
  VectorBlockOf<X> *part = allocateVectorBlockOf<X>(m, count);
  VectorBlockOf<X> *all = allocateVectorBlockOf<X>(run->sizeMatrix, count);
  for (int32_t a = 0; a < count; ++a) setBlockColumn(part, a, of[a], 0, m);
  gatherColumns(all, part, count, run);
  freeVectorBlock(part);
  return all;
}

// Column a of `all` times 2^-e_a: the solutions at the user's scale.
template <class T, class X>
static void toUsersScale(VectorBlockOf<X> *all, const std::vector<int32_t> &listed,
                         const BatchedSolveOf<T, X> *solve) {
  const int32_t count = all->count;
  for (int32_t a = 0; a < count; ++a) {
    const int32_t e = solve->columns[listed[a]].scale_exponent;
    for (int32_t j = 0; j < all->size; ++j)
      all->c[int64_t(j) * count + a] = std::ldexp(all->c[int64_t(j) * count + a], -e);
  }
}

// For each listed column, r = 2^e b - A (its solution: in Ap, in mixed
// precision x), the true residual formed in double as the precision's
// single loop forms it, and its squared norm in the units of b: the
// solutions gathered in one message, the norms in one reduction.
//   single  residualsInDouble at the loop's scale, one pass over A;
//   double  at the user's scale (x 2^-e), A x by the k-column product (one
//           pass over A), r = b - A x summed exactly, then r scaled by 2^e;
//   mixed   at the user's scale, r_true = b - A_hi x - A_lo x in double
//           (the k-column products of the float parts by double vectors:
//           one pass over A_hi and one over A_lo), summed exactly, and its
//           rounding at the loop's scale replaces r.
template <class T, class X>
static void trueResidualsIntoR(double *norms2, const std::vector<int32_t> &listed,
                               BatchedSolveOf<T, X> *solve, const ColumnsSystem<T> &sys,
                               const Run *run) {
  constexpr bool MIXED = !std::is_same_v<T, X>;
  const int32_t count = static_cast<int32_t>(listed.size());
  if (count == 0) return;
  const int32_t m = run->nb_line_proc_in_use;
  std::vector<VectorOf<X> *> solutions(count);
  for (int32_t a = 0; a < count; ++a) {
    ColumnSolveOf<T, X> &column = solve->columns[listed[a]];
    if constexpr (MIXED)
      solutions[a] = column.x;
    else
      solutions[a] = column.Ap;
  }
  VectorBlockOf<X> *all = gatheredSolutions<X>(solutions, run);
  DotPairs<X> squares;
  if constexpr (std::is_same_v<T, float> && !MIXED) {
    std::vector<Vector *> r(count);
    std::vector<const Vector *> b(count);
    for (int32_t a = 0; a < count; ++a) {
      r[a] = solve->columns[listed[a]].r;
      b[a] = solve->columns[listed[a]].b_scaled;
      squares.add(r[a], r[a]);
    }
    residualsOf(r.data(), b.data(), sys.A, all, run);
    summedDotsWide(norms2, squares, run);
    for (int32_t a = 0; a < count; ++a)
      norms2[a] = inUnitsOfB(norms2[a], solve->columns[listed[a]]);
  } else if constexpr (!MIXED) {
    toUsersScale(all, listed, solve);
    VectorBlockD *products = allocateVectorBlockD(m, count);
    prod_mat_block_p(products, sys.A, all, 0, m);
    VectorD *Ax = allocateVectorD(m);
    for (int32_t a = 0; a < count; ++a) {
      ColumnSolveOf<T, X> &column = solve->columns[listed[a]];
      getBlockColumn(Ax, products, a, m);
      sum_vec_alpha_vec_p(column.r, column.b, -1.0, Ax, 0, m); // r = b - A x
      squares.add(column.r, column.r);
    }
    summedDotsWide(norms2, squares, run);
    for (int32_t a = 0; a < count; ++a) {
      ColumnSolveOf<T, X> &column = solve->columns[listed[a]];
      for (int32_t i = 0; i < m; ++i)
        column.r->c[i] = std::ldexp(column.r->c[i], column.scale_exponent);
    }
    freeVector(Ax);
    freeVectorBlock(products);
  } else {
    toUsersScale(all, listed, solve);
    VectorBlockD *hi = allocateVectorBlockD(m, count);
    VectorBlockD *lo = sys.A_lo != nullptr ? allocateVectorBlockD(m, count) : nullptr;
    prod_mat_block_p(hi, sys.A, all, 0, m);
    if (lo != nullptr) prod_mat_block_p(lo, sys.A_lo, all, 0, m);
    VectorD *Ax = allocateVectorD(m);
    for (int32_t a = 0; a < count; ++a) {
      ColumnSolveOf<T, X> &column = solve->columns[listed[a]];
      getBlockColumn(Ax, hi, a, m);
      sum_vec_alpha_vec_p(column.r_true, column.b, -1.0, Ax, 0, m); // b - A_hi x
      if (lo != nullptr) {
        getBlockColumn(Ax, lo, a, m);
        sum_vec_alpha_vec_p(column.r_true, column.r_true, -1.0, Ax, 0, m); // - A_lo x
      }
      squares.add(column.r_true, column.r_true);
    }
    summedDotsWide(norms2, squares, run);
    for (int32_t a = 0; a < count; ++a) {
      ColumnSolveOf<T, X> &column = solve->columns[listed[a]];
      for (int32_t i = 0; i < m; ++i)
        column.r->c[i] = static_cast<float>(std::ldexp(column.r_true->c[i], column.scale_exponent));
    }
    freeVector(Ax);
    if (lo != nullptr) freeVectorBlock(lo);
    freeVectorBlock(hi);
  }
  freeVectorBlock(all);
}

// The listed columns' p's, all rows, into p_all (n x listed) in one message.
template <class T, class X>
static void gatherDirections(const std::vector<int32_t> &listed, BatchedSolveOf<T, X> *solve,
                             const Run *run) {
  const int32_t count = static_cast<int32_t>(listed.size());
  const int32_t m = run->nb_line_proc_in_use;
  VectorBlockOf<T> part = {m, count, solve->p_part->c};
  VectorBlockOf<T> all = {run->sizeMatrix, count, solve->p_all->c};
  for (int32_t a = 0; a < count; ++a) setBlockColumn(&part, a, solve->columns[listed[a]].p, 0, m);
  gatherColumns(&all, &part, count, run);
}

// Whether k > 1 columns' products walk a symmetric block rather than take
// its rows whole. The walk reads half of the diagonal block but does the row
// product's arithmetic and more loads, and k columns' products wait on the
// arithmetic: at n = 16000 (bench_block_product, bench/results/
// block_product.txt, medians on a loaded machine) the walk of 8 or 16
// columns took 0.98 to 1.05 of the row product's time on one and two
// processes and 0.89 to 1.26 on four and eight; of 2 and 4 columns (whose
// walk fills a register of eight lanes) 0.98 to 1.65. So the walk from 8
// columns on one or two processes, where the single walk pays; the row
// product elsewhere. (In double the rows are taken whole.)
static bool blockWalkPays(int32_t count, const Run *run) {
  return count >= 8 && run->nbProc <= 2 && symmetricWalkPays(run->sizeMatrix, run->nbProc);
}

// Ap of every listed column from p_all: one pass over the block's rows for
// all of them, on a symmetric float block the walk of its upper triangle
// where it pays (the same bits either way). A single column takes the single
// products as blockProduct chooses them.
template <class T, class X>
static void multiplyDirections(const std::vector<int32_t> &listed, BatchedSolveOf<T, X> *solve,
                               const ColumnsSystem<T> &sys, const Run *run) {
  const int32_t count = static_cast<int32_t>(listed.size());
  const int32_t m = run->nb_line_proc_in_use;
  const int32_t diag = run->first_line_for_proc[run->rank];
  const bool walk =
      run->symmetric_block && (count == 1 ? symmetricWalkPays(run->sizeMatrix, run->nbProc)
                                          : std::is_same_v<T, float> && blockWalkPays(count, run));
  VectorBlockOf<T> all = {run->sizeMatrix, count, solve->p_all->c};
  // Triangle storage (single precision only: the command line sees to it).
  constexpr bool SINGLE = std::is_same_v<T, float> && std::is_same_v<X, float>;
  if (count == 1) {
    VectorOf<T> p_tot = {all.size, all.c, 0};
    VectorOf<T> *Ap = solve->columns[listed[0]].Ap;
    if constexpr (SINGLE)
      if (run->triangle != nullptr)
        return triangleBlockProduct(Ap, &p_tot, run->triangle, run->comm);
    if (walk)
      prod_sym_mat_vec_p(Ap, sys.A, &p_tot, 0, m, diag);
    else
      prod_mat_vec_p(Ap, sys.A, &p_tot, 0, m);
    return;
  }
  VectorBlockOf<T> products = {m, count, solve->ap_part->c};
  if constexpr (SINGLE) {
    if (run->triangle != nullptr) { // one pass over the triangle, one all-to-all
      triangleBlockProductColumns(products.c, all.c, count, run->triangle, run->comm);
    } else if (walk) {
      prod_sym_mat_block_p(&products, sys.A, &all, 0, m, diag);
    } else {
      prod_mat_block_p(&products, sys.A, &all, 0, m);
    }
  } else {
    prod_mat_block_p(&products, sys.A, &all, 0, m);
  }
  for (int32_t a = 0; a < count; ++a) getBlockColumn(solve->columns[listed[a]].Ap, &products, a, m);
}

// ---------------------------------------------------------------- set-up
template <class T, class X>
static void createColumns(BatchedSolveOf<T, X> *solve, const VectorBlockOf<X> *B,
                          const ColumnsSystem<T> &sys, const Run *run) {
  const int32_t n = run->sizeMatrix;
  const int32_t m = run->nb_line_proc_in_use;
  const int32_t k = B->count;
  solve->count = k;
  solve->columns = new ColumnSolveOf<T, X>[k]();
  for (int32_t c = 0; c < k; ++c) {
    ColumnSolveOf<T, X> &column = solve->columns[c];
    column.b = allocateVectorOf<X>(m);
    getBlockColumn(column.b, B, c, m);
    column.r = allocateVectorOf<T>(m);
    column.p = allocateVectorOf<T>(m);
    column.Ap = allocateVectorOf<T>(m);
    column.x = allocateVectorOf<X>(m);
    if constexpr (!std::is_same_v<T, X>) column.r_true = allocateVectorOf<X>(m);
    // z = M^-1 r, the preconditioned residual: r itself without a preconditioner.
    column.z = sys.preconditioner != nullptr ? allocateVectorOf<T>(m) : column.r;
    fillVector(column.x, 0.0f);
    column.reason = STOP_CAP;
    column.rhs_norm2 = -1.0;
    column.true_residual_norm2 = -1.0;
    column.best_true2 = -1.0;
  }
  solve->x_tot = allocateVectorBlockOf<X>(n, k);
  solve->p_part = allocateVectorBlockOf<T>(m, k);
  solve->p_all = allocateVectorBlockOf<T>(n, k);
  solve->ap_part = allocateVectorBlockOf<T>(m, k);
}

// The first residual of every column from x = 0, as distributedSolve makes
// it: with the verdict r = 2^e b after |b|^2 (one reduction for all);
// without, in single precision r = b - A 0 (one product for all), in double
// and mixed r = b; then p = r and r.r.
template <class T, class X>
static void startColumns(BatchedSolveOf<T, X> *solve, std::vector<int32_t> *active,
                         const ColumnsSystem<T> &sys, const Run *run, double start) {
  const int32_t m = run->nb_line_proc_in_use;
  const int32_t k = solve->count;
  std::vector<int32_t> all(k);
  for (int32_t c = 0; c < k; ++c) all[c] = c;
  if (run->settings.true_residual_verdict) {
    std::vector<double> rhs2(k);
    DotPairs<X> bb;
    for (int32_t c = 0; c < k; ++c) bb.add(solve->columns[c].b, solve->columns[c].b);
    summedDotsWide(rhs2.data(), bb, run);
    for (int32_t c = 0; c < k; ++c) {
      ColumnSolveOf<T, X> &column = solve->columns[c];
      column.rhs_norm2 = rhs2[c];
      column.scale_exponent = rhsScaleExponent(column.rhs_norm2);
      column.rule = stoppingRule(run->settings, column.rhs_norm2);
      column.b_scaled = allocateVectorOf<X>(m);
      column.x_base = allocateVectorOf<X>(m);
      fillVector(column.x_base, 0.0f);
      for (int32_t i = 0; i < m; ++i)
        column.b_scaled->c[i] = std::ldexp(column.b->c[i], column.scale_exponent);
      for (int32_t i = 0; i < m; ++i) column.r->c[i] = static_cast<T>(column.b_scaled->c[i]);
    }
  } else if constexpr (std::is_same_v<T, float> && std::is_same_v<X, float>) {
    // A 0, which is not 0 where A holds an infinity or a NaN.
    for (int32_t q = 0; q < run->sizeMatrix * k; ++q) solve->p_all->c[q] = 0.0f;
    multiplyDirections(all, solve, sys, run);
    for (int32_t c = 0; c < k; ++c) {
      ColumnSolveOf<T, X> &column = solve->columns[c];
      sum_vec_alpha_vec_p(column.r, column.b, -1.0f, column.Ap, 0, m); // r = b - Ax
    }
  } else {
    for (int32_t c = 0; c < k; ++c)
      for (int32_t i = 0; i < m; ++i)
        solve->columns[c].r->c[i] = static_cast<T>(solve->columns[c].b->c[i]);
  }
  std::vector<T> norms(k), rho(k);
  preconditionColumns(norms.data(), rho.data(), all, solve, sys, run);
  for (int32_t c = 0; c < k; ++c) {
    ColumnSolveOf<T, X> &column = solve->columns[c];
    column.norm_r_2 = norms[c];      // r.r, the stopping test's
    column.rho = rho[c];             // r.z
    column.updated_norm2 = norms[c]; // mixed: r.r at the last update
    copyVector(column.z, column.p);  // p = z
    monitorIteration(run, c, 0, inUnitsOfB(column.norm_r_2, column), start);
    column.active = run->settings.max_iterations > 0;
    // b = 0: x = 0 is the exact solution.
    if (run->settings.true_residual_verdict && column.rhs_norm2 == 0.0) {
      column.reason = STOP_TOLERANCE;
      column.true_residual_norm2 = 0.0;
      column.active = false;
    }
    if (column.active) active->push_back(c);
  }
}

// ---------------------------------------------------------------- one step
// The verdict's check of the listed columns, whose recursive residuals met
// the rule (their solutions in Ap): each stops, converged or on stagnation,
// or has its residual replaced by the true one and goes on. One pass over A
// for all of them. (Single and double precision.)
template <class T>
static void checkJudged(const std::vector<int32_t> &judged, BatchedSolveOf<T, T> *solve,
                        const ColumnsSystem<T> &sys, const Run *run, double start) {
  std::vector<double> judgedTrue2(judged.size());
  trueResidualsIntoR(judgedTrue2.data(), judged, solve, sys, run);
  std::vector<int32_t> replaced;
  for (std::size_t a = 0; a < judged.size(); ++a) {
    const int32_t c = judged[a];
    ColumnSolveOf<T, T> &column = solve->columns[c];
    const double true2 = judgedTrue2[a];
    column.true_residual_norm2 = true2;
    if (meetsRule(column.rule, true2)) {
      copyVector(column.Ap, column.x);
      column.reason = STOP_TOLERANCE;
      column.active = false;
      continue;
    }
    if (replacementStagnates(true2, column.best_true2, run->settings.stagnation_ratio)) {
      // x is the better of this solution and the one of the last replacement.
      if (column.best_true2 >= 0.0 && !(true2 < column.best_true2)) {
        copyVector(column.x_base, column.x);
        column.true_residual_norm2 = column.best_true2;
      } else {
        copyVector(column.Ap, column.x);
      }
      column.reason = STOP_STAGNATION;
      column.active = false;
      continue;
    }
    // The residual replaced by the true one: a new round from this
    // solution, x_base, with p = r and x summing the round's steps from 0.
    copyVector(column.Ap, column.x_base);
    fillVector(column.x, 0.0f);
    column.best_true2 = true2;
    ++column.replacements;
    column.just_replaced = true;
    monitorReplacement(run, c, column, inUnitsOfB(column.norm_r_2, column), true2, start);
    replaced.push_back(c);
  }
  std::vector<T> restarted(replaced.size()), rhoRestarted(replaced.size());
  preconditionColumns(restarted.data(), rhoRestarted.data(), replaced, solve, sys, run);
  for (std::size_t a = 0; a < replaced.size(); ++a) {
    ColumnSolveOf<T, T> &column = solve->columns[replaced[a]];
    column.norm_r_2 = restarted[a];
    column.rho = rhoRestarted[a];
    copyVector(column.z, column.p); // p = z
    column.k = column.k + 1;
  }
}

// Stage 5 and 6 for a column that goes on: p = z + beta p, the counts, the cap.
template <class T, class X>
static void nextDirection(ColumnSolveOf<T, X> &column, T norm_next, T rho_next, const Run *run,
                          int32_t m) {
  const T beta = rho_next / column.rho;                          // beta = r.z / the last r.z
  sum_vec_alpha_vec_p(column.p, column.z, beta, column.p, 0, m); // p = z + beta p
  column.rho = rho_next;
  column.norm_r_2 = norm_next;
  column.k = column.k + 1;
  column.just_replaced = false;
  if (column.k >= run->settings.max_iterations) column.active = false;
}

// Mixed precision's stage 4 for the listed columns, whose float residuals
// have fallen by the ratio or meet the rule (`meets`): the reliable update
// of each, which stops it (converged, or stagnation where r.r met the rule)
// or replaces its residual by the true one and takes stage 5 with it.
static void updateReliably(const std::vector<int32_t> &listed, const std::vector<float> &next,
                           const std::vector<bool> &meets, BatchedSolveMixed *solve,
                           const ColumnsSystem<float> &sys, const Run *run,
                           std::vector<int32_t> *goingOn) {
  const int32_t m = run->nb_line_proc_in_use;
  std::vector<double> true2(listed.size());
  trueResidualsIntoR(true2.data(), listed, solve, sys, run);
  std::vector<int32_t> replaced;
  for (std::size_t a = 0; a < listed.size(); ++a) {
    ColumnSolveOf<float, double> &column = solve->columns[listed[a]];
    column.true_residual_norm2 = true2[a];
    ++column.updates;
    if (meetsRule(column.rule, true2[a])) {
      column.norm_r_2 = next[a];
      column.reason = STOP_TOLERANCE;
      column.active = false;
      continue;
    }
    if (meets[a] &&
        replacementStagnates(true2[a], column.best_true2, run->settings.stagnation_ratio)) {
      // The float iteration reaches no further on this system.
      column.norm_r_2 = next[a];
      column.reason = STOP_STAGNATION;
      column.active = false;
      continue;
    }
    if (meets[a])
      column.best_true2 =
          column.best_true2 < 0.0 ? true2[a] : std::fmin(column.best_true2, true2[a]);
    replaced.push_back(listed[a]);
  }
  std::vector<float> norms(replaced.size()), rho(replaced.size());
  preconditionColumns(norms.data(), rho.data(), replaced, solve, sys, run);
  for (std::size_t a = 0; a < replaced.size(); ++a) {
    ColumnSolveOf<float, double> &column = solve->columns[replaced[a]];
    column.updated_norm2 = norms[a];
    nextDirection(column, norms[a], rho[a], run, m);
    if (column.active) goingOn->push_back(replaced[a]);
  }
}

// Stages 1 to 6 of the file's comment for the active columns; `active`
// keeps those that step next. In single and double precision a column whose
// recursive residual meets the rule while others step on waits one step
// for its check in `waiting` (out of the product, its values untouched), so
// that the columns meeting it a step apart share one pass over A: its
// values are the same whenever they are checked, and a column whose
// residual is replaced steps on a step later with the same bits.
template <class T, class X>
static void stepColumns(BatchedSolveOf<T, X> *solve, std::vector<int32_t> *active,
                        std::vector<int32_t> *waiting, const ColumnsSystem<T> &sys, const Run *run,
                        double start) {
  constexpr bool MIXED = !std::is_same_v<T, X>;
  const int32_t m = run->nb_line_proc_in_use;
  const bool verdict = run->settings.true_residual_verdict;
  const std::vector<int32_t> &stepping = *active;
  const int32_t count = static_cast<int32_t>(stepping.size());

  // 1. Ap and p.Ap.
  gatherDirections(stepping, solve, run);
  multiplyDirections(stepping, solve, sys, run);
  ++solve->products;
  std::vector<T> pAp(count);
  DotPairs<T> pairs;
  for (const int32_t c : stepping) pairs.add(solve->columns[c].p, solve->columns[c].Ap);
  summedDots(pAp.data(), pairs, run);

  // 2. Breakdowns; the others take their step.
  std::vector<int32_t> brokeDown, updated;
  for (int32_t a = 0; a < count; ++a) {
    ColumnSolveOf<T, X> &column = solve->columns[stepping[a]];
    if (verdict && breakdownKind(pAp[a]) != BREAKDOWN_NONE) {
      column.breakdown_pAp = pAp[a];
      if constexpr (!MIXED) currentSolution(column.Ap, column, m); // Ap is free
      brokeDown.push_back(stepping[a]);
      continue;
    }
    if (!verdict && run->settings.stop_on_breakdown && !(pAp[a] > T(0))) {
      column.reason = meetsTolerance(column.norm_r_2, run) ? STOP_TOLERANCE : STOP_BREAKDOWN;
      column.active = false;
      continue;
    }
    const T alpha = column.rho / pAp[a];                              // alpha = r.z / p.Ap
    sum_vec_alpha_vec_p(column.x, column.x, alpha, column.p, 0, m);   // x = x + alpha p
    sum_vec_alpha_vec_p(column.r, column.r, -alpha, column.Ap, 0, m); // r = r - alpha Ap
    updated.push_back(stepping[a]);
  }
  std::vector<double> brokenTrue2(brokeDown.size());
  trueResidualsIntoR(brokenTrue2.data(), brokeDown, solve, sys, run);
  for (std::size_t a = 0; a < brokeDown.size(); ++a) {
    ColumnSolveOf<T, X> &column = solve->columns[brokeDown[a]];
    column.true_residual_norm2 = brokenTrue2[a];
    if constexpr (!MIXED) copyVector(column.Ap, column.x);
    column.reason =
        meetsRule(column.rule, column.true_residual_norm2) ? STOP_TOLERANCE : STOP_BREAKDOWN;
    column.active = false;
  }

  // 3. r.r (and z, r.z) after the step.
  std::vector<T> next(updated.size()), rhoNext(updated.size());
  preconditionColumns(next.data(), rhoNext.data(), updated, solve, sys, run);

  // 4. The stopping test; 5. the next direction.
  std::vector<int32_t> judged, goingOn;
  std::vector<T> judgedNext;
  std::vector<bool> judgedMeets;
  for (std::size_t a = 0; a < updated.size(); ++a) {
    const int32_t c = updated[a];
    ColumnSolveOf<T, X> &column = solve->columns[c];
    monitorIteration(run, c, ++column.pass, inUnitsOfB(next[a], column), start);
    if constexpr (MIXED) {
      // A reliable update when the float residual has fallen by the ratio
      // since the last one, or meets the rule.
      const bool meets = meetsRule(column.rule, inUnitsOfB(next[a], column));
      const double ratio2 = sys.update_ratio * sys.update_ratio;
      if (verdict && (meets || double(next[a]) <= ratio2 * double(column.updated_norm2))) {
        judged.push_back(c);
        judgedNext.push_back(next[a]);
        judgedMeets.push_back(meets);
        continue;
      }
    } else if (verdict && meetsRule(column.rule, inUnitsOfB(next[a], column))) {
      // The true residual must meet the rule as well; Ap takes the solution.
      column.norm_r_2 = next[a];
      currentSolution(column.Ap, column, m);
      judged.push_back(c);
      continue;
    }
    if constexpr (!MIXED) {
      if (!verdict && meetsTolerance(next[a], run)) {
        column.norm_r_2 = next[a];
        column.reason = STOP_TOLERANCE;
        column.active = false;
        continue;
      }
    }
    // 6. The cap.
    nextDirection(column, next[a], rhoNext[a], run, m);
    if (column.active) goingOn.push_back(c);
  }

  if constexpr (MIXED) {
    updateReliably(judged, judgedNext, judgedMeets, solve, sys, run, &goingOn);
  } else if (waiting->empty() && !goingOn.empty()) {
    // The checks: now, for those that waited a step and those that met the
    // rule now; the latter wait instead where none waits and others step on.
    *waiting = judged;
  } else {
    judged.insert(judged.end(), waiting->begin(), waiting->end());
    waiting->clear();
    checkJudged(judged, solve, sys, run, start);
    for (const int32_t c : judged) {
      ColumnSolveOf<T, X> &column = solve->columns[c];
      if (column.active && column.k >= run->settings.max_iterations) column.active = false;
      if (column.active) goingOn.push_back(c);
    }
  }
  std::sort(goingOn.begin(), goingOn.end());
  *active = goingOn;
}

// ---------------------------------------------------------------- the solve
// Under the verdict, the columns the cap stopped, as distributedSolve
// leaves its solve there: the last iterate judged by its true residual (one
// pass over A for all of them), or the solution of the last replacement
// where that had the smaller one or no step was taken since: the x left is
// the best whose true residual is known. Mixed precision keeps no earlier
// solution: x itself.
template <class T, class X>
static void capColumns(BatchedSolveOf<T, X> *solve, const ColumnsSystem<T> &sys, const Run *run) {
  constexpr bool MIXED = !std::is_same_v<T, X>;
  const int32_t m = run->nb_line_proc_in_use;
  std::vector<int32_t> judged;
  for (int32_t c = 0; c < solve->count; ++c) {
    ColumnSolveOf<T, X> &column = solve->columns[c];
    if (column.reason != STOP_CAP) continue;
    if constexpr (!MIXED) {
      if (column.just_replaced) {
        copyVector(column.x_base, column.x);
        column.true_residual_norm2 = column.best_true2;
        continue;
      }
      currentSolution(column.Ap, column, m); // x, or x_base + the round's steps
    }
    judged.push_back(c);
  }
  std::vector<double> true2(judged.size());
  trueResidualsIntoR(true2.data(), judged, solve, sys, run);
  for (std::size_t a = 0; a < judged.size(); ++a) {
    ColumnSolveOf<T, X> &column = solve->columns[judged[a]];
    if constexpr (MIXED) {
      column.true_residual_norm2 = true2[a];
    } else if (column.best_true2 >= 0.0 && !(true2[a] < column.best_true2)) {
      copyVector(column.x_base, column.x);
      column.true_residual_norm2 = column.best_true2;
    } else {
      copyVector(column.Ap, column.x);
      column.true_residual_norm2 = true2[a];
    }
  }
}

template <class T, class X>
static void solveColumns(BatchedSolveOf<T, X> *solve, const VectorBlockOf<X> *B,
                         const ColumnsSystem<T> &sys, const Run *run) {
  *solve = BatchedSolveOf<T, X>{};
  const int32_t m = run->nb_line_proc_in_use;
  createColumns(solve, B, sys, run);
  const int32_t k = solve->count;

  // The clock covers the first residuals, the iterations and the gathering
  // of the solutions.
  double time_proc_in_use = MPI_Wtime();
  std::vector<int32_t> active, waiting;
  startColumns(solve, &active, sys, run, time_proc_in_use);
  // A caller's interrupt (the Python module's SIGINT) stops every column as
  // the cap would, after the step in which it came.
  while (!active.empty()) {
    stepColumns(solve, &active, &waiting, sys, run, time_proc_in_use);
    if (interruptRequested(run)) break;
  }

  if (run->settings.true_residual_verdict) capColumns(solve, sys, run);
  VectorBlockOf<X> *x_part = allocateVectorBlockOf<X>(m, k);
  for (int32_t c = 0; c < k; ++c) {
    ColumnSolveOf<T, X> &column = solve->columns[c];
    if (run->settings.true_residual_verdict) {
      // Back to the units of b.
      for (int32_t i = 0; i < m; ++i)
        column.x->c[i] = std::ldexp(column.x->c[i], -column.scale_exponent);
    }
    column.residual_norm2 = inUnitsOfB(column.norm_r_2, column);
    setBlockColumn(x_part, c, column.x, 0, m);
  }
  gatherColumns(solve->x_tot, x_part, k, run);
  freeVectorBlock(x_part);
  time_proc_in_use = MPI_Wtime() - time_proc_in_use;
  solve->time_proc_in_use = time_proc_in_use;
  MPI_Reduce(&time_proc_in_use, &solve->time_reduced, 1, MPI_DOUBLE, MPI_SUM, 0, run->comm);
}

void batchedSolve(BatchedSolve *solve, const VectorBlock *B, const Run *run) {
  const ColumnsSystem<float> sys = {run->A, nullptr, run->preconditioner, 0.0};
  solveColumns(solve, B, sys, run);
}

void batchedSolve(BatchedSolveD *solve, const VectorBlockD *B, const Run *run,
                  const DoubleSystem &system) {
  const ColumnsSystem<double> sys = {system.A, nullptr, system.preconditioner, 0.0};
  solveColumns(solve, B, sys, run);
}

void batchedSolve(BatchedSolveMixed *solve, const VectorBlockD *B, const Run *run,
                  const MixedSystem &system) {
  const ColumnsSystem<float> sys = {system.A, system.A_lo, run->preconditioner,
                                    system.update_ratio};
  solveColumns(solve, B, sys, run);
}

void trueResidualsOfSolutions(double *norms2, const BatchedSolve *solve, const VectorBlock *B,
                              const Run *run) {
  const int32_t m = run->nb_line_proc_in_use;
  const int32_t k = solve->count;
  std::vector<Vector *> r(k);
  DotPairs<float> squares;
  for (int32_t c = 0; c < k; ++c) {
    r[c] = allocateVector(m);
    getBlockColumn(r[c], B, c, m);
    squares.add(r[c], r[c]);
  }
  residualsOf(r.data(), r.data(), run->A, solve->x_tot, run); // b - A x, in place
  summedDotsWide(norms2, squares, run);
  for (int32_t c = 0; c < k; ++c) freeVector(r[c]);
}

template <class V>
static void releaseVector(V **vector) {
  if (*vector != nullptr) freeVector(*vector);
  *vector = nullptr;
}

template <class B>
static void releaseBlock(B **block) {
  if (*block != nullptr) freeVectorBlock(*block);
  *block = nullptr;
}

template <class T, class X>
static void releaseColumns(BatchedSolveOf<T, X> *solve) {
  for (int32_t c = 0; c < solve->count && solve->columns != nullptr; ++c) {
    ColumnSolveOf<T, X> &column = solve->columns[c];
    if (column.z == column.r) column.z = nullptr;
    for (VectorOf<T> **v : {&column.r, &column.z, &column.p, &column.Ap}) releaseVector(v);
    for (VectorOf<X> **v : {&column.b, &column.x, &column.b_scaled, &column.x_base, &column.r_true})
      releaseVector(v);
  }
  delete[] solve->columns;
  solve->columns = nullptr;
  releaseBlock(&solve->x_tot);
  releaseBlock(&solve->p_part);
  releaseBlock(&solve->p_all);
  releaseBlock(&solve->ap_part);
}

void releaseBatchedSolve(BatchedSolve *solve) { releaseColumns(solve); }
void releaseBatchedSolve(BatchedSolveD *solve) { releaseColumns(solve); }
void releaseBatchedSolve(BatchedSolveMixed *solve) { releaseColumns(solve); }
