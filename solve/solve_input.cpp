// solve_input: the steps of opening and reading, each to its agreed verdict.
#include "solve_input.h"

#include <type_traits>
#include <vector>

#include "agreement.h"
#include "input_checks.h"
#include "matrix_market_rows.h"
#include "npy_rows.h"
#include "rhs_of_ones.h"

bool openSolveInput(SolveInput *input, const std::string &matrixPath, const std::string &rhsPath,
                    MPI_Comm comm, std::string *error) {
  *input = SolveInput{};
  input->matrix.path = matrixPath;
  input->rhs.path = rhsPath;

  std::string fault;
  const bool matrixOpened =
      openInputFile(&input->matrix, &fault) && checkMatrixShape(input->matrix, &fault);
  if (!agree(matrixOpened, fault, 0, comm, error)) return false;
  if (!sameFileEverywhere(input->matrix, comm, error)) return false;
  input->n = static_cast<int32_t>(input->matrix.rows);
  input->mapRows = rowsCanBeMapped(input->matrix);
  if (rhsPath.empty()) return true;
  const bool rhsOpened =
      openInputFile(&input->rhs, &fault) && checkRhsShape(input->rhs, input->n, &fault);
  if (!agree(rhsOpened, fault, 0, comm, error)) return false;
  input->rhsColumns = static_cast<int32_t>(input->rhs.columns);
  return sameFileEverywhere(input->rhs, comm, error);
}

void closeSolveInput(SolveInput *input) {
  closeInputFile(&input->matrix);
  closeInputFile(&input->rhs);
}

void releaseSolveRun(Run *run, SolveInput *input) {
  releaseRun(run);
  unmapRows(&input->mapping);
  closeSolveInput(input);
}

Matrix *createInputMatrix(const SolveInput &input, Run *run) {
  const int32_t m = run->nb_line_proc_in_use;
  run->A_borrows_rows = input.mapRows;
  if (!input.mapRows) return allocateMatrix(m, run->sizeMatrix);
  // Row references only: the rows are to be the mapping's. Allocating them
  // (with their huge pages collapsed) only to give them back cost 0.59 s of
  // a 1.0 s run at n = 16000 on one process.
  Matrix *matrix = allocateMatrix(m, 0);
  matrix->width = run->sizeMatrix;
  return matrix;
}

// One file's rows into to[0 .. count-1] (width values each); collective.
// `inPlace`: this process's rows are there already, mapped (each process
// maps or not on its own, so every process still joins the verdict).
template <class T>
static bool readRows(InputFile *input, int64_t width, T *const *to, const Run &run, bool inPlace,
                     std::string *error) {
  const InputFile &file = *input;
  if (file.format == INPUT_MATRIX_MARKET)
    return readMatrixMarketRows(file, width, to, run, &input->roundedIntegers, error);
  std::string fault;
  const bool read = inPlace || readNpyRows(file, width, run.first_line_for_proc[run.rank],
                                           run.nb_line_for_proc[run.rank], to, &fault);
  return agree(read, fault, 0, run.comm, error);
}

// A and b into the block and slice given (floats, or doubles), then the
// checks; a float block's rows may be mapped (mapRows).
template <class T>
static bool readSystem(SolveInput *input, Run *runOf, MatrixOf<T> *block, VectorOf<T> *b,
                       bool mapRowsHere, bool checkSymmetry, std::string *error) {
  const Run &run = *runOf;
  const int32_t m = run.nb_line_proc_in_use;
  const int64_t n = run.sizeMatrix;
  const bool givenRhs = !input->rhs.path.empty();
  // b's rows, or the k right-hand sides' rows of k values each (floats, or
  // doubles in double and mixed precision).
  const int64_t rhsWidth = input->rhsColumns;
  T *rhsStart = b->c;
  if constexpr (std::is_same_v<T, float>) {
    if (rhsWidth > 1) rhsStart = input->columns->c;
  } else {
    if (rhsWidth > 1) rhsStart = input->wideColumns->c;
  }
  std::vector<T *> bRows(static_cast<size_t>(m));
  for (int32_t i = 0; i < m; ++i) bRows[static_cast<size_t>(i)] = rhsStart + i * rhsWidth;

  // The read is timed from a common start, as the solve is: the agreements
  // inside it would otherwise make a process that finished its set-up early
  // count the others' set-up as its reading.
  MPI_Barrier(run.comm);
  double clock = MPI_Wtime();
  bool lacking = false;
  const bool mapped = mapRowsHere && mapRows(input->matrix, runOf, &input->mapping, &lacking);
  // A mapping refused, and rows of the block's own that cannot be had
  // either, on some process: refused alike everywhere, before any read.
  if (mapRowsHere) {
    int anyLacking = lacking ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &anyLacking, 1, MPI_INT, MPI_MAX, run.comm);
    input->rowsLacking = anyLacking != 0;
    if (input->rowsLacking) {
      input->readSeconds = MPI_Wtime() - clock;
      return agree(!lacking,
                   named(input->matrix, "this process's rows (" + std::to_string(m) + " x " +
                                            std::to_string(n) +
                                            " floats) can be neither mapped nor had in memory"),
                   run.rank, run.comm, error);
    }
  }
  bool ok = readRows(&input->matrix, n, block->c, run, mapped, error);
  if (ok && givenRhs) ok = readRows(&input->rhs, rhsWidth, bRows.data(), run, false, error);
  input->readSeconds = MPI_Wtime() - clock;
  if (!ok) return false;

  clock = MPI_Wtime();
  ok = checkFinite(input->matrix, true, n, block->c, run, error);
  if (ok && givenRhs) ok = checkFinite(input->rhs, false, rhsWidth, bRows.data(), run, error);
  if (ok) ok = checkDiagonal(input->matrix, block, run, error);
  const bool symmetricFile =
      input->matrix.format == INPUT_MATRIX_MARKET && input->matrix.mm.symmetry == MM_SYMMETRIC;
  if (ok && checkSymmetry && !symmetricFile) ok = checkSymmetric(input->matrix, block, run, error);
  input->symmetryChecked = ok && (symmetricFile || checkSymmetry);
  if (ok && !givenRhs) {
    rhsOfOnes(block, b);
    ok = checkRhsOfOnes(input->matrix, block, b, run, error);
  }
  input->checkSeconds = MPI_Wtime() - clock;
  return ok;
}

bool readSolveInput(SolveInput *input, Run *run, bool checkSymmetry, std::string *error) {
  return readSystem<float>(input, run, run->A, run->b, input->mapRows, checkSymmetry, error);
}

bool readSolveInput(SolveInput *input, Run *run, MatrixD *block, VectorD *b, bool checkSymmetry,
                    std::string *error) {
  return readSystem<double>(input, run, block, b, false, checkSymmetry, error);
}
