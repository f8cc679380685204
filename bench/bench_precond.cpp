// Preconditioner benchmark: the preconditioned conjugate gradient made of
// the library's kernels, exact dot products and precond/, on a float32 or
// float64 .npy system or a drawn one, each preconditioner asked for in turn.
//
//   mpiexec -n P bench_precond (--matrix A.npy [--rhs b.npy] | --size N [--seed S])
//       [--preconditioner LIST] [--partition blocks|mpicg] [--residual double|exact|float]
//       [--monitor] [--row-product] [--rtol R]
//       [--max-iterations N] [--fixed-iterations N] [--solution-prefix PREFIX]
//       [--name NAME] [--reps R] [--warmup W] [--csv | --csv-header]
//
// LIST: comma-separated kinds, each none, jacobi, block-jacobi[:B] or
// pivoted-cholesky[:K[:RIDGE]] (B = 128, K = 100, ridge chosen by default).
// Without --rhs, b = A 1, each row's sum in double rounded to float.
// --partition blocks (the default) deals rows in whole blocks of the
// largest B asked for (computeBlockRowPartition; none asked: mpicg's rows);
// mpicg deals them as mpicg does, so that blocks straddle processes.
//
// The products: by the symmetric walk (prod_sym_mat_vec_p) where every
// process's diagonal block is symmetric bit for bit and symmetricWalkPays
// says so, as mpicg-solve takes them for a symmetric A; --row-product takes
// rows whole (prod_mat_vec_p). The same bits either way.
//
// The iteration, on each process's rows, every dot product an exact sum
// over all processes: x = 0, r = b, z = M^-1 r, p = z; per iteration gather
// p, Ap, alpha = r.z / p.Ap, x += alpha p, r -= alpha Ap, z = M^-1 r, then
// r.r and r.z in one reduction (for none, z is r and r.r alone). When
// r.r <= rtol^2 b.b, the true residual t = b - A x is formed: converged if
// t.t meets the same rule, else r = t (a replacement: z and r.z formed
// again, and the search restarts from it, p = z) and on; when 3
// (STALLED_REPLACEMENTS) replacements in a row have not lowered the least t.t
// of the replacements so far, it stops with "stagnation". p.Ap not positive
// stops with "breakdown", the cap with "cap". --residual: t formed in
// double (each row's sum of exact products in eight lanes, then b_i minus
// it, rounded once: the default, an error of about n 2^-53 |A| |x| before
// the rounding), exactly (the row's b_i - sum a_ij x_j summed without error,
// rounded once: at 1.7 ns a term, several products' time), or in the loop's
// own arithmetic (float: the row product, then the difference, whose error
// grows as eps |A| |x|: 2e-6 of |b| on 494_bus, 2.5e-3 on the digits
// kernel). Each is formed row by row on the row's process: the same bits on
// any number of processes. Keeping p through a replacement (van der
// Vorst and Ye's form) went on to diverge on 494_bus in float; restarting
// did not. --monitor writes each replacement on standard error.
// --fixed-iterations N runs N iterations with no test, for the time of one.
//
// Figures: each repetition runs every kind in turn on the same rows (side
// by side), set-up and solve each from a barrier, times the maximum over the
// processes; medians over R kept repetitions after W discarded ones. The
// true relative residual printed is |b - A x| / |b| in double (each row's
// sum in double); a "converged" whose figure exceeds 1.01 rtol ends the
// program with status 1. After each solve 21 applications of M^-1 alone are timed,
// each from a barrier (median of their maxima over the processes), and
// given as a fraction of one iteration of the first kind listed. Every repetition of a kind must
// give the same x bits (printed as a hash, the same on any number of processes), else exit 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <mpi.h>

#include "algebre.h"
#include "drawn_system.h"
#include "exact_dot.h"
#include "main.h"
#include "npy_file.h"
#include "preconditioner.h"
#include "repetitions.h"

namespace {

const char *USAGE =
    "usage: bench_precond (--matrix A.npy [--rhs b.npy] | --size N [--seed S])\n"
    "         [--preconditioner none,jacobi,block-jacobi[:B],pivoted-cholesky[:K[:RIDGE]]]\n"
    "         [--partition blocks|mpicg] [--residual double|exact|float] [--monitor] "
    "[--row-product] [--rtol R] [--max-iterations N] [--fixed-iterations N]\n"
    "         [--solution-prefix PREFIX] [--name NAME] [--reps R] [--warmup W] [--csv | "
    "--csv-header]\n";

enum Residual { RESIDUAL_FLOAT, RESIDUAL_DOUBLE, RESIDUAL_EXACT };

struct Options {
  std::string matrix, rhs, solution_prefix, name;
  int32_t size = 0;
  bool mpicg_partition = false;
  Residual residual = RESIDUAL_DOUBLE;
  bool monitor = false;
  bool row_product = false;
  double rtol = 1e-6;
  int32_t max_iterations = 20000;
  int32_t fixed_iterations = 0;
  std::vector<PreconditionerSettings> kinds;
  Repetitions run{5, 1, 1, false, false};
};

int rankOf(MPI_Comm comm) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  return rank;
}

[[noreturn]] void fail(const std::string &line) {
  if (rankOf(MPI_COMM_WORLD) == 0) std::fprintf(stderr, "bench_precond: %s\n", line.c_str());
  MPI_Finalize();
  std::exit(1);
}

bool parseKind(const std::string &text, PreconditionerSettings *s) {
  const std::string head = text.substr(0, text.find(':'));
  PreconditionerKind kind;
  if (!preconditionerFromName(head.c_str(), &kind)) return false;
  *s = defaultPreconditionerSettings(kind);
  if (head.size() == text.size()) return true;
  std::string rest = text.substr(head.size() + 1);
  const size_t colon = rest.find(':');
  const int32_t value = std::atoi(rest.substr(0, colon).c_str());
  if (kind == PRECONDITIONER_BLOCK_JACOBI && colon == std::string::npos) {
    s->block_size = value;
  } else if (kind == PRECONDITIONER_PIVOTED_CHOLESKY) {
    s->rank = value;
    if (colon != std::string::npos) s->ridge = std::atof(rest.substr(colon + 1).c_str());
  } else {
    return false;
  }
  return true;
}

Options readOptions(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const bool hasValue = i + 1 < argc;
    if (readRepetitionWord(argc, argv, i, o.run)) continue;
    if (word == "--monitor" || word == "--row-product") {
      (word == "--monitor" ? o.monitor : o.row_product) = true;
      continue;
    }
    if (!hasValue) exitWithUsage(USAGE);
    const std::string value = argv[++i];
    if (word == "--matrix")
      o.matrix = value;
    else if (word == "--rhs")
      o.rhs = value;
    else if (word == "--size")
      o.size = std::atoi(value.c_str());
    else if (word == "--rtol")
      o.rtol = std::atof(value.c_str());
    else if (word == "--max-iterations")
      o.max_iterations = std::atoi(value.c_str());
    else if (word == "--fixed-iterations")
      o.fixed_iterations = std::atoi(value.c_str());
    else if (word == "--solution-prefix")
      o.solution_prefix = value;
    else if (word == "--name")
      o.name = value;
    else if (word == "--residual" && (value == "float" || value == "double" || value == "exact"))
      o.residual = value == "float"    ? RESIDUAL_FLOAT
                   : value == "double" ? RESIDUAL_DOUBLE
                                       : RESIDUAL_EXACT;
    else if (word == "--partition" && (value == "blocks" || value == "mpicg"))
      o.mpicg_partition = value == "mpicg";
    else if (word == "--preconditioner") {
      size_t from = 0;
      while (from <= value.size()) {
        const size_t comma = std::min(value.find(',', from), value.size());
        PreconditionerSettings s;
        if (!parseKind(value.substr(from, comma - from), &s)) exitWithUsage(USAGE);
        o.kinds.push_back(s);
        from = comma + 1;
      }
    } else
      exitWithUsage(USAGE);
  }
  if (o.kinds.empty()) o.kinds.push_back(defaultPreconditionerSettings(PRECONDITIONER_JACOBI));
  if (!o.run.csvHeader && (o.matrix.empty() == (o.size <= 0) || !repetitionsValid(o.run)))
    exitWithUsage(USAGE);
  if (o.name.empty()) o.name = o.matrix.empty() ? "drawn" + std::to_string(o.size) : o.matrix;
  return o;
}

std::string labelOf(const PreconditionerSettings &s) {
  char text[96];
  if (s.kind == PRECONDITIONER_BLOCK_JACOBI)
    std::snprintf(text, sizeof text, "block-jacobi-%d", s.block_size);
  else if (s.kind == PRECONDITIONER_PIVOTED_CHOLESKY && s.ridge > 0.0)
    std::snprintf(text, sizeof text, "pivoted-cholesky-%d-ridge%g", s.rank, s.ridge);
  else if (s.kind == PRECONDITIONER_PIVOTED_CHOLESKY)
    std::snprintf(text, sizeof text, "pivoted-cholesky-%d", s.rank);
  else
    std::snprintf(text, sizeof text, "%s", preconditionerName(s.kind));
  return text;
}

// ---------------------------------------------------------------- the system
struct System {
  int32_t n = 0, first = 0, m = 0;
  std::vector<int32_t> counts, firsts;
  Matrix *A = nullptr;         // this process's rows
  Vector *b = nullptr;         // this process's slice
  bool symmetric_walk = false; // products by prod_sym_mat_vec_p
};

// Ap = this process's rows times p_full: where every process's diagonal
// block is symmetric bit for bit and the walk pays (symmetricWalkPays, as
// mpicg-solve decides it), by the symmetric walk; the same bits either way.
void blockProduct(Vector *Ap, const System &s, const Vector *p_full) {
  if (s.symmetric_walk)
    prod_sym_mat_vec_p(Ap, s.A, p_full, 0, s.m, s.first);
  else
    prod_mat_vec_p(Ap, s.A, p_full, 0, s.m);
}

// Reads count bytes at offset, whole, or fails naming the file.
void readAt(int fd, void *to, size_t count, uint64_t offset, const std::string &path) {
  char *at = static_cast<char *>(to);
  while (count > 0) {
    const ssize_t got = pread(fd, at, count, off_t(offset));
    if (got <= 0) fail(path + ": cannot read (cut short?)");
    at += got;
    count -= size_t(got);
    offset += uint64_t(got);
  }
}

int openNpy(const std::string &path, NpyHeader *header) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) fail(path + ": cannot open");
  struct stat st {};
  fstat(fd, &st);
  std::vector<unsigned char> start(std::min<size_t>(size_t(st.st_size), NPY_MAX_HEADER_BYTES));
  readAt(fd, start.data(), start.size(), 0, path);
  std::string refused;
  if (!parseNpyHeader(start.data(), start.size(), header, &refused) ||
      !checkNpyDataSize(*header, uint64_t(st.st_size), &refused))
    fail(path + ": " + refused);
  return fd;
}

void loadSystem(System *s, const Options &o, MPI_Comm comm) {
  int size = 0;
  MPI_Comm_size(comm, &size);
  const int rank = rankOf(comm);
  NpyHeader header{};
  int fd = -1;
  if (!o.matrix.empty()) {
    fd = openNpy(o.matrix, &header);
    if (header.shape.size() != 2 || header.shape[0] != header.shape[1] || header.shape[0] < 1 ||
        header.shape[0] > INT32_MAX)
      fail(o.matrix + ": not a square matrix");
    s->n = int32_t(header.shape[0]);
  } else {
    s->n = o.size;
  }
  int32_t B = 1;
  for (const PreconditionerSettings &k : o.kinds)
    if (k.kind == PRECONDITIONER_BLOCK_JACOBI) B = std::max(B, k.block_size);
  s->counts.resize(size_t(size));
  s->firsts.resize(size_t(size));
  if (o.mpicg_partition)
    computeRowPartition(s->n, size, s->counts.data(), s->firsts.data());
  else
    computeBlockRowPartition(s->n, size, B, s->counts.data(), s->firsts.data());
  s->first = s->firsts[size_t(rank)];
  s->m = s->counts[size_t(rank)];
  s->A = allocateMatrix(s->m, s->n);
  s->b = allocateVector(s->m);
  if (fd < 0) {
    drawSystemRows(s->A, s->b, s->n, s->first, o.run.seed);
    s->symmetric_walk = !o.row_product && symmetricWalkPays(s->n, size);
    return;
  }
  const size_t rowBytes = size_t(s->n) * header.itemBytes;
  std::vector<unsigned char> row(rowBytes);
  for (int32_t i = 0; i < s->m; ++i) {
    readAt(fd, row.data(), rowBytes, header.dataOffset + uint64_t(s->first + i) * rowBytes,
           o.matrix);
    convertNpyValues(header.dtype, row.data(), size_t(s->n), s->A->c[i]);
  }
  close(fd);
  int symmetric = 1;
  for (int32_t i = 0; i < s->m && symmetric; ++i)
    for (int32_t j = 0; j < i; ++j)
      if (std::memcmp(&s->A->c[i][s->first + j], &s->A->c[j][s->first + i], sizeof(float)) != 0) {
        symmetric = 0;
        break;
      }
  MPI_Allreduce(MPI_IN_PLACE, &symmetric, 1, MPI_INT, MPI_MIN, comm);
  s->symmetric_walk = symmetric == 1 && !o.row_product && symmetricWalkPays(s->n, size);
  if (!o.rhs.empty()) {
    NpyHeader bh{};
    const int bfd = openNpy(o.rhs, &bh);
    if (bh.shape.size() != 1 || bh.shape[0] != s->n) fail(o.rhs + ": not a vector of n elements");
    std::vector<unsigned char> slice(size_t(s->m) * bh.itemBytes + 1);
    readAt(bfd, slice.data(), size_t(s->m) * bh.itemBytes,
           bh.dataOffset + uint64_t(s->first) * bh.itemBytes, o.rhs);
    convertNpyValues(bh.dtype, slice.data(), size_t(s->m), s->b->c);
    close(bfd);
  } else {
    for (int32_t i = 0; i < s->m; ++i) {
      double sum = 0.0;
      for (int32_t j = 0; j < s->n; ++j) sum += double(s->A->c[i][j]);
      s->b->c[i] = float(sum);
    }
  }
}

// ---------------------------------------------------------------- the solve
// u[c] . v[c] for c < count, over all processes, exactly, in one reduction.
void exactSums(float *out, const Vector *const *u, const Vector *const *v, int count, int32_t m,
               MPI_Comm comm) {
  ExactAccumulator acc[2];
  for (int c = 0; c < count; ++c) {
    exact_acc_clear(&acc[c]);
    prod_vec_t_vec_exact_p(&acc[c], u[c], v[c], 0, m);
  }
  MPI_Allreduce(MPI_IN_PLACE, acc, count * EXACT_ACCUMULATOR_WORDS, MPI_INT64_T, MPI_SUM, comm);
  for (int c = 0; c < count; ++c) {
    exact_acc_normalise(&acc[c]);
    out[c] = exact_acc_round(&acc[c]);
  }
}

constexpr int32_t STALLED_REPLACEMENTS = 3;
constexpr int32_t APPLICATIONS_TIMED = 21;

struct Result {
  bool ok = false;
  std::string error;
  const char *status = "";
  int32_t iterations = 0, replacements = 0, rank_used = 0;
  double ridge = 0.0, true_relative = 0.0, setup = 0.0, solve = 0.0, apply = 0.0;
  size_t bytes = 0;
  uint32_t x_hash = 0;
};

uint32_t hashOf(const Vector *v) {
  uint32_t h = 2166136261u;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(v->c);
  for (size_t i = 0; i < size_t(v->size) * sizeof(float); ++i) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

void gather(Vector *full, const Vector *part, const System &s, MPI_Comm comm) {
  MPI_Allgatherv(part->c, s.m, MPI_FLOAT, full->c, s.counts.data(), s.firsts.data(), MPI_FLOAT,
                 comm);
}

// |b - A x| / |b| in double, every row's sums in double.
double trueRelative(const System &s, const Vector *x_full, MPI_Comm comm) {
  double sums[2] = {0.0, 0.0};
  for (int32_t i = 0; i < s.m; ++i) {
    double ax = 0.0;
    for (int32_t j = 0; j < s.n; ++j) ax += double(s.A->c[i][j]) * double(x_full->c[j]);
    const double t = double(s.b->c[i]) - ax;
    sums[0] += t * t;
    sums[1] += double(s.b->c[i]) * double(s.b->c[i]);
  }
  MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, comm);
  return std::sqrt(sums[0] / sums[1]);
}

// a . x over n elements in double: the products exact, summed in eight
// lanes (term k in lane k mod 8, the tail in lane 0), the lanes added
// pairwise; an error of about n 2^-53 sum |a_k x_k|.
double rowSumDouble(const float *a, const float *x, int32_t n) {
  double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int32_t k = 0;
  for (; k + 8 <= n; k += 8)
    for (int l = 0; l < 8; ++l) lane[l] = lane[l] + double(a[k + l]) * double(x[k + l]);
  for (; k < n; ++k) lane[0] = lane[0] + double(a[k]) * double(x[k]);
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// r = b - A x on this process's rows: in the loop's own arithmetic (the
// row product, then the difference, each rounded to float), in double
// (rowSumDouble, then b_i minus it, rounded once), or exactly (each row's
// b_i - sum a_ij x_j summed without error, rounded once).
void trueResidual(Vector *r, Vector *Ax, const System &s, const Vector *x_full, Residual kind) {
  if (kind == RESIDUAL_FLOAT) {
    prod_mat_vec_p(Ax, s.A, x_full, 0, s.m);
    sum_vec_alpha_vec_p(r, s.b, -1.0f, Ax, 0, s.m);
    return;
  }
  if (kind == RESIDUAL_DOUBLE) {
    for (int32_t i = 0; i < s.m; ++i)
      r->c[i] = float(double(s.b->c[i]) - rowSumDouble(s.A->c[i], x_full->c, s.n));
    return;
  }
  for (int32_t i = 0; i < s.m; ++i) {
    ExactAccumulator acc;
    exact_acc_clear(&acc);
    const Vector row{s.n, s.A->c[i], 0};
    prod_vec_t_vec_exact_p(&acc, &row, x_full, 0, s.n);
    exact_acc_add(&acc, s.b->c[i], -1.0f);
    r->c[i] = -exact_acc_round(&acc); // -(Ax - b): negation is exact
  }
}

// z = M^-1 r (for none z is r), then sums = r.r, r.z in one reduction.
void precondition(Vector *z, const Vector *r, const Preconditioner *pc, bool plain, float *sums,
                  int32_t m, MPI_Comm comm) {
  if (!plain) applyPreconditioner(z, r, pc, comm);
  const Vector *u[2] = {r, r}, *v[2] = {r, z};
  exactSums(sums, u, v, plain ? 1 : 2, m, comm);
  if (plain) sums[1] = sums[0];
}

Result solve(const System &s, const PreconditionerSettings &settings, const Options &o,
             Vector *x_full, MPI_Comm comm) {
  Result res;
  const int32_t m = s.m, n = s.n;
  Preconditioner pc;
  MPI_Barrier(comm);
  double t0 = MPI_Wtime();
  res.ok = setUpPreconditioner(&pc, settings, s.A, s.first, n, comm, &res.error);
  double local = MPI_Wtime() - t0;
  MPI_Allreduce(&local, &res.setup, 1, MPI_DOUBLE, MPI_MAX, comm);
  if (!res.ok) return res;
  res.rank_used = pc.rank_used;
  res.ridge = pc.ridge;
  res.bytes = preconditionerBytes(&pc);

  const bool plain = settings.kind == PRECONDITIONER_NONE;
  Vector *x = allocateVector(m), *r = allocateVector(m), *p = allocateVector(m);
  Vector *Ap = allocateVector(m), *zv = allocateVector(m), *p_full = allocateVector(n);
  Vector *z = plain ? r : zv;
  fillVector(x, 0.0f);
  MPI_Barrier(comm);
  t0 = MPI_Wtime();
  copyVector(s.b, r);
  float bb = 0.0f;
  {
    const Vector *u[1] = {s.b};
    exactSums(&bb, u, u, 1, m, comm);
  }
  const double goal = o.rtol * o.rtol * double(bb);
  float sums[2] = {0.0f, 0.0f}; // r.r, r.z
  precondition(z, r, &pc, plain, sums, m, comm);
  copyVector(z, p);
  float rz = sums[1];
  float best_replaced = INFINITY; // the least t.t of the replacements so far
  int32_t stalled = 0;            // replacements since it was last lowered
  res.status = "cap";
  const int32_t cap = o.fixed_iterations > 0 ? o.fixed_iterations : o.max_iterations;
  int32_t k = 0;
  while (k < cap) {
    gather(p_full, p, s, comm);
    blockProduct(Ap, s, p_full);
    float pAp = 0.0f;
    {
      const Vector *u[1] = {p}, *v[1] = {Ap};
      exactSums(&pAp, u, v, 1, m, comm);
    }
    ++k;
    if (!(pAp > 0.0f) && o.fixed_iterations == 0) {
      res.status = "breakdown";
      break;
    }
    const float alpha = rz / pAp;
    sum_vec_alpha_vec_p(x, x, alpha, p, 0, m);
    sum_vec_alpha_vec_p(r, r, -alpha, Ap, 0, m);
    precondition(z, r, &pc, plain, sums, m, comm);
    if (o.fixed_iterations == 0 && double(sums[0]) <= goal) {
      gather(x_full, x, s, comm);
      trueResidual(r, Ap, s, x_full, o.residual);
      float tt = 0.0f;
      {
        const Vector *u[1] = {r};
        exactSums(&tt, u, u, 1, m, comm);
      }
      if (double(tt) <= goal) {
        res.status = "converged";
        break;
      }
      if (o.monitor && rankOf(comm) == 0)
        std::fprintf(stderr, "%s: iteration %d, true relative residual %.3e, replaced\n",
                     labelOf(settings).c_str(), k, std::sqrt(double(tt) / double(bb)));
      if (tt < best_replaced) {
        best_replaced = tt;
        stalled = 0;
      } else if (++stalled == STALLED_REPLACEMENTS) {
        res.status = "stagnation";
        break;
      }
      ++res.replacements;
      precondition(z, r, &pc, plain, sums, m, comm);
      copyVector(z, p); // restart from the true residual
      rz = sums[1];
      continue;
    }
    const float beta = sums[1] / rz;
    sum_vec_alpha_vec_p(p, z, beta, p, 0, m);
    rz = sums[1];
  }
  gather(x_full, x, s, comm);
  local = MPI_Wtime() - t0;
  MPI_Allreduce(&local, &res.solve, 1, MPI_DOUBLE, MPI_MAX, comm);
  // The application alone: APPLICATIONS_TIMED of them, each from a barrier,
  // the median of their maxima over the processes.
  std::vector<double> applications;
  for (int32_t a = 0; a < APPLICATIONS_TIMED && !plain; ++a) {
    MPI_Barrier(comm);
    const double start = MPI_Wtime();
    applyPreconditioner(z, r, &pc, comm);
    double took = MPI_Wtime() - start, longest = 0.0;
    MPI_Allreduce(&took, &longest, 1, MPI_DOUBLE, MPI_MAX, comm);
    applications.push_back(longest);
  }
  res.apply = applications.empty() ? 0.0 : summarize(applications).median;
  res.iterations = k;
  res.x_hash = hashOf(x_full);
  res.true_relative = trueRelative(s, x_full, comm);
  for (Vector *v : {x, r, p, Ap, zv, p_full}) freeVector(v);
  releasePreconditioner(&pc);
  return res;
}

void writeSolution(const std::string &path, const Vector *x) {
  const std::string header = formatNpyHeader({x->size});
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(header.data(), 1, header.size(), f) != header.size() ||
      std::fwrite(x->c, sizeof(float), size_t(x->size), f) != size_t(x->size) ||
      std::fclose(f) != 0)
    fail(path + ": cannot write the solution");
}

} // namespace

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  const Options o = readOptions(argc, argv);
  const char *csvHeader =
      "name,procs,partition,preconditioner,rank_used,ridge,status,iterations,replacements,"
      "true_relative,setup_med,solve_med,per_iteration_med,per_iteration_ratio_med,apply_med,"
      "apply_per_base_iteration,bytes,x_hash\n";
  if (o.run.csvHeader) {
    if (rankOf(MPI_COMM_WORLD) == 0) std::fputs(csvHeader, stdout);
    MPI_Finalize();
    return 0;
  }
  MPI_Comm comm = MPI_COMM_WORLD;
  int procs = 0;
  MPI_Comm_size(comm, &procs);
  const bool root = rankOf(comm) == 0;
  System s;
  loadSystem(&s, o, comm);
  Vector *x_full = allocateVector(s.n);

  const size_t kinds = o.kinds.size();
  std::vector<Result> first(kinds);
  std::vector<std::vector<double>> setups(kinds), solves(kinds), perIter(kinds), ratios(kinds),
      applies(kinds);
  for (int rep = 0; rep < o.run.warmup + o.run.reps; ++rep) {
    for (size_t c = 0; c < kinds; ++c) {
      const Result res = solve(s, o.kinds[c], o, x_full, comm);
      if (!res.ok) fail(res.error);
      // A convergence the recomputed residual does not bear out is a fault
      // of the loop (a margin of 1% for the double figure's own rounding).
      if (std::strcmp(res.status, "converged") == 0 && !(res.true_relative <= 1.01 * o.rtol)) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "converged after %d iterations, but the true relative residual is %.3e",
                      res.iterations, res.true_relative);
        fail(labelOf(o.kinds[c]) + ": " + line);
      }
      if (rep == 0) {
        first[c] = res;
        if (!o.solution_prefix.empty() && root)
          writeSolution(o.solution_prefix + labelOf(o.kinds[c]) + ".npy", x_full);
      } else if (res.x_hash != first[c].x_hash || res.iterations != first[c].iterations) {
        fail(labelOf(o.kinds[c]) + ": a repetition gave other bits");
      }
      if (rep < o.run.warmup) continue;
      setups[c].push_back(res.setup);
      solves[c].push_back(res.solve);
      applies[c].push_back(res.apply);
      perIter[c].push_back(res.solve / std::max(1, res.iterations));
      ratios[c].push_back(perIter[c].back() / perIter[0].back());
    }
  }
  if (root) {
    if (o.run.csv) std::fputs(csvHeader, stdout);
    for (size_t c = 0; c < kinds; ++c) {
      const Result &r = first[c];
      const Summary setup = summarize(setups[c]), sol = summarize(solves[c]),
                    iter = summarize(perIter[c]), ratio = summarize(ratios[c]),
                    apply = summarize(applies[c]);
      const double base = summarize(perIter[0]).median;
      const std::string label = labelOf(o.kinds[c]);
      const char *partition = o.mpicg_partition ? "mpicg" : "blocks";
      if (o.run.csv) {
        std::printf("%s,%d,%s,%s,%d,%.6g,%s,%d,%d,%.6e,%.6e,%.6e,%.6e,%.6f,%.6e,%.6f,%zu,%08x\n",
                    o.name.c_str(), procs, partition, label.c_str(), r.rank_used, r.ridge, r.status,
                    r.iterations, r.replacements, r.true_relative, setup.median, sol.median,
                    iter.median, ratio.median, apply.median, apply.median / base, r.bytes,
                    r.x_hash);
      } else {
        std::printf(
            "%s, P = %d (%s rows), %s: %s after %d iterations (%d replacements), "
            "true relative residual %.3e, x bits %08x\n",
            o.name.c_str(), procs, partition, label.c_str(), r.status, r.iterations, r.replacements,
            r.true_relative, r.x_hash);
        if (o.kinds[c].kind == PRECONDITIONER_PIVOTED_CHOLESKY)
          std::printf("    rank used %d, ridge %.6g\n", r.rank_used, r.ridge);
        std::printf(
            "    set-up %.6f s (min %.6f), solve %.6f s (min %.6f), %.3e s per iteration "
            "(%.4f of %s's, median of %d), set-up = %.2f iterations; %zu bytes held\n",
            setup.median, setup.min, sol.median, sol.min, iter.median, ratio.median,
            labelOf(o.kinds[0]).c_str(), o.run.reps, setup.median / iter.median, r.bytes);
        if (apply.median > 0.0)
          std::printf("    one application %.3e s = %.4f of one %s iteration\n", apply.median,
                      apply.median / base, labelOf(o.kinds[0]).c_str());
      }
    }
  }
  freeVector(x_full);
  freeMatrix(s.A);
  freeVector(s.b);
  MPI_Finalize();
  return 0;
}
