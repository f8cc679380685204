// triangle_exchange: the product of a symmetric matrix stored as triangle
// blocks, one per process, by a vector every process holds whole. Each
// process runs the triangle product on its block (triangle_product.h), which
// gives its rows' own terms and the mirrored terms for the rows of the
// processes after it; one MPI_Alltoallv per product then hands every later
// process its slice of these, and each process adds what it received to its
// rows in rank order: y(i) = ((own(i) + from 0) + from 1) + ... The order is
// fixed for a given process count, so the bits are the same on every run and
// under either MPI; they change with the process count (docs/storage.md).
// One template on the element type: TriangleRun for floats, TriangleRunD for
// doubles (double precision), the same exchange and order.
// Part of the driver (mpicg_driver): the only file of triangle/ that uses MPI.
#ifndef MPICG_TRIANGLE_EXCHANGE_H
#define MPICG_TRIANGLE_EXCHANGE_H

#include <cstdint>
#include <vector>

#include <mpi.h>

#include "mathObject.h"
#include "objects_double.h"
#include "triangle_block.h"

// How the mirrored sums reach their rows. The all-to-all is the solve's
// (fixed order); the reduce-scatter, whose order is MPI's own, and the
// point-to-point messages (one to every later process with rows, one from
// every earlier one, the same order and bits as the all-to-all) are kept
// for the benchmark that compares them.
enum TriangleExchange { EXCHANGE_ALLTOALL, EXCHANGE_REDUCE_SCATTER, EXCHANGE_POINT_TO_POINT };

template <class T>
struct TriangleRunOf {
  TriangleBlockOf<T> block;
  TriangleExchange exchange = EXCHANGE_ALLTOALL;
  int32_t rank = 0;
  std::vector<T> partial;  // the kernel's output: columns first .. n-1 (reduce-scatter: 0 .. n-1)
  std::vector<T> received; // from each earlier process its terms for this block's rows
  std::vector<int> sendCounts, sendDispls, recvCounts, recvDispls; // the all-to-all's
  std::vector<int> rowCounts;        // every process's rows: the reduce-scatter's counts
  std::vector<MPI_Request> requests; // the point-to-point messages'
  // k vectors at once (triangleBlockProductColumns): each vector whole, each
  // one's partial sums, and the all-to-all's buffers, k values a row.
  std::vector<T> columnsX, columnsPartial, columnsSend, columnsReceived;
};
using TriangleRun = TriangleRunOf<float>;
using TriangleRunD = TriangleRunOf<double>;

// The block of rows first_line_for_proc[rank] .. + nb_line_for_proc[rank] of
// an n x n matrix (every value zero, to be filled) and the exchange's
// buffers, for the partition given (nbProc entries each).
void setUpTriangleRun(TriangleRun *t, int32_t n, int32_t rank, int32_t nbProc,
                      const int32_t *nb_line_for_proc, const int32_t *first_line_for_proc,
                      TriangleExchange exchange);
void setUpTriangleRun(TriangleRunD *t, int32_t n, int32_t rank, int32_t nbProc,
                      const int32_t *nb_line_for_proc, const int32_t *first_line_for_proc,
                      TriangleExchange exchange);

// Collective over comm: Ax[0 .. rows-1] = this process's rows of A times x
// (x whole, n elements, on every process).
void triangleBlockProduct(Vector *Ax, const Vector *x, TriangleRun *t, MPI_Comm comm);
void triangleBlockProduct(VectorD *Ax, const VectorD *x, TriangleRunD *t, MPI_Comm comm);
// Collective over comm: the same for `count` vectors at once, X holding all
// n rows of them and Y this process's rows, element i of vector c at
// [i * count + c] (many_rhs/'s VectorBlock): each column of Y the bits of
// triangleBlockProduct on that vector alone. One pass of the k-vector
// triangle product (prod_triangle_columns_p) and one all-to-all for the
// mirrored sums of all of them, each row's added in rank order. The
// all-to-all exchange only (the solve's).
void triangleBlockProductColumns(float *Y, const float *X, int32_t count, TriangleRun *t,
                                 MPI_Comm comm);
// Collective over comm: its second half alone, Ax from the kernel's output
// as it lies in t->partial (the exchange and the additions in rank order).
void triangleExchangeSums(Vector *Ax, TriangleRun *t, MPI_Comm comm);
void triangleExchangeSums(VectorD *Ax, TriangleRunD *t, MPI_Comm comm);

// Collective over comm: r[i] = b[i] - row i of A . x for this process's rows,
// each row's product formed in double (a product of two floats is exact
// there) and the difference rounded once to float: the true residual for a
// verdict. Row i's stored terms in one double sum in column order, the
// mirrored terms of each block in one double sum in row order, handed on
// by the same all-to-all and added in rank order. r may be b.
void triangleResidualInDouble(Vector *r, const Vector *b, const Vector *x, TriangleRun *t,
                              MPI_Comm comm);

// Collective over comm: Ax[0 .. rows-1] = this process's rows of
// (A_hi + A_lo) x in double, A_hi the run's triangle of floats and A_lo
// (null: none) the triangle of its float remainders, rows as the run's
// (mixed precision's true residual). Each stored pair widened and added,
// exactly in double, times x in double; a row's stored terms one double sum
// in column order, the mirrored terms of each block one in row order, handed
// on by the all-to-all and added in rank order.
void triangleProductInDouble(VectorD *Ax, const VectorD *x, const TriangleRun *hi,
                             const TriangleBlock *lo, MPI_Comm comm);

#endif
