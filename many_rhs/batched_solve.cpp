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
// The decisions depend on summed values only, so every process takes the
// same columns through every exchange.
#include "batched_solve.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "algebre.h"
#include "block_product.h"
#include "block_residual.h"
#include "exact_dot.h"
#include "preconditioner.h"

// ---------------------------------------------------------------- exchange
// Rows of `columns` interleaved vectors: every process's block of `part`
// laid end to end into `full` on every process, in rank order, in one
// message.
static void gatherColumns(VectorBlock *full, const VectorBlock *part, int32_t columns,
                          const Run *run) {
  std::vector<int> counts(run->nbProc), firsts(run->nbProc);
  for (int32_t q = 0; q < run->nbProc; ++q) {
    counts[q] = run->nb_line_for_proc[q] * columns;
    firsts[q] = run->first_line_for_proc[q] * columns;
  }
  MPI_Allgatherv(part->c, run->nb_line_proc_in_use * columns, MPI_FLOAT, full->c, counts.data(),
                 firsts.data(), MPI_FLOAT, run->comm);
}

// ---------------------------------------------------------------- sums
// Which vectors of a column a dot product takes.
enum DotOperands {
  DOT_R_R,  // r . r
  DOT_R_Z,  // r . z (z = M^-1 r)
  DOT_P_AP, // p . Ap
  DOT_B_B,  // b . b (exactly, to double: the verdict's |b|)
};

static void operandsOf(const ColumnSolve &column, DotOperands which, const Vector **u,
                       const Vector **v) {
  switch (which) {
    case DOT_R_R:
      *u = column.r;
      *v = column.r;
      return;
    case DOT_R_Z:
      *u = column.r;
      *v = column.z;
      return;
    case DOT_P_AP:
      *u = column.p;
      *v = column.Ap;
      return;
    case DOT_B_B:
      *u = column.b;
      *v = column.b;
      return;
  }
}

// The dot product `which` of each listed column over all processes, summed
// the run's way (summedDot's), in one reduction: k exact accumulators, or k
// floats.
static void summedDots(float *sums, const std::vector<int32_t> &listed, DotOperands which,
                       const BatchedSolve *solve, const Run *run) {
  const int32_t count = static_cast<int32_t>(listed.size());
  if (count == 0) return;
  const int32_t m = run->nb_line_proc_in_use;
  if (run->settings.dot == DOT_EXACT) {
    std::vector<ExactAccumulator> accs(count);
    for (int32_t a = 0; a < count; ++a) {
      const Vector *u = nullptr, *v = nullptr;
      operandsOf(solve->columns[listed[a]], which, &u, &v);
      exact_acc_clear(&accs[a]);
      prod_vec_t_vec_exact_p(&accs[a], u, v, 0, m);
    }
    MPI_Allreduce(MPI_IN_PLACE, accs.data(), count * EXACT_ACCUMULATOR_WORDS, MPI_INT64_T, MPI_SUM,
                  run->comm);
    for (int32_t a = 0; a < count; ++a) {
      exact_acc_normalise(&accs[a]);
      sums[a] = exact_acc_round(&accs[a]);
    }
    return;
  }
  std::vector<float> partial(count);
  for (int32_t a = 0; a < count; ++a) {
    const Vector *u = nullptr, *v = nullptr;
    operandsOf(solve->columns[listed[a]], which, &u, &v);
    partial[a] = prod_vec_t_vec_p(u, v, 0, m);
  }
  MPI_Allreduce(partial.data(), sums, count, MPI_FLOAT, MPI_SUM, run->comm);
}

// Each listed column's u . v over all processes summed exactly, rounded to
// double (summedDotWide's), in one reduction.
static void summedDotsWide(double *sums, const std::vector<int32_t> &listed, DotOperands which,
                           const BatchedSolve *solve, const Run *run) {
  const int32_t count = static_cast<int32_t>(listed.size());
  if (count == 0) return;
  std::vector<ExactAccumulator> accs(count);
  for (int32_t a = 0; a < count; ++a) {
    const Vector *u = nullptr, *v = nullptr;
    operandsOf(solve->columns[listed[a]], which, &u, &v);
    exact_acc_clear(&accs[a]);
    prod_vec_t_vec_exact_p(&accs[a], u, v, 0, run->nb_line_proc_in_use);
  }
  MPI_Allreduce(MPI_IN_PLACE, accs.data(), count * EXACT_ACCUMULATOR_WORDS, MPI_INT64_T, MPI_SUM,
                run->comm);
  for (int32_t a = 0; a < count; ++a) {
    exact_acc_normalise(&accs[a]);
    sums[a] = exact_acc_round_double(&accs[a]);
  }
}

// ---------------------------------------------------------------- the loop's pieces
// distributedSolve's stopping test without the verdict: strictly below
// epsilon, or at or below stop_norm2.
static bool meetsTolerance(float norm_r_2, const Run *run) {
  return run->settings.epsilon > norm_r_2 || double(norm_r_2) <= run->settings.stop_norm2;
}

// A squared norm of the column's loop in the units of its b.
static double inUnitsOfB(double norm2, const ColumnSolve &column) {
  return std::ldexp(norm2, -2 * column.scale_exponent);
}

static void monitorIteration(const Run *run, int32_t c, int32_t pass, double norm_r_2,
                             double start) {
  if (!run->settings.monitor || run->rank != 0) return;
  std::fprintf(stderr, "column %d iteration %d residual_norm %.9e elapsed %.6f s\n", c, pass,
               std::sqrt(norm_r_2), MPI_Wtime() - start);
}

static void monitorReplacement(const Run *run, int32_t c, const ColumnSolve &column,
                               double recursive2, double true2, double start) {
  if (!run->settings.monitor || run->rank != 0) return;
  std::fprintf(stderr,
               "column %d replacement %d after iteration %d recursive_residual_norm %.9e "
               "true_residual_norm %.9e elapsed %.6f s\n",
               c, column.replacements, column.pass, std::sqrt(recursive2), std::sqrt(true2),
               MPI_Wtime() - start);
}

// The column's solution into `into`: x until its first replacement, then
// x_base + x rounded once.
static void currentSolution(Vector *into, const ColumnSolve &column, int32_t m) {
  if (column.replacements == 0)
    copyVector(column.x, into);
  else
    sum_vec_alpha_vec_p(into, column.x_base, 1.0f, column.x, 0, m);
}

// preconditionResidual's for each listed column: r.r into norms (one
// reduction); with a preconditioner z = M^-1 r (each column's application,
// collective where the kind is) and r.z into rho (one reduction), without
// one rho = r.r (z is r).
static void preconditionColumns(float *norms, float *rho, const std::vector<int32_t> &listed,
                                BatchedSolve *solve, const Run *run) {
  summedDots(norms, listed, DOT_R_R, solve, run);
  if (run->preconditioner == nullptr) {
    for (std::size_t a = 0; a < listed.size(); ++a) rho[a] = norms[a];
    return;
  }
  for (const int32_t c : listed)
    applyPreconditioner(solve->columns[c].z, solve->columns[c].r, run->preconditioner, run->comm);
  summedDots(rho, listed, DOT_R_Z, solve, run);
}

// r[c] = b[c] - A x(:, c) in double for the columns of x (all n rows): from
// the run's rows, each row read once for all of them; or, with triangle
// storage, column after column from the triangle (triangleResidualInDouble,
// collective: its bits for that column alone).
static void residualsOf(Vector *const *r, const Vector *const *b, const VectorBlock *x,
                        const Run *run) {
  if (run->triangle == nullptr) {
    residualsInDouble(r, b, run->A, x, run->nb_line_proc_in_use);
    return;
  }
  Vector *column = allocateVector(x->size);
  for (int32_t c = 0; c < x->count; ++c) {
    getBlockColumn(column, x, c, x->size);
    triangleResidualInDouble(r[c], b[c], column, run->triangle, run->comm);
  }
  freeVector(column);
}

// For each listed column, r = 2^e b - A (its solution in Ap), the true
// residual formed in double, and its squared norm in the units of b: the
// solutions gathered in one message, the norms in one reduction.
static void trueResidualsIntoR(double *norms2, const std::vector<int32_t> &listed,
                               BatchedSolve *solve, const Run *run) {
  const int32_t count = static_cast<int32_t>(listed.size());
  if (count == 0) return;
  const int32_t m = run->nb_line_proc_in_use;
  VectorBlock *part = allocateVectorBlock(m, count);
  VectorBlock *all = allocateVectorBlock(run->sizeMatrix, count);
  std::vector<Vector *> r(count);
  std::vector<const Vector *> b(count);
  for (int32_t a = 0; a < count; ++a) {
    ColumnSolve &column = solve->columns[listed[a]];
    setBlockColumn(part, a, column.Ap, 0, m);
    r[a] = column.r;
    b[a] = column.b_scaled;
  }
  gatherColumns(all, part, count, run);
  residualsOf(r.data(), b.data(), all, run);
  summedDotsWide(norms2, listed, DOT_R_R, solve, run);
  for (int32_t a = 0; a < count; ++a) norms2[a] = inUnitsOfB(norms2[a], solve->columns[listed[a]]);
  freeVectorBlock(all);
  freeVectorBlock(part);
}

// The listed columns' p's, all rows, into p_all (n x listed) in one message.
static void gatherDirections(const std::vector<int32_t> &listed, BatchedSolve *solve,
                             const Run *run) {
  const int32_t count = static_cast<int32_t>(listed.size());
  const int32_t m = run->nb_line_proc_in_use;
  VectorBlock part = {m, count, solve->p_part->c};
  VectorBlock all = {run->sizeMatrix, count, solve->p_all->c};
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
// product elsewhere.
static bool blockWalkPays(int32_t count, const Run *run) {
  return count >= 8 && run->nbProc <= 2 && symmetricWalkPays(run->sizeMatrix, run->nbProc);
}

// Ap of every listed column from p_all: one pass over the block's rows for
// all of them, on a symmetric block the walk of its upper triangle where it
// pays (the same bits either way). A single column takes the single products
// as blockProduct chooses them.
static void multiplyDirections(const std::vector<int32_t> &listed, BatchedSolve *solve,
                               const Run *run) {
  const int32_t count = static_cast<int32_t>(listed.size());
  const int32_t m = run->nb_line_proc_in_use;
  const int32_t diag = run->first_line_for_proc[run->rank];
  const bool walk =
      run->symmetric_block &&
      (count == 1 ? symmetricWalkPays(run->sizeMatrix, run->nbProc) : blockWalkPays(count, run));
  VectorBlock all = {run->sizeMatrix, count, solve->p_all->c};
  if (count == 1) {
    Vector p_tot = {all.size, all.c, 0};
    Vector *Ap = solve->columns[listed[0]].Ap;
    if (run->triangle != nullptr)
      triangleBlockProduct(Ap, &p_tot, run->triangle, run->comm);
    else if (walk)
      prod_sym_mat_vec_p(Ap, run->A, &p_tot, 0, m, diag);
    else
      prod_mat_vec_p(Ap, run->A, &p_tot, 0, m);
    return;
  }
  VectorBlock products = {m, count, solve->ap_part->c};
  if (run->triangle != nullptr) // one pass over the triangle, one all-to-all
    triangleBlockProductColumns(products.c, all.c, count, run->triangle, run->comm);
  else if (walk)
    prod_sym_mat_block_p(&products, run->A, &all, 0, m, diag);
  else
    prod_mat_block_p(&products, run->A, &all, 0, m);
  for (int32_t a = 0; a < count; ++a) getBlockColumn(solve->columns[listed[a]].Ap, &products, a, m);
}

// ---------------------------------------------------------------- set-up
static void createColumns(BatchedSolve *solve, const VectorBlock *B, const Run *run) {
  const int32_t n = run->sizeMatrix;
  const int32_t m = run->nb_line_proc_in_use;
  const int32_t k = B->count;
  solve->count = k;
  solve->columns = new ColumnSolve[k]();
  for (int32_t c = 0; c < k; ++c) {
    ColumnSolve &column = solve->columns[c];
    column.b = allocateVector(m);
    getBlockColumn(column.b, B, c, m);
    column.r = allocateVector(m);
    column.p = allocateVector(m);
    column.Ap = allocateVector(m);
    column.x = allocateVector(m);
    // z = M^-1 r, the preconditioned residual: r itself without a preconditioner.
    column.z = run->preconditioner != nullptr ? allocateVector(m) : column.r;
    fillVector(column.x, 0.0f);
    column.reason = STOP_CAP;
    column.rhs_norm2 = -1.0;
    column.true_residual_norm2 = -1.0;
    column.best_true2 = -1.0;
  }
  solve->x_tot = allocateVectorBlock(n, k);
  solve->p_part = allocateVectorBlock(m, k);
  solve->p_all = allocateVectorBlock(n, k);
  solve->ap_part = allocateVectorBlock(m, k);
}

// The first residual of every column from x = 0, as distributedSolve makes
// it: with the verdict r = 2^e b after |b|^2 (one reduction for all);
// without, r = b - A 0 (one product for all); then p = r and r.r.
static void startColumns(BatchedSolve *solve, std::vector<int32_t> *active, const Run *run,
                         double start) {
  const int32_t m = run->nb_line_proc_in_use;
  const int32_t k = solve->count;
  std::vector<int32_t> all(k);
  for (int32_t c = 0; c < k; ++c) all[c] = c;
  if (run->settings.true_residual_verdict) {
    std::vector<double> rhs2(k);
    summedDotsWide(rhs2.data(), all, DOT_B_B, solve, run);
    for (int32_t c = 0; c < k; ++c) {
      ColumnSolve &column = solve->columns[c];
      column.rhs_norm2 = rhs2[c];
      column.scale_exponent = rhsScaleExponent(column.rhs_norm2);
      column.rule = stoppingRule(run->settings, column.rhs_norm2);
      column.b_scaled = allocateVector(m);
      column.x_base = allocateVector(m);
      fillVector(column.x_base, 0.0f);
      for (int32_t i = 0; i < m; ++i)
        column.b_scaled->c[i] = std::ldexp(column.b->c[i], column.scale_exponent);
      copyVector(column.b_scaled, column.r);
    }
  } else {
    // A 0, which is not 0 where A holds an infinity or a NaN.
    for (int32_t q = 0; q < run->sizeMatrix * k; ++q) solve->p_all->c[q] = 0.0f;
    multiplyDirections(all, solve, run);
    for (int32_t c = 0; c < k; ++c) {
      ColumnSolve &column = solve->columns[c];
      sum_vec_alpha_vec_p(column.r, column.b, -1.0f, column.Ap, 0, m); // r = b - Ax
    }
  }
  std::vector<float> norms(k), rho(k);
  preconditionColumns(norms.data(), rho.data(), all, solve, run);
  for (int32_t c = 0; c < k; ++c) {
    ColumnSolve &column = solve->columns[c];
    column.norm_r_2 = norms[c];     // r.r, the stopping test's
    column.rho = rho[c];            // r.z
    copyVector(column.z, column.p); // p = z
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
// for all of them.
static void checkJudged(const std::vector<int32_t> &judged, BatchedSolve *solve, const Run *run,
                        double start) {
  std::vector<double> judgedTrue2(judged.size());
  trueResidualsIntoR(judgedTrue2.data(), judged, solve, run);
  std::vector<int32_t> replaced;
  for (std::size_t a = 0; a < judged.size(); ++a) {
    const int32_t c = judged[a];
    ColumnSolve &column = solve->columns[c];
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
  std::vector<float> restarted(replaced.size()), rhoRestarted(replaced.size());
  preconditionColumns(restarted.data(), rhoRestarted.data(), replaced, solve, run);
  for (std::size_t a = 0; a < replaced.size(); ++a) {
    ColumnSolve &column = solve->columns[replaced[a]];
    column.norm_r_2 = restarted[a];
    column.rho = rhoRestarted[a];
    copyVector(column.z, column.p); // p = z
    column.k = column.k + 1;
  }
}

// Stages 1 to 6 of the file's comment for the active columns; `active`
// keeps those that step next. A column whose recursive residual meets the
// rule while others step on waits one step for its check in `waiting`
// (out of the product, its values untouched), so that the columns meeting
// it a step apart share one pass over A: its values are the same whenever
// they are checked, and a column whose residual is replaced steps on a
// step later with the same bits.
static void stepColumns(BatchedSolve *solve, std::vector<int32_t> *active,
                        std::vector<int32_t> *waiting, const Run *run, double start) {
  const int32_t m = run->nb_line_proc_in_use;
  const bool verdict = run->settings.true_residual_verdict;
  const std::vector<int32_t> &stepping = *active;
  const int32_t count = static_cast<int32_t>(stepping.size());

  // 1. Ap and p.Ap.
  gatherDirections(stepping, solve, run);
  multiplyDirections(stepping, solve, run);
  ++solve->products;
  std::vector<float> pAp(count);
  summedDots(pAp.data(), stepping, DOT_P_AP, solve, run);

  // 2. Breakdowns; the others take their step.
  std::vector<int32_t> brokeDown, updated;
  for (int32_t a = 0; a < count; ++a) {
    ColumnSolve &column = solve->columns[stepping[a]];
    if (verdict && breakdownKind(pAp[a]) != BREAKDOWN_NONE) {
      column.breakdown_pAp = pAp[a];
      currentSolution(column.Ap, column, m); // Ap is free
      brokeDown.push_back(stepping[a]);
      continue;
    }
    if (!verdict && run->settings.stop_on_breakdown && !(pAp[a] > 0.0f)) {
      column.reason = meetsTolerance(column.norm_r_2, run) ? STOP_TOLERANCE : STOP_BREAKDOWN;
      column.active = false;
      continue;
    }
    const float alpha = column.rho / pAp[a];                          // alpha = r.z / p.Ap
    sum_vec_alpha_vec_p(column.x, column.x, alpha, column.p, 0, m);   // x = x + alpha p
    sum_vec_alpha_vec_p(column.r, column.r, -alpha, column.Ap, 0, m); // r = r - alpha Ap
    updated.push_back(stepping[a]);
  }
  std::vector<double> brokenTrue2(brokeDown.size());
  trueResidualsIntoR(brokenTrue2.data(), brokeDown, solve, run);
  for (std::size_t a = 0; a < brokeDown.size(); ++a) {
    ColumnSolve &column = solve->columns[brokeDown[a]];
    column.true_residual_norm2 = brokenTrue2[a];
    copyVector(column.Ap, column.x);
    column.reason =
        meetsRule(column.rule, column.true_residual_norm2) ? STOP_TOLERANCE : STOP_BREAKDOWN;
    column.active = false;
  }

  // 3. r.r (and z, r.z) after the step.
  std::vector<float> next(updated.size()), rhoNext(updated.size());
  preconditionColumns(next.data(), rhoNext.data(), updated, solve, run);

  // 4. The stopping test; 5. the next direction.
  std::vector<int32_t> judged, goingOn;
  for (std::size_t a = 0; a < updated.size(); ++a) {
    const int32_t c = updated[a];
    ColumnSolve &column = solve->columns[c];
    monitorIteration(run, c, ++column.pass, inUnitsOfB(next[a], column), start);
    if (verdict && meetsRule(column.rule, inUnitsOfB(next[a], column))) {
      // The true residual must meet the rule as well; Ap takes the solution.
      column.norm_r_2 = next[a];
      currentSolution(column.Ap, column, m);
      judged.push_back(c);
      continue;
    }
    if (!verdict && meetsTolerance(next[a], run)) {
      column.norm_r_2 = next[a];
      column.reason = STOP_TOLERANCE;
      column.active = false;
      continue;
    }
    const float beta = rhoNext[a] / column.rho;                    // beta = r.z / the last r.z
    sum_vec_alpha_vec_p(column.p, column.z, beta, column.p, 0, m); // p = z + beta p
    column.rho = rhoNext[a];
    column.norm_r_2 = next[a];
    column.k = column.k + 1;
    column.just_replaced = false;
    // 6. The cap.
    if (column.k >= run->settings.max_iterations) column.active = false;
    if (column.active) goingOn.push_back(c);
  }

  // The checks: now, for those that waited a step and those that met the
  // rule now; the latter wait instead where none waits and others step on.
  if (waiting->empty() && !goingOn.empty()) {
    *waiting = judged;
  } else {
    judged.insert(judged.end(), waiting->begin(), waiting->end());
    waiting->clear();
    checkJudged(judged, solve, run, start);
    for (const int32_t c : judged) {
      ColumnSolve &column = solve->columns[c];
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
// the best whose true residual is known.
static void capColumns(BatchedSolve *solve, const Run *run) {
  const int32_t m = run->nb_line_proc_in_use;
  std::vector<int32_t> judged;
  for (int32_t c = 0; c < solve->count; ++c) {
    ColumnSolve &column = solve->columns[c];
    if (column.reason != STOP_CAP) continue;
    if (column.just_replaced) {
      copyVector(column.x_base, column.x);
      column.true_residual_norm2 = column.best_true2;
      continue;
    }
    currentSolution(column.Ap, column, m); // x, or x_base + the round's steps
    judged.push_back(c);
  }
  std::vector<double> true2(judged.size());
  trueResidualsIntoR(true2.data(), judged, solve, run);
  for (std::size_t a = 0; a < judged.size(); ++a) {
    ColumnSolve &column = solve->columns[judged[a]];
    if (column.best_true2 >= 0.0 && !(true2[a] < column.best_true2)) {
      copyVector(column.x_base, column.x);
      column.true_residual_norm2 = column.best_true2;
    } else {
      copyVector(column.Ap, column.x);
      column.true_residual_norm2 = true2[a];
    }
  }
}

void batchedSolve(BatchedSolve *solve, const VectorBlock *B, const Run *run) {
  *solve = BatchedSolve{};
  const int32_t m = run->nb_line_proc_in_use;
  createColumns(solve, B, run);
  const int32_t k = solve->count;

  // The clock covers the first residuals, the iterations and the gathering
  // of the solutions.
  double time_proc_in_use = MPI_Wtime();
  std::vector<int32_t> active, waiting;
  startColumns(solve, &active, run, time_proc_in_use);
  while (!active.empty()) stepColumns(solve, &active, &waiting, run, time_proc_in_use);

  if (run->settings.true_residual_verdict) capColumns(solve, run);
  VectorBlock *x_part = allocateVectorBlock(m, k);
  for (int32_t c = 0; c < k; ++c) {
    ColumnSolve &column = solve->columns[c];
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

void trueResidualsOfSolutions(double *norms2, const BatchedSolve *solve, const VectorBlock *B,
                              const Run *run) {
  const int32_t m = run->nb_line_proc_in_use;
  const int32_t k = solve->count;
  std::vector<Vector *> r(k);
  for (int32_t c = 0; c < k; ++c) {
    r[c] = allocateVector(m);
    getBlockColumn(r[c], B, c, m);
  }
  residualsOf(r.data(), r.data(), solve->x_tot, run); // b - A x, in place
  std::vector<ExactAccumulator> accs(k);
  for (int32_t c = 0; c < k; ++c) {
    exact_acc_clear(&accs[c]);
    prod_vec_t_vec_exact_p(&accs[c], r[c], r[c], 0, m);
  }
  MPI_Allreduce(MPI_IN_PLACE, accs.data(), k * EXACT_ACCUMULATOR_WORDS, MPI_INT64_T, MPI_SUM,
                run->comm);
  for (int32_t c = 0; c < k; ++c) {
    exact_acc_normalise(&accs[c]);
    norms2[c] = exact_acc_round_double(&accs[c]);
    freeVector(r[c]);
  }
}

static void releaseVector(Vector **vector) {
  if (*vector != nullptr) freeVector(*vector);
  *vector = nullptr;
}

static void releaseBlock(VectorBlock **block) {
  if (*block != nullptr) freeVectorBlock(*block);
  *block = nullptr;
}

void releaseBatchedSolve(BatchedSolve *solve) {
  for (int32_t c = 0; c < solve->count && solve->columns != nullptr; ++c) {
    ColumnSolve &column = solve->columns[c];
    if (column.z == column.r) column.z = nullptr;
    for (Vector **v : {&column.b, &column.r, &column.z, &column.p, &column.x, &column.Ap,
                       &column.b_scaled, &column.x_base})
      releaseVector(v);
  }
  delete[] solve->columns;
  solve->columns = nullptr;
  releaseBlock(&solve->x_tot);
  releaseBlock(&solve->p_part);
  releaseBlock(&solve->p_all);
  releaseBlock(&solve->ap_part);
}
