// main: the parallel conjugate-gradient driver, phase by phase.
#include "main.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <type_traits>

#include "algebre.h"
#include "algebre_double.h"
#include "exact_dot.h"
#include "exact_dot_double.h"
#include "preconditioner.h"
#include "true_residual.h"
#include "verdict.h"

// ---------------------------------------------------------------- exchange
// Every message between processes goes through one of these helpers. Return
// codes are not examined: MPI's default handler ends the job on an error.

// The sum of `value` over all processes, the same bits on every process.
static float sumOverProcesses(float value, MPI_Comm comm) {
  float sum = 0.0f;
  MPI_Allreduce(&value, &sum, 1, MPI_FLOAT, MPI_SUM, comm);
  return sum;
}

float exactSumOverProcesses(ExactAccumulator *acc, MPI_Comm comm) {
  MPI_Allreduce(MPI_IN_PLACE, acc, EXACT_ACCUMULATOR_WORDS, MPI_INT64_T, MPI_SUM, comm);
  exact_acc_normalise(acc);
  return exact_acc_round(acc);
}

double exactSumOverProcessesWide(ExactAccumulator *acc, MPI_Comm comm) {
  MPI_Allreduce(MPI_IN_PLACE, acc, EXACT_ACCUMULATOR_WORDS, MPI_INT64_T, MPI_SUM, comm);
  exact_acc_normalise(acc);
  return exact_acc_round_double(acc);
}

static double sumOverProcesses(double value, MPI_Comm comm) {
  double sum = 0.0;
  MPI_Allreduce(&value, &sum, 1, MPI_DOUBLE, MPI_SUM, comm);
  return sum;
}

double exactSumOverProcesses(ExactAccumulatorD *acc, MPI_Comm comm) {
  MPI_Allreduce(MPI_IN_PLACE, acc, EXACT_D_ACCUMULATOR_WORDS, MPI_INT64_T, MPI_SUM, comm);
  exact_acc_normalise(acc);
  return exact_acc_round(acc);
}

// The sum of `value` over all processes, valid on the root only.
static double sumOnRoot(double value, MPI_Comm comm) {
  double sum = 0.0;
  MPI_Reduce(&value, &sum, 1, MPI_DOUBLE, MPI_SUM, 0, comm);
  return sum;
}

bool interruptRequested(const Run *run) {
  if (run->interrupt == nullptr) return false;
  int mine = *run->interrupt != 0 ? 1 : 0;
  int any = 0;
  MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_MAX, run->comm);
  if (any != 0) *run->interrupt = 1;
  return any != 0;
}

// Every process's block of `block` laid end to end into `full` on every
// process, in rank order.
static void gatherBlocks(Vector *full, const Vector *block, const Run *run) {
  MPI_Allgatherv(block->c, run->nb_line_proc_in_use, MPI_FLOAT, full->c, run->nb_line_for_proc,
                 run->first_line_for_proc, MPI_FLOAT, run->comm);
}

static void gatherBlocks(VectorD *full, const VectorD *block, const Run *run) {
  MPI_Allgatherv(block->c, run->nb_line_proc_in_use, MPI_DOUBLE, full->c, run->nb_line_for_proc,
                 run->first_line_for_proc, MPI_DOUBLE, run->comm);
}

// The root's `full` dealt out into every process's `block` by the partition.
static void scatterBlocks(Vector *block, const Vector *full, const Run *run) {
  MPI_Scatterv(full->c, run->nb_line_for_proc, run->first_line_for_proc, MPI_FLOAT, block->c,
               run->nb_line_proc_in_use, MPI_FLOAT, 0, run->comm);
}

// One matrix row, `width` floats with tag 0, from the root to `destination`.
static void sendRow(const float *row, int32_t width, int32_t destination, MPI_Comm comm) {
  MPI_Send(row, width, MPI_FLOAT, destination, 0, comm);
}

static void receiveRow(float *row, int32_t width, MPI_Comm comm) {
  MPI_Status status;
  MPI_Recv(row, width, MPI_FLOAT, 0, 0, comm, &status);
}

// ---------------------------------------------------------------- set-up
static bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int32_t parseSizeArgument(const char *text) {
  const char *c = text;
  while (isCSpace(*c)) ++c;
  bool negative = false;
  if (*c == '+' || *c == '-') {
    negative = *c == '-';
    ++c;
  }
  // The magnitude stops growing once it is past every int32_t, so that a
  // long run of digits cannot overflow it.
  const int64_t beyond = (int64_t)INT32_MAX + 1;
  int64_t magnitude = 0;
  for (; *c >= '0' && *c <= '9'; ++c) {
    if (magnitude < beyond) magnitude = magnitude * 10 + (*c - '0');
  }
  if (negative) return magnitude >= beyond ? INT32_MIN : (int32_t)-magnitude;
  return magnitude > INT32_MAX ? INT32_MAX : (int32_t)magnitude;
}

int32_t readSize(int argc, char *const *argv, bool *fromCommandLine) {
  *fromCommandLine = false;
  if (argc != 2) return DEFAULT_SIZE;
  const int32_t bufEntU = parseSizeArgument(argv[1]);
  if (bufEntU <= 0) return DEFAULT_SIZE;
  *fromCommandLine = true;
  return bufEntU;
}

void computeRowPartition(int32_t nb_ligne_tot, int32_t nbProc, int32_t *nb_line_for_proc,
                         int32_t *first_line_for_proc) {
  const int32_t nb_ligne_par_proc_default = nb_ligne_tot / nbProc;
  const int32_t remainder = nb_ligne_tot - nb_ligne_par_proc_default * nbProc;
  for (int32_t i = 0; i < nbProc; ++i) nb_line_for_proc[i] = nb_ligne_par_proc_default;
  for (int32_t i = 0; i < remainder; ++i) nb_line_for_proc[i] += 1;
  first_line_for_proc[0] = 0;
  for (int32_t i = 1; i < nbProc; ++i)
    first_line_for_proc[i] = first_line_for_proc[i - 1] + nb_line_for_proc[i - 1];
}

static int32_t *allocateCounts(int32_t count) {
  int32_t *counts = (int32_t *)malloc((size_t)count * sizeof(int32_t));
  if (counts == nullptr) failWith(STATUS_ALLOCATION);
  return counts;
}

void setUpRun(Run *run, int32_t sizeMatrix, bool sizeFromCommandLine, uint32_t seed,
              MPI_Comm comm) {
  *run = Run{};
  run->comm = comm;
  run->sizeMatrix = sizeMatrix;
  run->settings = MPICG_SETTINGS;
  int rank = 0;
  int size = 0;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  run->rank = rank;
  run->nbProc = size;

  if (sizeFromCommandLine && run->rank == 0) {
    outputPrintf("You have defined a %d sized problem.\n", sizeMatrix);
    // Out at once: should any process fail later on, the launcher kills the
    // root, and whatever is still in its buffer is lost.
    flushOutput();
  }

  // Every process seeds its own generator; only the root draws.
  seedRandom(seed);

  run->nb_line_for_proc = allocateCounts(run->nbProc);
  run->first_line_for_proc = allocateCounts(run->nbProc);
  computeRowPartition(sizeMatrix, run->nbProc, run->nb_line_for_proc, run->first_line_for_proc);
  run->nb_line_proc_in_use = run->nb_line_for_proc[run->rank];
}

// ---------------------------------------------------------------- generation
void createSystemObjects(Run *run) {
  const int32_t n = run->sizeMatrix;
  const int32_t m = run->nb_line_proc_in_use;
  run->b_tot = allocateVector(n);
  run->b = allocateVector(m);
  run->A = allocateMatrix(m, n);
  // On the root the block's rows are to be A_tot's first rows: the rows made
  // for it go back before A_tot is made, so the root never holds the block
  // twice (an allocation large enough for huge pages is already resident).
  if (run->rank == 0) {
    giveBackRows(run->A);
    run->A_borrows_rows = true;
  }
  run->x_tot = allocateVector(n);
  fillVector(run->x_tot, 0.0f);
  if (run->rank == 0) run->A_tot = allocateMatrix(n, n);
}

void setMatrixSymmetry(Run *run, bool matrixSymmetric) { run->symmetric_block = matrixSymmetric; }

void generateSystem(Run *run) {
  setMatrixSymmetry(run, true);
  if (run->rank != 0) return;
  Matrix *A_tot = run->A_tot;
  initProbVector(run->b_tot, 1);
  initProbMatrixSymetric(A_tot, 1);
  // Rows 1 .. n-1 become diagonally dominant; row 0 keeps its drawn diagonal
  // in [0, 1). (float)n is exact for every n whose matrix fits in memory.
  const int32_t n = A_tot->width;
  for (int32_t i = 1; i < n; ++i) A_tot->c[i][i] = A_tot->c[i][i] + (float)n;
}

void distributeSystem(Run *run) {
  const int32_t n = run->sizeMatrix;
  if (run->rank == 0) {
    for (int32_t proc = 1; proc < run->nbProc; ++proc) {
      const int32_t first = run->first_line_for_proc[proc];
      const int32_t end = first + run->nb_line_for_proc[proc];
      for (int32_t i = first; i < end; ++i) sendRow(run->A_tot->c[i], n, proc, run->comm);
    }
    borrowRows(run->A, run->A_tot, 0);
  } else {
    // Rows arrive in the order sent: row i of the block is global row
    // first_line_for_proc[rank] + i.
    for (int32_t i = 0; i < run->nb_line_proc_in_use; ++i) receiveRow(run->A->c[i], n, run->comm);
  }
  scatterBlocks(run->b, run->b_tot, run);
}

void generateAndDistribute(Run *run) {
  createSystemObjects(run);
  generateSystem(run);
  distributeSystem(run);
}

// ---------------------------------------------------------------- solve
// The walk of a symmetric block reads 1/(2P) of the block's bytes less than
// the row product but does more work per byte it reads. Where the whole
// matrix stays in the last-level cache (32 MiB on the development machine)
// the products wait on that work rather than on memory, and the saving pays
// on one or two processes only: at n = 2000 (16 MB) the walk's solve took
// 0.63 to 0.85 of the row product's per product at P = 1 and 2, about the
// same at P = 3, and 1.05 to 1.13 at P = 4 and 8. Beyond the cache it paid at
// every process count measured (P = 1 to 8, n = 4000 to 16000).
constexpr double CACHED_MATRIX_BYTES = double(32 << 20);

bool symmetricWalkPays(int32_t sizeMatrix, int32_t nbProc) {
  return nbProc <= 2 || 4.0 * sizeMatrix * sizeMatrix > CACHED_MATRIX_BYTES;
}

// Ax = this process's rows times the full vector x. On a symmetric block,
// where it pays, the pairs of the diagonal part are read once; the bits are
// the same either way. The block is the run's A, or a system's in another
// precision; a float system's rows are the run's triangle where it has one.
template <class V, class M>
static void blockProduct(V *Ax, const V *x, const M *A, const Run *run) {
  const int32_t m = run->nb_line_proc_in_use;
  if constexpr (std::is_same_v<V, Vector>)
    if (run->triangle != nullptr) return triangleBlockProduct(Ax, x, run->triangle, run->comm);
  if (run->symmetric_block && symmetricWalkPays(run->sizeMatrix, run->nbProc))
    prod_sym_mat_vec_p(Ax, A, x, 0, m, run->first_line_for_proc[run->rank]);
  else
    prod_mat_vec_p(Ax, A, x, 0, m);
}

void blockProduct(Vector *Ax, const Vector *x, const Run *run) { blockProduct(Ax, x, run->A, run); }

// The loop's product of system s: the float systems' from the run's block
// (its triangle where it has one), the double system's from its own
// triangle where it has one, else from its rows.
template <class S, class V>
static void systemProduct(V *Ax, const V *x, S *s, const Run *run) {
  if constexpr (std::is_same_v<S, DoubleSystem>)
    if (s->triangle != nullptr) return triangleBlockProduct(Ax, x, s->triangle, run->comm);
  blockProduct(Ax, x, s->A, run);
}

float summedDot(const Vector *u, const Vector *v, const Run *run) {
  const int32_t m = run->nb_line_proc_in_use;
  switch (run->settings.dot) {
    case DOT_EXACT: {
      ExactAccumulator acc;
      exact_acc_clear(&acc);
      prod_vec_t_vec_exact_p(&acc, u, v, 0, m);
      return exactSumOverProcesses(&acc, run->comm);
    }
    case DOT_BLOCKED:
      break;
  }
  return sumOverProcesses(prod_vec_t_vec_p(u, v, 0, m), run->comm);
}

double summedDotWide(const Vector *u, const Vector *v, const Run *run) {
  ExactAccumulator acc;
  exact_acc_clear(&acc);
  prod_vec_t_vec_exact_p(&acc, u, v, 0, run->nb_line_proc_in_use);
  return exactSumOverProcessesWide(&acc, run->comm);
}

double summedDotWide(const VectorD *u, const VectorD *v, const Run *run) {
  ExactAccumulatorD acc;
  exact_acc_clear(&acc);
  prod_vec_t_vec_exact_p(&acc, u, v, 0, run->nb_line_proc_in_use);
  return exactSumOverProcesses(&acc, run->comm);
}

double summedDot(const VectorD *u, const VectorD *v, const Run *run) {
  if (run->settings.dot == DOT_EXACT) return summedDotWide(u, v, run);
  return sumOverProcesses(prod_vec_t_vec_p(u, v, 0, run->nb_line_proc_in_use), run->comm);
}

// The stopping test on a summed squared norm (float, or double): strictly
// below epsilon, or at or below stop_norm2. A not-a-number meets neither.
template <class T>
static bool meetsTolerance(T norm_r_2, const Run *run) {
  return T(run->settings.epsilon) > norm_r_2 || double(norm_r_2) <= run->settings.stop_norm2;
}

// A squared norm of the loop's vectors in the units of b: the loop runs on
// 2^scale_exponent b (0 without the verdict). Exact in double.
static double inUnitsOfB(double norm2, const Run *run) {
  return std::ldexp(norm2, -2 * run->scale_exponent);
}

// The root's monitor line: loop passes done, |r|, seconds since the start.
static void monitorIteration(const Run *run, int32_t pass, double norm_r_2, double start) {
  if (!run->settings.monitor || run->rank != 0) return;
  std::fprintf(stderr, "iteration %d residual_norm %.9e elapsed %.6f s\n", pass,
               std::sqrt(norm_r_2), MPI_Wtime() - start);
}

// The root's line for a replacement of the residual by the true one.
static void monitorReplacement(const Run *run, int32_t pass, double recursive2, double true2,
                               double start) {
  if (!run->settings.monitor || run->rank != 0) return;
  std::fprintf(stderr,
               "replacement %d after iteration %d recursive_residual_norm %.9e "
               "true_residual_norm %.9e elapsed %.6f s\n",
               run->replacements, pass, std::sqrt(recursive2), std::sqrt(true2),
               MPI_Wtime() - start);
}

// ---------------------------------------------------------------- the loop's objects
static void releaseVector(Vector **vector) {
  if (*vector != nullptr) freeVector(*vector);
  *vector = nullptr;
}

static void releaseVector(VectorD **vector) {
  if (*vector != nullptr) freeVector(*vector);
  *vector = nullptr;
}

// *vector made unless it is there already; false when memory cannot be had.
template <class V>
static bool madeVector(V **vector, int32_t size) {
  using T = std::remove_pointer_t<decltype(V::c)>;
  if (*vector == nullptr) *vector = tryAllocateVectorOf<T>(size);
  return *vector != nullptr;
}

bool tryAllocateLoopVectors(DoubleSystem *s, int32_t m, int32_t n) {
  if (s->z == s->r) s->z = nullptr;
  const bool made = madeVector(&s->r, m) && madeVector(&s->p, m) && madeVector(&s->p_tot, n) &&
                    madeVector(&s->Ax, m) && madeVector(&s->x, m) && madeVector(&s->x_tot, n) &&
                    madeVector(&s->Ax_true, m) && madeVector(&s->b_scaled, m) &&
                    madeVector(&s->x_base, m) &&
                    (s->preconditioner == nullptr || madeVector(&s->z, m));
  if (s->z == nullptr) s->z = s->r;
  s->x_scratch = s->Ax;
  if (made) fillVector(s->x_tot, 0.0);
  return made;
}

bool tryAllocateLoopVectors(MixedSystem *s, int32_t m, int32_t n, bool preconditioned) {
  if (s->z == s->r) s->z = nullptr;
  const bool made = madeVector(&s->r, m) && madeVector(&s->p, m) && madeVector(&s->p_tot, n) &&
                    madeVector(&s->Ax, m) && (!preconditioned || madeVector(&s->z, m)) &&
                    madeVector(&s->x, m) && madeVector(&s->x_tot, n) && madeVector(&s->r_true, m) &&
                    madeVector(&s->Ax_true, m) && madeVector(&s->x_scratch, m) &&
                    madeVector(&s->b_scaled, m) && madeVector(&s->x_base, m);
  if (s->z == nullptr) s->z = s->r;
  if (made) fillVector(s->x_tot, 0.0);
  return made;
}

void allocateLoopVectors(DoubleSystem *s, int32_t m, int32_t n) {
  if (!tryAllocateLoopVectors(s, m, n)) failWith(STATUS_ALLOCATION);
}

void allocateLoopVectors(MixedSystem *s, int32_t m, int32_t n, bool preconditioned) {
  if (!tryAllocateLoopVectors(s, m, n, preconditioned)) failWith(STATUS_ALLOCATION);
}

void releaseLoopVectors(DoubleSystem *s) {
  if (s->z == s->r) s->z = nullptr;
  for (VectorD **v : {&s->r, &s->p, &s->p_tot, &s->Ax, &s->x, &s->x_tot, &s->z, &s->b_scaled,
                      &s->x_base, &s->Ax_true})
    releaseVector(v);
  s->x_scratch = nullptr;
}

void releaseLoopVectors(MixedSystem *s) {
  if (s->z == s->r) s->z = nullptr;
  for (Vector **v : {&s->r, &s->p, &s->p_tot, &s->Ax, &s->z}) releaseVector(v);
  for (VectorD **v :
       {&s->x, &s->x_tot, &s->b_scaled, &s->x_base, &s->x_scratch, &s->r_true, &s->Ax_true})
    releaseVector(v);
}

// ---------------------------------------------------------------- the loop's steps
// The loop's solution into `into`: x itself until the first replacement;
// after it, x holds the current round's sum of steps and the solution is
// x_base + x, rounded once.
template <class S, class V>
static void currentSolution(V *into, const S *s, const Run *run) {
  if (run->replacements == 0)
    copyVector(s->x, into);
  else
    sum_vec_alpha_vec_p(into, s->x_base, 1.0f, s->x, 0, run->nb_line_proc_in_use);
}

static void countTrueResidual(Run *run) {
  ++run->products;
  ++run->true_residuals;
}

// r = 2^e b - A solution, the true residual (the solution gathered into
// x_tot for the product, formed in double: true_residual.h); its squared
// norm summed exactly, in the units of b.
static double trueResidualIntoR(const Vector *solution, SingleSystem *s, Run *run) {
  gatherBlocks(s->x_tot, solution, run);
  if (run->triangle != nullptr)
    triangleResidualInDouble(s->r, s->b_scaled, s->x_tot, run->triangle, run->comm);
  else
    residualInDouble(s->r, s->b_scaled, s->A, s->x_tot, run->nb_line_proc_in_use);
  countTrueResidual(run);
  return inUnitsOfB(summedDotWide(s->r, s->r, run), run);
}

// x_tot = 2^-e times the solution gathered: the x the user gets from it.
template <class S, class V>
static void gatherInUnitsOfB(S *s, const V *solution, const Run *run) {
  gatherBlocks(s->x_tot, solution, run);
  for (int32_t j = 0; j < s->x_tot->size; ++j)
    s->x_tot->c[j] = std::ldexp(s->x_tot->c[j], -run->scale_exponent);
}

// In double, formed at the user's scale: x_tot = 2^-e solution, each row's
// product in double (the row product of A, or the triangle's), r = b - A x_tot summed exactly —
// the steps wideTrueResidual2 takes on the x written, so that its figure is
// this one — then r scaled to the loop's 2^e b. Within double's normal range
// every step is the one at the loop's scale times a power of two.
static double trueResidualIntoR(const VectorD *solution, DoubleSystem *s, Run *run) {
  const int32_t m = run->nb_line_proc_in_use;
  gatherInUnitsOfB(s, solution, run);
  if (s->triangle != nullptr)
    triangleBlockProduct(s->Ax_true, s->x_tot, s->triangle, run->comm);
  else
    prod_mat_vec_p(s->Ax_true, s->A, s->x_tot, 0, m);
  sum_vec_alpha_vec_p(s->r, s->b, -1.0, s->Ax_true, 0, m);
  countTrueResidual(run);
  const double norm2 = summedDotWide(s->r, s->r, run);
  for (int32_t i = 0; i < m; ++i) s->r->c[i] = std::ldexp(s->r->c[i], run->scale_exponent);
  return norm2;
}

// In mixed precision from both float parts, each row's products in double,
// at the user's scale as in double precision: r_true = b - A_hi x - A_lo x
// (from the triangles, b - (A_hi + A_lo) x, each pair added exactly)
// and its squared norm summed exactly; then, at the loop's scale, r_true
// rounded to float replaces the loop's residual.
static double trueResidualIntoR(const VectorD *solution, MixedSystem *s, Run *run) {
  const int32_t m = run->nb_line_proc_in_use;
  gatherInUnitsOfB(s, solution, run);
  if (s->triangle != nullptr) {
    triangleProductInDouble(s->Ax_true, s->x_tot, s->triangle, s->triangle_lo, run->comm);
    sum_vec_alpha_vec_p(s->r_true, s->b, -1.0, s->Ax_true, 0, m);
  } else {
    prod_mat_vec_p(s->Ax_true, s->A, s->x_tot, 0, m);
    sum_vec_alpha_vec_p(s->r_true, s->b, -1.0, s->Ax_true, 0, m);
  }
  if (s->triangle == nullptr && s->A_lo != nullptr) {
    prod_mat_vec_p(s->Ax_true, s->A_lo, s->x_tot, 0, m);
    sum_vec_alpha_vec_p(s->r_true, s->r_true, -1.0, s->Ax_true, 0, m);
  }
  countTrueResidual(run);
  const double norm2 = summedDotWide(s->r_true, s->r_true, run);
  for (int32_t i = 0; i < m; ++i)
    s->r->c[i] = static_cast<float>(std::ldexp(s->r_true->c[i], run->scale_exponent));
  return norm2;
}

// Whether the loop's last true residual, r = 2^e b - A x formed of its
// solution x at its own scale (x gathered in x_tot), gives bit for bit the
// figure the written solution 2^-e x gives against b. Products of floats are
// exact in double at any scale, so every sum of residualInDouble and the
// exact sum of r.r are those at the user's scale times a power of two,
// wherever x, b and the rounded residual keep their values between the two
// scales: x and b exact both ways, each r_i normal at both scales, or zero
// where the user's scale is the smaller or the row's sum in double is
// exactly zero (a row solved exactly: the row is summed again to tell; with
// triangle storage it is not, and such a row says no).
// Agreed over the processes.
static bool sameAtTheUsersScale(const SingleSystem *s, const Run *run) {
  const int32_t e = run->scale_exponent;
  if (e == 0) return true; // the same operations on the same values
  int same = 1;
  for (int32_t i = 0; i < run->nb_line_proc_in_use && same != 0; ++i) {
    const float x = s->x->c[i];
    const float r = s->r->c[i];
    const bool exact =
        std::ldexp(std::ldexp(x, -e), e) == x && std::ldexp(s->b_scaled->c[i], -e) == s->b->c[i];
    // A triangle's row is summed only across processes: a zero there is
    // not taken as exact, and the written x is judged afresh.
    const bool kept =
        r == 0.0f ? e > 0 || (run->triangle == nullptr &&
                              rowResidualInDouble(s->A->c[i], s->b_scaled->c[i], s->x_tot) == 0.0)
                  : std::isnormal(r) && std::isnormal(std::ldexp(r, -e));
    same = exact && kept;
  }
  MPI_Allreduce(MPI_IN_PLACE, &same, 1, MPI_INT, MPI_MIN, run->comm);
  return same != 0;
}

// The double and mixed systems form their true residuals at the user's
// scale: the figure is that of the x they leave.
template <class S>
static bool sameAtTheUsersScale(const S *, const Run *) {
  return true;
}

// The verdict's start: |b|^2 summed exactly, the scale 2^e, r = p = 2^e b
// (the residual of x = 0); b_scaled and x_base of the solution's type.
template <class S>
static void startOnScaledRhs(S *s, Run *run) {
  using X = typename S::X;
  const int32_t m = run->nb_line_proc_in_use;
  run->rhs_norm2 = summedDotWide(s->b, s->b, run);
  run->scale_exponent = rhsScaleExponent(run->rhs_norm2);
  if (s->b_scaled == nullptr) s->b_scaled = allocateVectorOf<X>(m);
  if (s->x_base == nullptr) s->x_base = allocateVectorOf<X>(m);
  fillVector(s->x_base, 0.0f);
  for (int32_t i = 0; i < m; ++i) s->b_scaled->c[i] = std::ldexp(s->b->c[i], run->scale_exponent);
  for (int32_t i = 0; i < m; ++i) s->r->c[i] = static_cast<typename S::T>(s->b_scaled->c[i]);
}

// z = M^-1 r on this process's rows and r.z summed, with r.r into
// *norm_r_2: with no preconditioner z is r itself and r.z that norm, one
// sum as in mpicg's loop. The float loops take the run's preconditioner;
// the double loop its own, set up on A in double.
template <class S, class T>
static T preconditionResidual(S *s, T *norm_r_2, const Run *run) {
  *norm_r_2 = summedDot(s->r, s->r, run);
  if (run->preconditioner == nullptr) return *norm_r_2;
  applyPreconditioner(s->z, s->r, run->preconditioner, run->comm);
  return summedDot(s->r, s->z, run);
}

static double preconditionResidual(DoubleSystem *s, double *norm_r_2, const Run *run) {
  *norm_r_2 = summedDot(s->r, s->r, run);
  if (s->preconditioner == nullptr) return *norm_r_2;
  applyPreconditioner(s->z, s->r, s->preconditioner, run->comm);
  return summedDot(s->r, s->z, run);
}

// The first residual without the verdict: r = b - A x_tot (x_tot = 0), as
// mpicg forms it.
static void startingResidual(SingleSystem *s, Run *run) {
  const int32_t m = run->nb_line_proc_in_use;
  blockProduct(s->Ax, s->x_tot, s->A, run);            // Ax = A x_tot, x_tot = 0
  sum_vec_alpha_vec_p(s->r, s->b, -1.0f, s->Ax, 0, m); // r = b - Ax
  ++run->products;
}

template <class S>
static void startingResidual(S *s, const Run *run) {
  // The double and mixed loops run with the verdict only; without it, b.
  for (int32_t i = 0; i < run->nb_line_proc_in_use; ++i)
    s->r->c[i] = static_cast<typename S::T>(s->b->c[i]);
}

// ---------------------------------------------------------------- the loop
// Conjugate gradient on system s, with the run's partition, settings,
// preconditioner and verdict. The single system's steps are mpicg's (and
// mpicg-solve's single precision) own, in their order. In mixed precision
// (T float, X double) the residual is replaced by the true one in double at
// every reliable update, the search direction kept.
template <class S>
static void conjugateGradient(S *s, Run *run) {
  using T = typename S::T;
  using X = typename S::X;
  constexpr bool MIXED = !std::is_same_v<T, X>;
  const int32_t m = run->nb_line_proc_in_use;
  VectorOf<T> *r = s->r;
  VectorOf<T> *p = s->p;
  VectorOf<T> *p_tot = s->p_tot;
  VectorOf<T> *Ax = s->Ax;
  VectorOf<X> *x = s->x;
  VectorOf<X> *solution = s->x_scratch; // a solution to be judged
  fillVector(x, 0.0f);
  // z = M^-1 r, the preconditioned residual: r itself without a preconditioner.
  VectorOf<T> *z = s->z;
  int32_t k = 0;
  int32_t pass = 0;
  StopReason reason = STOP_CAP;
  const bool verdict = run->settings.true_residual_verdict;
  run->scale_exponent = 0;
  run->rhs_norm2 = -1.0;
  run->true_residual_norm2 = -1.0;
  run->true_residual_final = false;
  run->replacements = 0;
  run->breakdown_pAp = 0.0;
  run->products = 0;
  run->true_residuals = 0;
  bool residual_of_x = false; // r is the true residual of the x left, formed last
  bool just_replaced = false; // no step taken since the last replacement

  // The clock covers the first residual, the iterations and the gathering of
  // the solution.
  double time_proc_in_use = MPI_Wtime();
  run->time_reduced = 0.0;

  StoppingRule rule = {};
  if (verdict) {
    startOnScaledRhs(s, run);
    rule = stoppingRule(run->settings, run->rhs_norm2);
  } else {
    startingResidual(s, run);
  }
  T norm_r_2_reduced = 0;                                  // r.r, the stopping test's
  T rho = preconditionResidual(s, &norm_r_2_reduced, run); // r.z
  copyVector(z, p);                                        // p = z
  monitorIteration(run, pass, inUnitsOfB(norm_r_2_reduced, run), time_proc_in_use);
  double best_true2 = -1.0;                            // the true residual of x_base, once replaced
  [[maybe_unused]] T updated_norm2 = norm_r_2_reduced; // mixed: r.r at the last update
  // b = 0: x = 0 is the exact solution, and no iteration can improve on it.
  bool solved = verdict && run->rhs_norm2 == 0.0;
  if (solved) {
    reason = STOP_TOLERANCE;
    run->true_residual_norm2 = 0.0; // |b - A 0| = 0 exactly, at any scale
    run->true_residual_final = true;
  }

  // The tolerance is tested only after an update, so one iteration always
  // runs; the iteration that meets it is not counted in k.
  while (!solved && k < run->settings.max_iterations) {
    gatherBlocks(p_tot, p, run);      // p_tot = all of p
    systemProduct(Ax, p_tot, s, run); // Ax = A p
    ++run->products;
    const T pAp_reduced = summedDot(p, Ax, run);
    // With A positive definite p.Ap > 0 unless p = 0; a residual of zero
    // (b = 0) is a solution, any other is a breakdown. x stays as it was.
    if (verdict && breakdownKind(pAp_reduced) != BREAKDOWN_NONE) {
      // x may already be a solution: the true residual says.
      run->breakdown_pAp = pAp_reduced;
      currentSolution(solution, s, run);
      run->true_residual_norm2 = trueResidualIntoR(solution, s, run);
      copyVector(solution, x);
      residual_of_x = true;
      reason = meetsRule(rule, run->true_residual_norm2) ? STOP_TOLERANCE : STOP_BREAKDOWN;
      break;
    }
    if (!verdict && run->settings.stop_on_breakdown && !(pAp_reduced > T(0))) {
      reason = meetsTolerance(norm_r_2_reduced, run) ? STOP_TOLERANCE : STOP_BREAKDOWN;
      break;
    }
    const T alpha = rho / pAp_reduced;           // alpha = r.z / p.Ap
    sum_vec_alpha_vec_p(x, x, alpha, p, 0, m);   // x = x + alpha p
    sum_vec_alpha_vec_p(r, r, -alpha, Ax, 0, m); // r = r - alpha Ap
    T norm_r_next_2_reduced = 0;
    T rho_next = preconditionResidual(s, &norm_r_next_2_reduced, run);
    monitorIteration(run, ++pass, inUnitsOfB(norm_r_next_2_reduced, run), time_proc_in_use);
    if constexpr (MIXED) {
      // A reliable update when the float residual has fallen by the ratio
      // since the last one, or meets the rule: the residual replaced by the
      // true one, p kept. The verdict is on the true residual.
      const bool meets = meetsRule(rule, inUnitsOfB(norm_r_next_2_reduced, run));
      const double ratio2 = s->update_ratio * s->update_ratio;
      if (verdict && (meets || double(norm_r_next_2_reduced) <= ratio2 * double(updated_norm2))) {
        const double true2 = trueResidualIntoR(x, s, run);
        run->true_residual_norm2 = true2;
        ++s->updates;
        if (meetsRule(rule, true2)) {
          norm_r_2_reduced = norm_r_next_2_reduced;
          reason = STOP_TOLERANCE;
          residual_of_x = true;
          break;
        }
        if (meets && replacementStagnates(true2, best_true2, run->settings.stagnation_ratio)) {
          // The float iteration reaches no further on this system.
          norm_r_2_reduced = norm_r_next_2_reduced;
          reason = STOP_STAGNATION;
          residual_of_x = true;
          break;
        }
        if (meets) best_true2 = best_true2 < 0.0 ? true2 : std::fmin(best_true2, true2);
        rho_next = preconditionResidual(s, &norm_r_next_2_reduced, run);
        updated_norm2 = norm_r_next_2_reduced;
      }
    } else if (verdict && meetsRule(rule, inUnitsOfB(norm_r_next_2_reduced, run))) {
      // The recursive residual meets the rule: the true one must as well.
      norm_r_2_reduced = norm_r_next_2_reduced;
      currentSolution(solution, s, run);
      const double true2 = trueResidualIntoR(solution, s, run);
      run->true_residual_norm2 = true2;
      if (meetsRule(rule, true2)) {
        copyVector(solution, x);
        reason = STOP_TOLERANCE;
        residual_of_x = true;
        break;
      }
      if (replacementStagnates(true2, best_true2, run->settings.stagnation_ratio)) {
        // Single precision reaches no further: x is the better of this
        // solution and the one of the last replacement.
        if (best_true2 >= 0.0 && !(true2 < best_true2)) {
          copyVector(s->x_base, x);
          run->true_residual_norm2 = best_true2;
        } else {
          copyVector(solution, x);
          residual_of_x = true;
        }
        reason = STOP_STAGNATION;
        break;
      }
      // The residual is replaced by the true one, far from the recursion's
      // (which met the rule), so the old direction no longer fits it: the
      // iteration starts again from this solution, x_base, with p = r and
      // the steps summed in x from 0 (rounded against their own size, not
      // against x_base's), and this iteration counts. Each round solves for
      // the correction of the last, as iterative refinement does.
      copyVector(solution, s->x_base);
      fillVector(x, 0.0f);
      best_true2 = true2;
      ++run->replacements;
      monitorReplacement(run, pass, inUnitsOfB(norm_r_next_2_reduced, run), true2,
                         time_proc_in_use);
      rho = preconditionResidual(s, &norm_r_2_reduced, run);
      copyVector(z, p); // p = z
      k = k + 1;
      just_replaced = true;
      continue;
    } else if (!verdict && meetsTolerance(norm_r_next_2_reduced, run)) {
      // Strict test on the squared norm: equality goes on, and a not-a-number
      // goes on to the cap (or, stopping on breakdowns, to the next p.Ap).
      norm_r_2_reduced = norm_r_next_2_reduced;
      reason = STOP_TOLERANCE;
      break;
    }
    const T beta = rho_next / rho;            // beta = r.z / the last r.z
    sum_vec_alpha_vec_p(p, z, beta, p, 0, m); // p = z + beta p
    rho = rho_next;
    norm_r_2_reduced = norm_r_next_2_reduced;
    k = k + 1;
    just_replaced = false;
    if (interruptRequested(run)) break;
  }
  // Every branch above depends on summed values only, so every process
  // leaves the loop with the same k and reason.

  if (verdict && reason == STOP_CAP) {
    // The cap (or an interrupt): the last iterate judged by its true
    // residual, the product the check after the solve would otherwise make.
    // Where a replacement's solution (x_base) had the smaller true residual,
    // that one is left instead, as at a stagnation: the x returned is the
    // best whose true residual is known. Mixed precision keeps no earlier
    // solution: x itself.
    if constexpr (MIXED) {
      run->true_residual_norm2 = trueResidualIntoR(x, s, run);
      residual_of_x = true;
    } else if (just_replaced) {
      // Stopped right after a replacement: the solution is x_base, whose
      // true residual r is.
      copyVector(s->x_base, x);
      run->true_residual_norm2 = best_true2;
      residual_of_x = true;
    } else {
      currentSolution(solution, s, run); // x, or x_base + the round's steps
      const double true2 = trueResidualIntoR(solution, s, run);
      if (best_true2 >= 0.0 && !(true2 < best_true2)) {
        copyVector(s->x_base, x);
        run->true_residual_norm2 = best_true2;
      } else {
        copyVector(solution, x);
        run->true_residual_norm2 = true2;
        residual_of_x = true;
      }
    }
  }
  if (verdict && !solved) {
    // Whether the check after the solve may take the loop's figure. The
    // double and mixed systems formed theirs of x_base at the user's scale
    // too; the single system's r is of the last solution judged only.
    run->true_residual_final =
        (residual_of_x || !std::is_same_v<S, SingleSystem>)&&sameAtTheUsersScale(s, run);
    // Back to the units of b: x = 2^-e (the loop's solution).
    for (int32_t i = 0; i < m; ++i) x->c[i] = std::ldexp(x->c[i], -run->scale_exponent);
  }
  gatherBlocks(s->x_tot, x, run); // x_tot = all of x
  time_proc_in_use = MPI_Wtime() - time_proc_in_use;
  run->k = k;
  run->reason = reason;
  run->residual_norm2 = inUnitsOfB(norm_r_2_reduced, run);
  run->time_proc_in_use = time_proc_in_use;
  // The root reports the sum of the processes' times, not their maximum.
  run->time_reduced = sumOnRoot(time_proc_in_use, run->comm);
}

bool tryAllocateSolveVectors(Run *run) {
  const int32_t n = run->sizeMatrix;
  const int32_t m = run->nb_line_proc_in_use;
  const bool verdict = run->settings.true_residual_verdict;
  return madeVector(&run->r, m) && madeVector(&run->p, m) && madeVector(&run->p_tot, n) &&
         madeVector(&run->Ax, m) && madeVector(&run->x, m) &&
         (run->preconditioner == nullptr || madeVector(&run->z, m)) &&
         (!verdict || (madeVector(&run->b_scaled, m) && madeVector(&run->x_base, m)));
}

void distributedSolve(Run *run) {
  if (!tryAllocateSolveVectors(run)) failWith(STATUS_ALLOCATION);
  SingleSystem s{};
  s.A = run->A;
  s.b = run->b;
  s.r = run->r;
  s.p = run->p;
  s.p_tot = run->p_tot;
  s.Ax = run->Ax;
  s.x = run->x;
  s.x_tot = run->x_tot;
  s.x_scratch = run->Ax; // spent where a solution is judged
  s.z = run->preconditioner != nullptr ? run->z : run->r;
  s.b_scaled = run->b_scaled;
  s.x_base = run->x_base;
  conjugateGradient(&s, run);
  // The verdict's vectors are the run's, which releases them.
  run->b_scaled = s.b_scaled;
  run->x_base = s.x_base;
}

double writtenTrueResidual2(Run *run) {
  double norm2 = run->true_residual_norm2;
  if (!run->true_residual_final) {
    if (run->triangle != nullptr)
      triangleResidualInDouble(run->r, run->b, run->x_tot, run->triangle, run->comm);
    else
      residualInDouble(run->r, run->b, run->A, run->x_tot, run->nb_line_proc_in_use);
    countTrueResidual(run);
    norm2 = summedDotWide(run->r, run->r, run);
  }
  holdVerdictTo(run, norm2);
  return norm2;
}

void holdVerdictTo(Run *run, double true_residual_norm2) {
  if (run->reason == STOP_TOLERANCE &&
      !meetsRule(stoppingRule(run->settings, run->rhs_norm2), true_residual_norm2))
    run->reason = STOP_STAGNATION;
}

void distributedSolve(Run *run, DoubleSystem *system) {
  allocateLoopVectors(system, run->nb_line_proc_in_use, run->sizeMatrix);
  conjugateGradient(system, run);
}

void distributedSolve(Run *run, MixedSystem *system) {
  allocateLoopVectors(system, run->nb_line_proc_in_use, run->sizeMatrix,
                      run->preconditioner != nullptr);
  system->updates = 0;
  conjugateGradient(system, run);
}

// ---------------------------------------------------------------- report
void printReport(Run *run) {
  outputPrintf("time for proc %d : %f\n", run->rank, run->time_proc_in_use);
  if (run->rank != 0) return;
  printSystem(run->A_tot, run->b_tot);
  outputPrintf("grad conj result : in %d step and %f s\n", run->k, run->time_reduced);
  outputText("x result : \n");
  printVector(run->x_tot);
  outputText("recaculating b = Ax gives : \n");
  prod_mat_vec(run->b_tot, run->A_tot, run->x_tot); // b_tot = A x
  printVector(run->b_tot);
}

void releaseRun(Run *run) {
  if (run->A_tot != nullptr) freeMatrix(run->A_tot); // with the rows A borrows
  run->A_tot = nullptr;
  if (run->A != nullptr) {
    if (run->A_borrows_rows) {
      freeBorrowingMatrix(run->A); // the rows are A_tot's, or were given back
    } else {
      freeMatrix(run->A);
    }
    run->A = nullptr;
  }
  delete run->triangle;
  run->triangle = nullptr;
  releaseVector(&run->b_tot);
  releaseVector(&run->b);
  releaseVector(&run->x_tot);
  releaseVector(&run->x);
  releaseVector(&run->p_tot);
  releaseVector(&run->p);
  releaseVector(&run->r);
  releaseVector(&run->Ax);
  releaseVector(&run->b_scaled);
  releaseVector(&run->z);
  releaseVector(&run->x_base);
  free(run->nb_line_for_proc);
  free(run->first_line_for_proc);
  run->nb_line_for_proc = nullptr;
  run->first_line_for_proc = nullptr;
}
