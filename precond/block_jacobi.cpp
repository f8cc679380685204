// block_jacobi: M = the diagonal blocks of B rows fixed in global rows, each
// factored by Cholesky in double (from float or double rows alike);
// blocks that straddle processes are assembled and solved whole by each of
// their holders.
#include <algorithm>
#include <climits>

#include "dense_cholesky.h"
#include "precond_parts.h"

// The tag of the straddling blocks' messages. Two processes share at most
// one block (their rows are consecutive ranges), and MPI keeps the order of
// messages between two processes, so one tag serves every block and every
// application.
constexpr int BLOCK_TAG = 7019;

// The rows [begin, end) of rank q that lie in [lo, hi), as a count (0: none).
static int32_t overlap(int32_t begin, int32_t end, int32_t lo, int32_t hi, int32_t *from) {
  *from = std::max(begin, lo);
  return std::max(0, std::min(end, hi) - *from);
}

// Row i of the block fb (0 <= i < fb.size, a row of this process), restricted
// to the block's columns, into out[0 .. fb.size-1]: full rows give their
// values; a row kept from its diagonal on gives zeros left of the diagonal,
// then its stored values (the block's upper triangle, by rows).
template <class T>
static void ownBlockRow(T *out, const FactoredBlock &fb, int32_t i, const BlockRowsOf<T> &rows,
                        int32_t first) {
  const int32_t row = fb.first_row + i;
  if (rows.block != nullptr) {
    const T *values = rows.block->c[row - first] + fb.first_row;
    std::copy(values, values + fb.size, out);
    return;
  }
  std::fill(out, out + i, T(0));
  const T *stored = rows.upper[row - first];
  std::copy(stored, stored + (fb.size - i), out + i);
}

template <class T>
std::string setUpBlockJacobi(PreconditionerOf<T> *pc, const BlockRowsOf<T> &rows,
                             const RowLayout &layout, MPI_Comm comm) {
  const int32_t B = pc->settings.block_size;
  const int32_t n = pc->n;
  const int32_t first = pc->first_row;
  const int32_t m = pc->rows;
  pc->blocks.clear();
  if (m > 0) {
    const int32_t first_block = first / B;
    const int32_t last_block = (first + m - 1) / B;
    pc->blocks.resize((size_t)(last_block - first_block + 1));
    for (int32_t j = first_block; j <= last_block; ++j) {
      FactoredBlock &fb = pc->blocks[(size_t)(j - first_block)];
      fb.first_row = j * B;
      fb.size = std::min(B, n - fb.first_row);
      const int32_t end = fb.first_row + fb.size;
      int32_t from = 0;
      fb.own_count = overlap(first, first + m, fb.first_row, end, &from);
      fb.own_offset = from - fb.first_row;
      for (int32_t q = 0; q < layout.nbProc; ++q) {
        if (q == layout.rank) continue;
        const int32_t count =
            overlap(layout.firsts[(size_t)q], layout.firsts[(size_t)q] + layout.counts[(size_t)q],
                    fb.first_row, end, &from);
        if (count == 0) continue;
        fb.peer_ranks.push_back(q);
        fb.peer_offsets.push_back(from - fb.first_row);
        fb.peer_counts.push_back(count);
      }
    }
  }

  // A straddling block's rows, restricted to the block's columns, go to
  // every other holder: each holder then has the whole block (rows by rows
  // of the block, size x size elements).
  std::vector<std::vector<T>> whole(pc->blocks.size());
  std::vector<MPI_Request> requests;
  for (size_t b = 0; b < pc->blocks.size(); ++b) {
    const FactoredBlock &fb = pc->blocks[b];
    if (fb.peer_ranks.empty()) continue;
    whole[b].assign((size_t)fb.size * (size_t)fb.size, T(0));
    for (int32_t i = fb.own_offset; i < fb.own_offset + fb.own_count; ++i)
      ownBlockRow(whole[b].data() + (size_t)i * fb.size, fb, i, rows, first);
  }
  for (size_t b = 0; b < pc->blocks.size(); ++b) {
    const FactoredBlock &fb = pc->blocks[b];
    for (size_t p = 0; p < fb.peer_ranks.size(); ++p) {
      requests.emplace_back();
      MPI_Irecv(whole[b].data() + (size_t)fb.peer_offsets[p] * fb.size, fb.peer_counts[p] * fb.size,
                mpiTypeOf<T>(), fb.peer_ranks[p], BLOCK_TAG, comm, &requests.back());
      requests.emplace_back();
      MPI_Isend(whole[b].data() + (size_t)fb.own_offset * fb.size, fb.own_count * fb.size,
                mpiTypeOf<T>(), fb.peer_ranks[p], BLOCK_TAG, comm, &requests.back());
    }
  }
  MPI_Waitall((int)requests.size(), requests.data(), MPI_STATUSES_IGNORE);

  // Every block's lower triangle in double, then its factor. Full rows give
  // it by rows; rows kept from the diagonal on give its mirror, the upper
  // triangle, read by columns (the same values, A being symmetric).
  int64_t fault_row = INT64_MAX;
  std::string fault;
  std::vector<T> own; // a block of this process alone, rows kept from the diagonal on
  for (size_t b = 0; b < pc->blocks.size(); ++b) {
    FactoredBlock &fb = pc->blocks[b];
    fb.factor.resize(packedSize(fb.size));
    const T *assembled = fb.peer_ranks.empty() ? nullptr : whole[b].data();
    if (assembled == nullptr && rows.block == nullptr) {
      own.resize((size_t)fb.size * (size_t)fb.size);
      for (int32_t i = 0; i < fb.size; ++i)
        ownBlockRow(own.data() + (size_t)i * fb.size, fb, i, rows, first);
      assembled = own.data();
    }
    for (int32_t i = 0; i < fb.size; ++i) {
      double *packed = fb.factor.data() + packedIndex(i, 0);
      if (rows.block == nullptr) {
        for (int32_t k = 0; k <= i; ++k) packed[k] = double(assembled[(size_t)k * fb.size + i]);
        continue;
      }
      const T *row = assembled == nullptr ? rows.block->c[fb.first_row + i - first] + fb.first_row
                                          : assembled + (size_t)i * fb.size;
      for (int32_t k = 0; k <= i; ++k) packed[k] = double(row[k]);
    }
    std::vector<T>().swap(whole[b]);
    double pivot = 0.0;
    const int32_t failed = choleskyFactorPacked(fb.factor.data(), fb.size, &pivot);
    if (failed >= 0 && fault_row == INT64_MAX) {
      fault_row = fb.first_row;
      fault = "block-jacobi preconditioner: the diagonal block of rows " +
              std::to_string(fb.first_row) + " to " + std::to_string(fb.first_row + fb.size - 1) +
              " is not positive definite: its Cholesky factorisation meets the pivot " +
              formatValue(pivot) + " at row " + std::to_string(fb.first_row + failed);
    }
  }
  return agreedFault(fault_row, fault, comm);
}

template <class T>
void applyBlockJacobi(T *z, const T *r, const PreconditionerOf<T> *pc, MPI_Comm comm) {
  // The pieces of r of the straddling blocks' other holders come in first.
  std::vector<std::vector<T>> pieces(pc->blocks.size());
  std::vector<MPI_Request> requests;
  for (size_t b = 0; b < pc->blocks.size(); ++b) {
    const FactoredBlock &fb = pc->blocks[b];
    if (fb.peer_ranks.empty()) continue;
    pieces[b].resize((size_t)fb.size);
    const T *own = r + (fb.first_row + fb.own_offset - pc->first_row);
    std::copy(own, own + fb.own_count, pieces[b].data() + fb.own_offset);
    for (size_t p = 0; p < fb.peer_ranks.size(); ++p) {
      requests.emplace_back();
      MPI_Irecv(pieces[b].data() + fb.peer_offsets[p], fb.peer_counts[p], mpiTypeOf<T>(),
                fb.peer_ranks[p], BLOCK_TAG, comm, &requests.back());
      requests.emplace_back();
      MPI_Isend(own, fb.own_count, mpiTypeOf<T>(), fb.peer_ranks[p], BLOCK_TAG, comm,
                &requests.back());
    }
  }
  if (!requests.empty()) MPI_Waitall((int)requests.size(), requests.data(), MPI_STATUSES_IGNORE);

  std::vector<double> x((size_t)pc->settings.block_size);
  for (size_t b = 0; b < pc->blocks.size(); ++b) {
    const FactoredBlock &fb = pc->blocks[b];
    const T *rb = fb.peer_ranks.empty() ? r + (fb.first_row - pc->first_row) : pieces[b].data();
    for (int32_t i = 0; i < fb.size; ++i) x[(size_t)i] = double(rb[i]);
    forwardSolvePacked(fb.factor.data(), fb.size, x.data());
    backSolvePacked(fb.factor.data(), fb.size, x.data());
    T *zb = z + (fb.first_row + fb.own_offset - pc->first_row);
    for (int32_t i = 0; i < fb.own_count; ++i) zb[i] = T(x[(size_t)(fb.own_offset + i)]);
  }
}

template std::string setUpBlockJacobi(Preconditioner *, const BlockRowsOf<float> &,
                                      const RowLayout &, MPI_Comm);
template std::string setUpBlockJacobi(PreconditionerD *, const BlockRowsOf<double> &,
                                      const RowLayout &, MPI_Comm);
template void applyBlockJacobi(float *, const float *, const Preconditioner *, MPI_Comm);
template void applyBlockJacobi(double *, const double *, const PreconditionerD *, MPI_Comm);
