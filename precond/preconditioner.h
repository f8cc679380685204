// preconditioner: z = M^-1 r for the preconditioned conjugate gradient, M one
// of four kinds, each giving the same bits on any number of processes: every
// value a process computes for a row depends on that row's data and on
// values summed exactly or chosen exactly over all processes, never on how
// the rows are dealt out.
//
// Element type: a preconditioner is set up on a block of float rows (a
// Preconditioner, for single precision and mixed precision's float
// iteration) or of double rows (a PreconditionerD, for double precision).
// One template serves both: what it holds of A is of the block's type T,
// r and z are, and its own work is in double either way, so that in double
// only the final rounding to float is gone.
//
//   none              M = I: z = r.
//   jacobi            M = diag(A): z_i = r_i / a_ii, one division in T
//                     (correctly rounded) per element.
//   block-jacobi      M = the diagonal blocks of A of block_size rows fixed in
//                     global rows (rows 0 .. B-1, B .. 2B-1, ...; the last
//                     block may be shorter), whatever the process count. Each
//                     block's lower triangle is factored once by Cholesky in
//                     double at set-up (dense_cholesky.h: one fixed order);
//                     each application converts the block's r to double,
//                     solves forward and back in that same order and rounds
//                     z to T.
//   pivoted-cholesky  M = L Lᵀ + ridge I, L the rank-K pivoted Cholesky
//                     factor of A, applied by the Woodbury identity
//                       M^-1 r = (r - L S^-1 Lᵀ r) / ridge,
//                       S = ridge I + LᵀL (K x K).
//
// Rows and processes: a process holds rows first_row .. first_row+rows-1 of
// A, all n columns of each (a Matrix of `rows` rows of width n), and the
// same rows of r and z. The processes of the communicator hold consecutive
// ranges in rank order covering rows 0 .. n-1 (set-up checks it); a process
// may hold none.
//
// Block Jacobi and the partition: with rows dealt in whole blocks
// (computeBlockRowPartition) every block lies on one process and the
// application sends nothing. Under any other partition (mpicg's
// computeRowPartition, as a drawn system is dealt) a block may straddle
// processes: each process holding rows of such a block receives the others'
// rows of it at set-up and factors the whole block itself, and in each
// application receives their pieces of r and solves the whole block, keeping
// its own rows of z. Every holder does the same operations on the same
// values, so the bits are those of the block partition.
//
// Pivoted Cholesky, set-up (Gill-Murray-Wright / the "partial pivoted
// Cholesky" of the kernel-method literature), step k = 0, 1, ...:
//   - the pivot p is the row of the largest remaining diagonal d over all
//     processes, ties to the lowest global row (MPI_MAXLOC on the exact
//     double values);
//   - stop (with k columns) when that diagonal is not positive, or at most
//     PIVOTED_CHOLESKY_STOP_RATIO times the first pivot's, or k = K;
//   - the owner of p broadcasts p's row of L so far (k doubles);
//   - each process forms column k on its rows, element by element:
//     l_ik = (a_ip - laneDot(row i of L, row p of L, k)) / sqrt(d_p) (a_ip is
//     row i's own element, A being symmetric), l_pk = sqrt(d_p) and 0 on the
//     rows already pivoted; then d_i = d_i - l_ik^2.
// L is then rounded to T (the M above is that of the rounded L), and
// S = ridge I + LᵀL is formed from exact sums (exact_dot.h for float,
// exact_dot_double.h for double: one accumulator an entry of the upper
// triangle, one reduction), each rounded to double (exact_double.h), and
// factored by Cholesky in double identically on every process. The rank
// actually used may be below K (rank_used).
//
// The ridge: given (> 0), M = L Lᵀ + ridge I with L the factor of A itself.
// Chosen (<= 0, the default): the largest remaining diagonal after the last
// column, max_i d_i, but at least PIVOTED_CHOLESKY_STOP_RATIO times the first
// pivot. That d bounds the diagonal of the part of A that L Lᵀ misses
// (A - L Lᵀ, positive semi-definite), so M is at least A's diagonal on every
// row. For a kernel system A = K + lambda I leave it to be chosen: on the
// digits kernel of bench/precond_model.py (lambda = 1e-4) the chosen ridge,
// about 0.12 at rank 100, takes 331 iterations, the ridge lambda 452.
//
// Costs, for a process of m rows, n columns, blocks of B rows, rank K
// (flops: multiplications and additions; bytes: what the process reads), in
// float (in double the elements of A and L that are held and read, and the
// messages of r, take twice the bytes, and an accumulator 1104 bytes):
//   jacobi        set-up: m diagonal reads; per application: m divisions,
//                 8m bytes; no message. Holds 4m bytes.
//   block-jacobi  set-up: B^3/3 multiply-adds per block, about m B^2/3 in
//                 all; per application about 2 m B flops (B(B+1)/2
//                 multiply-adds each way per block), the factor's
//                 4 m (B+1) bytes read twice; no message under the block
//                 partition.
//                 Holds 4 m (B+1) bytes (the packed double factors). A
//                 straddling block costs each holder the whole block's
//                 factoring and solves, and per application one message to
//                 and from each other holder (its rows of r).
//   pivoted-      set-up: m K^2 flops for L (2 m k at step k), m K(K+1)/2
//   cholesky      exact products for LᵀL, K^3/3 multiply-adds for S's factor
//                 (every process); 2 K collectives (a 16-byte MAXLOC
//                 reduction and a broadcast of at most K doubles a step),
//                 then one reduction of K(K+1)/2 accumulators of 192 bytes.
//                 Per application: m K exact products (Lᵀr), one reduction
//                 of K accumulators (192 K bytes), 2 K^2 flops for the two
//                 solves with S's factor, 2 m K flops for L y, m divisions;
//                 4 m K bytes of L read. Holds 4 m K bytes (float L, column
//                 by column) and 4 K(K+1) bytes (S's factor); the set-up
//                 holds 8 m K more (L in double) and 192 K(K+1)/2 (the
//                 accumulators) while it runs.
#ifndef MPICG_PRECONDITIONER_H
#define MPICG_PRECONDITIONER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <mpi.h>

#include "mathObject.h"
#include "objects_double.h"

enum PreconditionerKind {
  PRECONDITIONER_NONE,
  PRECONDITIONER_JACOBI,
  PRECONDITIONER_BLOCK_JACOBI,
  PRECONDITIONER_PIVOTED_CHOLESKY,
};

struct PreconditionerSettings {
  PreconditionerKind kind;
  int32_t block_size; // block Jacobi: rows of a diagonal block, at least 1
  int32_t rank;       // pivoted Cholesky: columns asked for, at least 1 (above n: n)
  double ridge;       // pivoted Cholesky: M = L Lᵀ + ridge I; <= 0: chosen at set-up
};

constexpr int32_t DEFAULT_BLOCK_SIZE = 128;
constexpr int32_t DEFAULT_PRECONDITIONER_RANK = 100;
// The pivoted Cholesky factor stops when the largest remaining diagonal is at
// most this times the first pivot (2^-23, float's epsilon: below it what
// remains of a float matrix is its rounding), and the chosen ridge is at
// least this times the first pivot. The same for a double matrix: the
// Woodbury application, in double, loses up to first pivot / ridge times
// double's rounding of r's accuracy (here at most 2^23 times 2^-53), so a
// ridge nearer double's epsilon would leave z nothing but rounding.
constexpr double PIVOTED_CHOLESKY_STOP_RATIO = 1.1920928955078125e-7;

// The settings of `kind` with the defaults above (ridge chosen).
PreconditionerSettings defaultPreconditionerSettings(PreconditionerKind kind);

// One diagonal block of block Jacobi that holds rows of this process.
struct FactoredBlock {
  int32_t first_row;          // its first global row
  int32_t size;               // its rows
  int32_t own_offset;         // this process's first row in it, from the block's first
  int32_t own_count;          // this process's rows in it
  std::vector<double> factor; // L of the block, packed (dense_cholesky.h)
  // The other processes holding rows of the block (none under the block
  // partition): rank, first row in the block, rows.
  std::vector<int32_t> peer_ranks;
  std::vector<int32_t> peer_offsets;
  std::vector<int32_t> peer_counts;
};

// A preconditioner for a block of rows of T (float or double).
template <class T>
struct PreconditionerOf {
  PreconditionerSettings settings; // as given to set-up
  PreconditionerKind kind;
  int32_t n;         // rows (and columns) of A
  int32_t first_row; // this process's first global row
  int32_t rows;      // this process's rows

  // jacobi: a_ii of this process's rows
  std::vector<T> diagonal;

  // block-jacobi: the blocks holding this process's rows, in row order
  std::vector<FactoredBlock> blocks;

  // pivoted-cholesky
  int32_t rank_used;            // columns of L formed (<= settings.rank, <= n)
  double ridge;                 // the ridge of M, given or chosen
  double first_pivot;           // the largest diagonal of A
  double remaining_diagonal;    // the largest remaining diagonal after the last column
  std::vector<int32_t> pivots;  // global rows, in pivot order (rank_used of them)
  std::vector<T> columns;       // L on this process's rows: column a at a * rows
  std::vector<double> s_factor; // Cholesky factor of ridge I + LᵀL, packed
};
using Preconditioner = PreconditionerOf<float>;   // single precision, mixed's iteration
using PreconditionerD = PreconditionerOf<double>; // double precision

// "none", "jacobi", "block-jacobi", "pivoted-cholesky"; "unknown" for any
// other value.
const char *preconditionerName(PreconditionerKind kind);
// The kind of one of those names; false for any other text.
bool preconditionerFromName(const char *name, PreconditionerKind *kind);

// Rows dealt out to nbProc processes in whole blocks of block_size rows (the
// last block may be shorter), the blocks as computeRowPartition deals rows:
// contiguous in rank order, ceil(n / B) / nbProc each and one more to each
// of the lowest ranks for the remainder; processes past the blocks hold no
// row. No block straddles two processes. With block_size 1 (or less) it is
// computeRowPartition's partition. counts and firsts hold nbProc entries.
void computeBlockRowPartition(int32_t n, int32_t nbProc, int32_t block_size, int32_t *counts,
                              int32_t *firsts);

// Builds the preconditioner for this process's rows of A (float, or double
// for a PreconditionerD): block holds rows
// first_row .. first_row + block->height - 1, n columns each. Collective over
// comm (every kind, none included, so that a refusal is agreed). Refuses,
// returning false with one line in *error (the same line and verdict on
// every process), and leaves pc holding nothing, for:
//   - settings out of range (a block size or rank below 1, a ridge that is
//     not a number or infinite);
//   - rows that do not cover 0 .. n-1 in rank order, or a block not n wide;
//   - jacobi: a diagonal element that is not positive, or not finite, named
//     by its row (the lowest such row over all processes);
//   - block-jacobi: a block that is not positive definite (its Cholesky
//     factorisation meets a pivot that is not positive), named by its global
//     rows and the row of the failed pivot (the lowest such block);
//   - pivoted-cholesky: a diagonal element that is not positive or not
//     finite, a remaining diagonal that is not finite, an S that is not
//     positive definite.
// Exits 1000 (failWith) when memory cannot be had.
bool setUpPreconditioner(Preconditioner *pc, const PreconditionerSettings &settings,
                         const Matrix *block, int32_t first_row, int32_t n, MPI_Comm comm,
                         std::string *error);
bool setUpPreconditioner(PreconditionerD *pc, const PreconditionerSettings &settings,
                         const MatrixD *block, int32_t first_row, int32_t n, MPI_Comm comm,
                         std::string *error);

// The same for a storage that keeps of each row only the part from its
// diagonal on (one triangle): upper[i] points at a_ii of row first_row + i,
// and upper[i][j - first_row - i] is a_ij for j >= first_row + i. For
// none, jacobi and block-jacobi, the M (and the bits) setUpPreconditioner
// gives on the full rows of the same symmetric A: block Jacobi reads each
// diagonal block's upper triangle (a block straddling processes is
// assembled from its holders' parts, as with full rows). pivoted-cholesky,
// which reads rows whole, is refused with one line. Collective over comm;
// refuses as setUpPreconditioner does.
bool setUpPreconditionerOnUpperRows(Preconditioner *pc, const PreconditionerSettings &settings,
                                    const float *const *upper, int32_t first_row, int32_t rows,
                                    int32_t n, MPI_Comm comm, std::string *error);
bool setUpPreconditionerOnUpperRows(PreconditionerD *pc, const PreconditionerSettings &settings,
                                    const double *const *upper, int32_t first_row, int32_t rows,
                                    int32_t n, MPI_Comm comm, std::string *error);

// z = M^-1 r on this process's rows (z and r: at least pc->rows elements;
// z may be r: every kind reads what it needs of r before writing z). Local
// for none and jacobi, for block-jacobi local under the block partition;
// collective over comm for pivoted-cholesky and for straddling blocks. The
// same bits on any number of processes. Exits 1001 (failWith) when z or r
// holds fewer than pc->rows elements.
void applyPreconditioner(Vector *z, const Vector *r, const Preconditioner *pc, MPI_Comm comm);
void applyPreconditioner(VectorD *z, const VectorD *r, const PreconditionerD *pc, MPI_Comm comm);

// One line naming what was set up, for a report: "none", "jacobi",
// "block-jacobi (blocks of 128 rows)", "pivoted-cholesky (rank 100 of 100,
// ridge 0.120296 chosen)" (the rank used of the rank asked; the ridge
// "chosen" or "given").
std::string preconditionerDescription(const Preconditioner *pc);
std::string preconditionerDescription(const PreconditionerD *pc);

// The bytes pc holds on this process.
size_t preconditionerBytes(const Preconditioner *pc);
size_t preconditionerBytes(const PreconditionerD *pc);

// Releases what pc holds; pc is then as after a refused set-up. Safe twice.
void releasePreconditioner(Preconditioner *pc);
void releasePreconditioner(PreconditionerD *pc);

#endif
