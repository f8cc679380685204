// precision_solve: the double and mixed phases of mpicg-solve.
#include "precision_solve.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include <strings.h>

#include "agreement.h"
#include "algebre_double.h"
#include "drawn_system.h"
#include "matrix_market.h"
#include "npy_file.h"
#include "split_matrix.h"
#include "triangle_input.h"

// ---------------------------------------------------------------- the block
void createWideBlock(WideBlock *block, Precision precision, Run *run) {
  *block = WideBlock{};
  block->precision = precision;
  const int32_t m = run->nb_line_proc_in_use, n = run->sizeMatrix;
  // b is held in double in both precisions; only the storage of A differs.
  block->b = allocateVectorD(m);
  if (precision == PRECISION_DOUBLE) {
    block->A = allocateMatrixD(m, n);
    return;
  }
  // block->A stays null here in mixed precision. readWideSystem allocates it just for the time of
  // reading, and a drawn system never needs it.
  run->A = allocateMatrix(m, n); // A_hi
}

void createWideTriangle(WideBlock *block, Precision precision, Run *run) {
  *block = WideBlock{};
  block->precision = precision;
  block->b = allocateVectorD(run->nb_line_proc_in_use);
  // Which pointer is set tells the later phases the storage: run->triangle for mixed,
  // block->triangle for double. Only one of them is made here, and block->A stays null in both
  // cases.
  if (precision == PRECISION_MIXED) {
    run->triangle = new TriangleRun; // A_hi
    setUpTriangleRun(run->triangle, run->sizeMatrix, run->rank, run->nbProc, run->nb_line_for_proc,
                     run->first_line_for_proc, EXCHANGE_ALLTOALL);
    return;
  }
  block->triangle = new TriangleRunD;
  setUpTriangleRun(block->triangle, run->sizeMatrix, run->rank, run->nbProc, run->nb_line_for_proc,
                   run->first_line_for_proc, EXCHANGE_ALLTOALL);
}

// Copies pointers only, so the system owns none of these matrices. It has to run after the reading
// or drawing has settled A_lo, since a pointer copied earlier would still name a remainder that is
// freed later.
void makeWideSystems(WideBlock *block, Run *run) {
  if (block->precision == PRECISION_DOUBLE) {
    DoubleSystem &s = block->doubleSystem;
    s.A = block->A;
    s.triangle = block->triangle;
    s.b = block->b;
    return;
  }
  MixedSystem &s = block->mixedSystem;
  s.A = run->A;
  s.A_lo = block->A_lo;
  s.triangle = run->triangle;
  s.triangle_lo = block->triangle_lo;
  s.b = block->b;
  s.update_ratio = MIXED_UPDATE_RATIO;
}

// ---------------------------------------------------------------- reading
// The double rows split into A_hi (run->A) and A_lo; the first element beyond
// float's range (in row-major order) refused.
static bool splitBlock(WideBlock *block, const SolveInput &input, Run *run, std::string *error) {
  const int32_t m = run->nb_line_proc_in_use, n = run->sizeMatrix;
  // Held in 64 bits so that the row-major key below, (first + i) * n + beyond, is computed in 64
  // bits too.
  const int64_t first = run->first_line_for_proc[run->rank];
  block->A_lo = allocateMatrix(m, n);
  bool ok = true;
  std::string fault;
  int64_t key = 0;
  // Rows go in ascending order and the loop ends at the first refusal, so each process reports its
  // own earliest faulty row.
  for (int32_t i = 0; i < m && ok; ++i) {
    int32_t beyond = 0;
    if (splitIntoFloatParts(block->A->c[i], n, run->A->c[i], block->A_lo->c[i], &beyond)) continue;
    ok = false;
    // A position in the whole matrix, not in this block, so keys of different processes can be
    // compared: with n = 1000, global row 2 and column 5 give 2005.
    key = (first + i) * n + beyond;
    const bool npy = input.matrix.format == INPUT_NPY;
    // Indices are named as the file's format counts them: from 0 for .npy, from 1 for Matrix
    // Market.
    const std::string name =
        npy ? "A[" + std::to_string(first + i) + ", " + std::to_string(beyond) + "]"
            : "entry (" + std::to_string(first + i + 1) + ", " + std::to_string(beyond + 1) + ")";
    fault = named(input.matrix, name +
                                    " is beyond single precision: mixed precision holds A in "
                                    "two float32 parts (--precision double holds it whole)");
  }
  // The doubles are dropped whether or not the split succeeded, and the pointer is cleared so that
  // releaseWideBlock does not free them again.
  freeMatrix(block->A);
  block->A = nullptr;
  // Reached by every process, with or without a fault of its own: the verdict is collective, and
  // returning straight from the loop would leave the others waiting.
  return agree(ok, fault, key, run->comm, error);
}

// Mixed precision's triangles: the file read into a triangle of doubles,
// then split row by row into A_hi (the run's triangle) and A_lo, the first
// element beyond float's range (in row-major order) refused; a float32 file
// leaves no A_lo.
static bool readMixedTriangle(WideBlock *block, SolveInput *input, Run *run, bool checkSymmetry,
                              std::string *error) {
  TriangleRunD wide;
  setUpTriangleRun(&wide, run->sizeMatrix, run->rank, run->nbProc, run->nb_line_for_proc,
                   run->first_line_for_proc, EXCHANGE_ALLTOALL);
  if (!readTriangleSolveInput(input, run, &wide, block->b, checkSymmetry, error)) return false;
  const TriangleBlockD &a = wide.block;
  TriangleBlock &hi = run->triangle->block;
  block->triangle_lo = new TriangleBlock;
  // The remainder takes the same n, first row and row count as the triangle of doubles, so local
  // row k means the same matrix row in all three triangles.
  allocateTriangleBlock(block->triangle_lo, a.n, a.first, a.rows);
  std::string fault;
  int64_t key = 0;
  for (int32_t k = 0; k < a.rows && fault.empty(); ++k) {
    // A stored row starts at its diagonal, so row i has n - i elements: with n = 10, first = 4 and
    // k = 2, i is 6 and the 4 elements are columns 6 to 9.
    const int32_t i = a.first + k, length = a.n - i;
    int32_t beyond = 0;
    if (splitIntoFloatParts(triangleRow(&a, k), length, triangleRow(&hi, k),
                            triangleRow(block->triangle_lo, k), &beyond))
      continue;
    // beyond counts from the diagonal, so i is added to get the column. In a matrix of 10, row 6
    // with beyond = 1 is column 7 and key 67.
    const int64_t j = int64_t(i) + beyond;
    key = int64_t(i) * a.n + j;
    const std::string name =
        input->matrix.format == INPUT_NPY
            ? "A[" + std::to_string(i) + ", " + std::to_string(j) + "]"
            : "entry (" + std::to_string(i + 1) + ", " + std::to_string(j + 1) + ")";
    fault = named(input->matrix, name +
                                     " is beyond single precision: mixed precision holds A in "
                                     "two float32 parts (--precision double holds it whole)");
  }
  // On a refusal triangle_lo stays with the block, and releaseWideBlock deletes it.
  if (!agree(fault.empty(), fault, key, run->comm, error)) return false;
  if (input->matrix.format == INPUT_NPY && input->matrix.npy.dtype == NPY_FLOAT32) {
    delete block->triangle_lo; // A_hi is A exactly
    block->triangle_lo = nullptr;
  }
  return true;
}

bool readWideSystem(WideBlock *block, SolveInput *input, Run *run, bool checkSymmetry,
                    std::string *error) {
  const int32_t m = run->nb_line_proc_in_use, n = run->sizeMatrix;
  // Three routes follow: mixed triangle, double triangle, full storage. Each sets the symmetry and
  // builds the system only once its reading has succeeded; a failure returns before either, so the
  // block is then fit only for release.
  if (run->triangle != nullptr && block->precision == PRECISION_MIXED) {
    if (!readMixedTriangle(block, input, run, checkSymmetry, error)) return false;
    setMatrixSymmetry(run, input->symmetryChecked);
    makeWideSystems(block, run);
    return true;
  }
  if (block->triangle != nullptr) {
    if (!readTriangleSolveInput(input, run, block->triangle, block->b, checkSymmetry, error))
      return false;
    setMatrixSymmetry(run, input->symmetryChecked);
    makeWideSystems(block, run);
    return true;
  }
  // Double precision reads straight into the block made by createWideBlock; mixed needs this
  // temporary one, which splitBlock frees.
  if (block->precision == PRECISION_MIXED) block->A = allocateMatrixD(m, n);
  if (!readSolveInput(input, run, block->A, block->b, checkSymmetry, error)) return false;
  const bool float32 = input->matrix.format == INPUT_NPY && input->matrix.npy.dtype == NPY_FLOAT32;
  if (block->precision == PRECISION_MIXED) {
    if (!splitBlock(block, *input, run, error)) return false;
    if (float32) { // A_hi is A exactly: no remainder to read
      // Freed and cleared before makeWideSystems copies the pointer: null is what makes
      // wideTrueResidual2 skip the second product.
      freeMatrix(block->A_lo);
      block->A_lo = nullptr;
    }
  }
  setMatrixSymmetry(run, input->symmetryChecked);
  makeWideSystems(block, run);
  return true;
}

// ---------------------------------------------------------------- drawing
constexpr int32_t DRAWN_BAND_ROWS = 256;

void drawWideSystem(WideBlock *block, Run *run, uint32_t seed) {
  const int32_t m = run->nb_line_proc_in_use, n = run->sizeMatrix;
  const int32_t first = run->first_line_for_proc[run->rank];
  if (block->triangle != nullptr || run->triangle != nullptr) {
    // Row by row: widened into place (double), or A_hi itself (mixed).
    if (block->triangle != nullptr) {
      drawTriangleRows(&block->triangle->block, block->b, seed);
    } else {
      // The mixed triangle is drawn as floats together with a float b, so b needs a temporary
      // before it is widened into the block's double one.
      Vector *b = allocateVector(m);
      drawTriangleRows(&run->triangle->block, b, seed);
      widenVector(block->b, b);
      freeVector(b);
    }
    setMatrixSymmetry(run, true);
    makeWideSystems(block, run);
    return;
  }
  Vector *b = allocateVector(m);
  if (block->precision == PRECISION_MIXED) {
    drawSystemRows(run->A, b, n, first, seed);
  } else {
    // Bands of rows drawn as floats, then widened into the block.
    Matrix *band = allocateMatrix(std::min(DRAWN_BAND_ROWS, m), n);
    Vector *bandB = allocateVector(band->height);
    const int32_t rows = band->height;
    for (int32_t i0 = 0; i0 < m; i0 += DRAWN_BAND_ROWS) {
      // The last band may be shorter, and the height and size tell drawSystemRows how many rows to
      // fill. Too large a value would write past the block in the copy below.
      band->height = std::min(DRAWN_BAND_ROWS, m - i0);
      bandB->size = band->height;
      // Each band is drawn at its global row, first + i0, with the same seed, so it takes its
      // place in the one system all processes share.
      drawSystemRows(band, bandB, n, first + i0, seed);
      for (int32_t i = 0; i < band->height; ++i) {
        for (int32_t j = 0; j < n; ++j) block->A->c[i0 + i][j] = band->c[i][j];
        b->c[i0 + i] = bandB->c[i];
      }
    }
    // The allocated shape is put back before freeing, as the last band may have shrunk it.
    band->height = rows;
    bandB->size = rows;
    freeVector(bandB);
    freeMatrix(band);
  }
  widenVector(block->b, b);
  freeVector(b);
  setMatrixSymmetry(run, true);
  makeWideSystems(block, run);
}

// ---------------------------------------------------------------- preconditioner
bool setUpDoublePreconditioner(WideBlock *block, const PreconditionerSettings &settings,
                               const Run &run, std::string *error) {
  if (block->triangle != nullptr) {
    // Each stored row begins at its diagonal (pivoted Cholesky, which reads
    // rows whole, the command line refuses).
    const TriangleBlockD &t = block->triangle->block;
    std::vector<const double *> upper(static_cast<size_t>(t.rows));
    // Only row addresses are gathered, with no copy of the values: upper[k] points at the diagonal
    // element of global row t.first + k.
    for (int32_t k = 0; k < t.rows; ++k) upper[static_cast<size_t>(k)] = triangleRow(&t, k);
    if (!setUpPreconditionerOnUpperRows(&block->preconditioner, settings, upper.data(), t.first,
                                        t.rows, run.sizeMatrix, run.comm, error))
      return false;
    // The loop gets a pointer into the block itself, so the block must stay at its address until
    // the solve is over. makeWideSystems leaves this field alone, so either may be called first.
    if (settings.kind != PRECONDITIONER_NONE)
      block->doubleSystem.preconditioner = &block->preconditioner;
    return true;
  }
  if (!setUpPreconditioner(&block->preconditioner, settings, block->A,
                           run.first_line_for_proc[run.rank], run.sizeMatrix, run.comm, error))
    return false;
  if (settings.kind != PRECONDITIONER_NONE)
    block->doubleSystem.preconditioner = &block->preconditioner;
  return true;
}

// ---------------------------------------------------------------- solve
void solveWideSystem(WideBlock *block, Run *run) {
  if (block->precision == PRECISION_DOUBLE)
    distributedSolve(run, &block->doubleSystem);
  else
    distributedSolve(run, &block->mixedSystem);
}

double wideTrueResidual2(WideBlock *block, Run *run) {
  // The loop formed it of this x at the user's scale, with these steps.
  if (run->true_residual_final) return run->true_residual_norm2;
  const int32_t m = run->nb_line_proc_in_use;
  // Counted as one product even in mixed precision with full storage, where A_hi and A_lo each
  // take a pass.
  ++run->products;
  ++run->true_residuals;
  if (block->precision == PRECISION_DOUBLE) {
    DoubleSystem &s = block->doubleSystem;
    if (s.triangle != nullptr)
      triangleBlockProduct(s.Ax_true, s.x_tot, s.triangle, run->comm); // A x
    else
      prod_mat_vec_p(s.Ax_true, s.A, s.x_tot, 0, m);      // A x
    // In double precision this overwrites the loop's own r, whereas mixed precision has a separate
    // r_true. Either way x_tot and the work vectors are the loop's, so the solve must come first.
    sum_vec_alpha_vec_p(s.r, s.b, -1.0, s.Ax_true, 0, m); // r = b - A x
    return summedDotWide(s.r, s.r, run);
  }
  MixedSystem &s = block->mixedSystem;
  if (s.triangle != nullptr) {
    // The triangle's product takes both parts in one call, with a null triangle_lo where A_hi is
    // all of A, so a single subtraction follows.
    triangleProductInDouble(s.Ax_true, s.x_tot, run->triangle, s.triangle_lo, run->comm);
    sum_vec_alpha_vec_p(s.r_true, s.b, -1.0, s.Ax_true, 0, m);
    return summedDotWide(s.r_true, s.r_true, run);
  }
  prod_mat_vec_p(s.Ax_true, s.A, s.x_tot, 0, m);
  sum_vec_alpha_vec_p(s.r_true, s.b, -1.0, s.Ax_true, 0, m);
  // Forms (b - A_hi x) - A_lo x, reusing Ax_true once its first content has been subtracted.
  // Without this step the residual would belong to the rounded matrix: 0.1 as a float is about 0.1
  // + 1.49e-9, an error multiplied by x's element.
  if (s.A_lo != nullptr) {
    prod_mat_vec_p(s.Ax_true, s.A_lo, s.x_tot, 0, m);
    sum_vec_alpha_vec_p(s.r_true, s.r_true, -1.0, s.Ax_true, 0, m);
  }
  return summedDotWide(s.r_true, s.r_true, run);
}

// ---------------------------------------------------------------- figures
const VectorD *wideSolution(const WideBlock &block) {
  // The vector remains the system's own; the caller must neither free it nor use it after
  // releaseWideBlock.
  return block.precision == PRECISION_DOUBLE ? block.doubleSystem.x_tot : block.mixedSystem.x_tot;
}

int32_t wideUpdates(const WideBlock &block) {
  return block.precision == PRECISION_MIXED ? block.mixedSystem.updates : 0;
}

int64_t wideBlockBytes(const WideBlock &block, const Run &run) {
  // Process 0's row count stands for the largest block. The cast comes before the multiplication,
  // so large blocks do not overflow: 50000 rows of 100000 are 5000000000 elements.
  const int64_t elements = static_cast<int64_t>(run.nb_line_for_proc[0]) * run.sizeMatrix;
  if (block.precision == PRECISION_DOUBLE) return elements * 8;
  return elements * (block.A_lo != nullptr ? 8 : 4);
}

// Sums the triangles this block owns. In mixed precision A_hi's triangle belongs to the run and is
// not included.
int64_t wideTriangleBytes(const WideBlock &block) {
  return (block.triangle != nullptr ? triangleBytes(&block.triangle->block) : 0) +
         (block.triangle_lo != nullptr ? triangleBytes(block.triangle_lo) : 0);
}

// ---------------------------------------------------------------- output
std::string wideSolutionBytes(const WideBlock &block, const std::string &path) {
  const VectorD *x = wideSolution(block);
  // The length test keeps the suffix pointer inside the string, and it asks for a name before the
  // extension: "x.MTX" gives Matrix Market text, a bare ".mtx" gives .npy.
  const bool matrixMarket =
      path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".mtx") == 0;
  const size_t n = static_cast<size_t>(x->size);
  std::string bytes;
  if (matrixMarket) {
    bytes = formatMatrixMarketArrayHeader(x->size, 1);
    appendMatrixMarketValues(&bytes, x->c, n);
  } else {
    // The data are the doubles as they lie in memory: '<f8' on a little-endian machine.
    static_assert(std::endian::native == std::endian::little, "the .npy is written as '<f8'");
    bytes = formatNpyHeader({x->size}, NPY_FLOAT64);
    bytes.append(reinterpret_cast<const char *>(x->c), n * sizeof(double));
  }
  return bytes;
}

// ---------------------------------------------------------------- teardown
void releaseWideBlock(WideBlock *block) {
  // Expects a block that createWideBlock or createWideTriangle has begun, since unset pointers
  // must be null here. The loop vectors of both systems are released whatever the precision, and
  // the final reset also clears the systems' copies of the freed pointers.
  if (block->A != nullptr) freeMatrix(block->A);
  if (block->A_lo != nullptr) freeMatrix(block->A_lo);
  delete block->triangle;
  delete block->triangle_lo;
  if (block->b != nullptr) freeVector(block->b);
  releasePreconditioner(&block->preconditioner);
  releaseLoopVectors(&block->doubleSystem);
  releaseLoopVectors(&block->mixedSystem);
  *block = WideBlock{};
}
