// triangle_exchange: the triangle product and the exchange of its mirrored
// sums.
#include "triangle_exchange.h"

#include "triangle_product.h"

#include <cstddef>

// The tag of the point-to-point exchange's messages: between two processes
// one message a product, in order.
constexpr int EXCHANGE_TAG = 7023;

// The MPI type of the elements.
static MPI_Datatype elementType(float) { return MPI_FLOAT; }
static MPI_Datatype elementType(double) { return MPI_DOUBLE; }

// Sizes the buffers of the one-vector product from the partition. Take n = 10 with rows {2, 2, 6}
// from starts {0, 2, 4}, all-to-all: rank 1 gets 8 partial sums for columns 2 to 9, sends 6 of
// them from offset 2 to rank 2, and receives 2 values from rank 0.
template <class T>
static void setUpRunOf(TriangleRunOf<T> *t, int32_t n, int32_t rank, int32_t nbProc,
                       const int32_t *nb_line_for_proc, const int32_t *first_line_for_proc,
                       TriangleExchange exchange) {
  const int32_t first = first_line_for_proc[rank];
  const int32_t rows = nb_line_for_proc[rank];
  allocateTriangleBlock(&t->block, n, first, rows);
  t->exchange = exchange;
  t->rank = rank;
  const std::size_t procs = std::size_t(nbProc);
  // The zeros stay for this rank itself and for the directions that carry nothing: sends to
  // earlier ranks and receives from later ones.
  t->sendCounts.assign(procs, 0);
  t->sendDispls.assign(procs, 0);
  t->recvCounts.assign(procs, 0);
  t->recvDispls.assign(procs, 0);
  t->rowCounts.assign(nb_line_for_proc, nb_line_for_proc + nbProc);
  // The reduce-scatter's partial sums span all n columns, those before the
  // block staying zero; the all-to-all's start at the block.
  t->partial.assign(std::size_t(exchange == EXCHANGE_REDUCE_SCATTER ? n : n - first), T(0));
  // To every later process its rows of the partial sums; from every earlier
  // one this block's rows, laid in rank order.
  for (int32_t p = rank + 1; p < nbProc; ++p) {
    t->sendCounts[std::size_t(p)] = nb_line_for_proc[p];
    // Relative to first, because the all-to-all's entry 0 is column first; the reduce-scatter's
    // longer buffer starts at column 0 and does without these offsets.
    t->sendDispls[std::size_t(p)] = first_line_for_proc[p] - first;
  }
  for (int32_t q = 0; q < rank; ++q) {
    t->recvCounts[std::size_t(q)] = rows;
    // Every earlier process sends the same number of values, so the buffer is a dense table in
    // which q's term for row i sits at q * rows + i.
    t->recvDispls[std::size_t(q)] = q * rows;
  }
  t->received.assign(std::size_t(rank) * std::size_t(rows), T(0));
}

void setUpTriangleRun(TriangleRun *t, int32_t n, int32_t rank, int32_t nbProc,
                      const int32_t *nb_line_for_proc, const int32_t *first_line_for_proc,
                      TriangleExchange exchange) {
  setUpRunOf(t, n, rank, nbProc, nb_line_for_proc, first_line_for_proc, exchange);
}

void setUpTriangleRun(TriangleRunD *t, int32_t n, int32_t rank, int32_t nbProc,
                      const int32_t *nb_line_for_proc, const int32_t *first_line_for_proc,
                      TriangleExchange exchange) {
  setUpRunOf(t, n, rank, nbProc, nb_line_for_proc, first_line_for_proc, exchange);
}

template <class T>
static void exchangeSums(VectorOf<T> *Ax, TriangleRunOf<T> *t, MPI_Comm comm);

template <class T>
static void blockProductOf(VectorOf<T> *Ax, const VectorOf<T> *x, TriangleRunOf<T> *t,
                           MPI_Comm comm) {
  const int32_t n = t->block.n;
  const int32_t first = t->block.first;
  VectorOf<T> partial{};
  // The kernel puts column first at the start of its destination. In the reduce-scatter's buffer
  // that must be entry first, so that entry j means row j on every process and the sums line up.
  partial.c = t->partial.data() + (t->exchange == EXCHANGE_REDUCE_SCATTER ? first : 0);
  partial.size = n - first;
  prod_triangle_vec_p(&partial, &t->block, x);
  exchangeSums<T>(Ax, t, comm);
}

void triangleBlockProduct(Vector *Ax, const Vector *x, TriangleRun *t, MPI_Comm comm) {
  blockProductOf<float>(Ax, x, t, comm);
}

void triangleBlockProduct(VectorD *Ax, const VectorD *x, TriangleRunD *t, MPI_Comm comm) {
  blockProductOf<double>(Ax, x, t, comm);
}

void triangleExchangeSums(Vector *Ax, TriangleRun *t, MPI_Comm comm) {
  exchangeSums<float>(Ax, t, comm);
}

void triangleExchangeSums(VectorD *Ax, TriangleRunD *t, MPI_Comm comm) {
  exchangeSums<double>(Ax, t, comm);
}

template <class T>
static void exchangeSums(VectorOf<T> *Ax, TriangleRunOf<T> *t, MPI_Comm comm) {
  const MPI_Datatype type = elementType(T(0));
  const int32_t rows = t->block.rows;
  if (t->exchange == EXCHANGE_REDUCE_SCATTER) {
    // MPI cuts the summed vector into consecutive pieces by rowCounts, so the blocks must follow
    // one another in rank order without gaps. The piece that lands in Ax is complete, this
    // process's own terms being part of the sum.
    MPI_Reduce_scatter(t->partial.data(), Ax->c, t->rowCounts.data(), type, MPI_SUM, comm);
    return;
  }
  if (t->exchange == EXCHANGE_POINT_TO_POINT) {
    const int procs = int(t->sendCounts.size());
    t->requests.clear();
    for (int q = 0; q < procs; ++q) {
      const std::size_t at = std::size_t(q);
      if (t->recvCounts[at] > 0) {
        t->requests.emplace_back();
        MPI_Irecv(t->received.data() + t->recvDispls[at], t->recvCounts[at], type, q, EXCHANGE_TAG,
                  comm, &t->requests.back());
      }
    }
    for (int q = 0; q < procs; ++q) {
      const std::size_t at = std::size_t(q);
      // Both sides test the receiver's row count, so they skip the same messages. A process
      // without rows still sends its zeros to later processes that have some, since those wait for
      // them.
      if (t->sendCounts[at] > 0) {
        t->requests.emplace_back();
        MPI_Isend(t->partial.data() + t->sendDispls[at], t->sendCounts[at], type, q, EXCHANGE_TAG,
                  comm, &t->requests.back());
      }
    }
    // Until this returns, received may be incomplete and partial must not be overwritten.
    MPI_Waitall(int(t->requests.size()), t->requests.data(), MPI_STATUSES_IGNORE);
  } else {
    MPI_Alltoallv(t->partial.data(), t->sendCounts.data(), t->sendDispls.data(), type,
                  t->received.data(), t->recvCounts.data(), t->recvDispls.data(), type, comm);
  }
  for (int32_t i = 0; i < rows; ++i) {
    // Starts from what this block gave the row, then adds by rank: on rank 2 with 3 rows, row i =
    // 1 takes partial[1], received[1], received[4]. Floating-point addition is not associative, so
    // another order could change the bits.
    T y = t->partial[std::size_t(i)];
    for (int32_t q = 0; q < t->rank; ++q) y = y + t->received[std::size_t(q) * rows + i];
    Ax->c[i] = y;
  }
}

// Walks the stored triangle once and uses each value off the diagonal twice, for its own row and
// for the row numbered as its column. The sums live in local double buffers, so the run's float
// sums stay as they were.
void triangleResidualInDouble(Vector *r, const Vector *b, const Vector *x, TriangleRun *t,
                              MPI_Comm comm) {
  const TriangleBlock &block = t->block;
  const int32_t n = block.n, f = block.first, rows = block.rows;
  const float *xs = x->c;
  std::vector<double> partial(std::size_t(n - f), 0.0);
  for (int32_t k = 0; k < rows; ++k) {
    const int32_t i = f + k;
    const float *row = triangleRow(&block, k);
    const double xi = double(xs[i]);
    double own = 0.0;
    for (int32_t j = i; j < n; ++j) own += double(row[j - i]) * double(xs[j]);
    // Starts at i + 1 because the diagonal is already in own and must count once. With f = 2 and i
    // = 3, column 5 is row[2] and adds to partial[3].
    for (int32_t j = i + 1; j < n; ++j) partial[std::size_t(j - f)] += double(row[j - i]) * xi;
    // The entry already holds the terms mirrored from the block's earlier rows. Later rows write
    // only from their own diagonal on, so it is now final for this block.
    partial[std::size_t(k)] += own;
  }
  // The all-to-all's counts serve for doubles too: they count elements.
  std::vector<double> received(t->received.size());
  // Runs whatever exchange the run was set up with: this partial starts at column f in every case,
  // as the displacements expect.
  MPI_Alltoallv(partial.data(), t->sendCounts.data(), t->sendDispls.data(), MPI_DOUBLE,
                received.data(), t->recvCounts.data(), t->recvDispls.data(), MPI_DOUBLE, comm);
  for (int32_t k = 0; k < rows; ++k) {
    double y = partial[std::size_t(k)];
    for (int32_t q = 0; q < t->rank; ++q)
      y += received[std::size_t(q) * std::size_t(rows) + std::size_t(k)];
    // Each b value is read before r is written at the same index and is not needed again, which is
    // what lets r be b.
    r->c[k] = float(double(b->c[k]) - y);
  }
}

void triangleProductInDouble(VectorD *Ax, const VectorD *x, const TriangleRun *hi,
                             const TriangleBlock *lo, MPI_Comm comm) {
  const TriangleBlock &block = hi->block;
  const int32_t n = block.n, f = block.first, rows = block.rows;
  const double *xs = x->c;
  std::vector<double> partial(std::size_t(n - f), 0.0);
  std::vector<double> row(std::size_t(n - f));
  for (int32_t k = 0; k < rows; ++k) {
    const int32_t i = f + k;
    const float *high = triangleRow(&block, k);
    // One k and one j - i index both triangles, so lo must hold the same rows of a matrix of the
    // same n.
    const float *low = lo != nullptr ? triangleRow(lo, k) : nullptr;
    for (int32_t j = i; j < n; ++j)
      row[std::size_t(j - i)] = double(high[j - i]) + (low != nullptr ? double(low[j - i]) : 0.0);
    const double xi = xs[i];
    double own = 0.0;
    for (int32_t j = i; j < n; ++j) own += row[std::size_t(j - i)] * xs[j];
    for (int32_t j = i + 1; j < n; ++j) partial[std::size_t(j - f)] += row[std::size_t(j - i)] * xi;
    partial[std::size_t(k)] += own;
  }
  std::vector<double> received(hi->received.size());
  MPI_Alltoallv(partial.data(), hi->sendCounts.data(), hi->sendDispls.data(), MPI_DOUBLE,
                received.data(), hi->recvCounts.data(), hi->recvDispls.data(), MPI_DOUBLE, comm);
  for (int32_t k = 0; k < rows; ++k) {
    double y = partial[std::size_t(k)];
    for (int32_t q = 0; q < hi->rank; ++q)
      y += received[std::size_t(q) * std::size_t(rows) + std::size_t(k)];
    Ax->c[k] = y;
  }
}

void triangleBlockProductColumns(float *Y, const float *X, int32_t count, TriangleRun *t,
                                 MPI_Comm comm) {
  const int32_t n = t->block.n, f = t->block.first, rows = t->block.rows;
  const std::size_t k = std::size_t(count), span = std::size_t(n - f);
  t->columnsX.resize(k * std::size_t(n));
  t->columnsPartial.resize(k * span);
  std::vector<const float *> x(k);
  std::vector<float *> out(k);
  for (std::size_t c = 0; c < k; ++c) {
    float *column = t->columnsX.data() + c * std::size_t(n);
    // Turns the interleaved input into whole vectors for the kernel: with count = 3, element 2 of
    // vector 1 is X[7] and goes to columnsX[n + 2].
    for (int32_t j = 0; j < n; ++j) column[j] = X[std::size_t(j) * k + c];
    x[c] = column;
    out[c] = t->columnsPartial.data() + c * span;
  }
  prod_triangle_columns_p(out.data(), n - f, &t->block, x.data(), n, count);
  // The all-to-all's counts and displacements in rows, times k values a row:
  // to each later process its rows of every vector, row by row.
  const int procs = int(t->sendCounts.size());
  std::vector<int> sendCounts(procs), sendDispls(procs), recvCounts(procs), recvDispls(procs);
  for (int q = 0; q < procs; ++q) {
    const std::size_t at = std::size_t(q);
    // With count = 3, 6 rows from offset 2 become 18 values from offset 6.
    sendCounts[at] = t->sendCounts[at] * count;
    sendDispls[at] = t->sendDispls[at] * count;
    recvCounts[at] = t->recvCounts[at] * count;
    recvDispls[at] = t->recvDispls[at] * count;
  }
  // Back to k values a row: this makes one receiver's rows contiguous across all the vectors, so a
  // single count and displacement per process describes them.
  t->columnsSend.resize(k * span);
  for (std::size_t j = 0; j < span; ++j)
    for (std::size_t c = 0; c < k; ++c) t->columnsSend[j * k + c] = out[c][j];
  t->columnsReceived.resize(std::size_t(t->rank) * std::size_t(rows) * k);
  MPI_Alltoallv(t->columnsSend.data(), sendCounts.data(), sendDispls.data(), MPI_FLOAT,
                t->columnsReceived.data(), recvCounts.data(), recvDispls.data(), MPI_FLOAT, comm);
  for (int32_t i = 0; i < rows; ++i)
    for (std::size_t c = 0; c < k; ++c) {
      // Adds in the order exchangeSums uses, block's own sum first and then rank by rank, so that
      // each column keeps the bits of the single product.
      float y = out[c][std::size_t(i)];
      for (int32_t q = 0; q < t->rank; ++q)
        y = y + t->columnsReceived[(std::size_t(q) * rows + std::size_t(i)) * k + c];
      Y[std::size_t(i) * k + c] = y;
    }
}
