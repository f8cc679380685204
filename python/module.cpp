// module: the extension mpicg._mpicg. Python's objects in, the checks of the
// arguments, the run over the caller's communicator, NumPy arrays and the
// report's JSON out; mpicg/__init__.py holds the API and its docstrings.
//
// Every function that exchanges anything first checks its arguments on each
// process, then agrees the verdict across the processes (agreement.h,
// solve_call.h) before its first other collective: a bad argument on any
// process raises the same exception with the same message on every process.
// Only what leaves no communicator to agree over is raised at once, on the
// process that has it: comm itself not a communicator, MPI not running.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <mpi4py/mpi4py.h>

#include "agreed_fault.h"
#include "caller_rows.h"
#include "drawn_system.h"
#include "interrupt.h"
#include "main.h"
#include "solve_call.h"
#include "solve_input.h"

namespace py = pybind11;

// ---------------------------------------------------------------- raising
[[noreturn]] static void raiseFault(const Fault &fault) {
  switch (fault.kind) {
    case FAULT_TYPE:
      throw py::type_error(fault.message);
    case FAULT_MEMORY:
      PyErr_SetString(PyExc_MemoryError, fault.message.c_str());
      throw py::error_already_set();
    case FAULT_INTERRUPT:
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      throw py::error_already_set();
    case FAULT_VALUE:
    case FAULT_NONE:
      break;
  }
  throw py::value_error(fault.message);
}

static void raiseIfFaulty(const Fault &fault) {
  if (faulty(fault)) raiseFault(fault);
}

static std::string typeName(py::handle object) {
  return py::str(py::type::handle_of(object).attr("__name__"));
}

// ---------------------------------------------------------------- communicator
// comm's MPI communicator; raised at once for anything that is not an
// intracommunicator of a running MPI (no collective could agree on it).
static MPI_Comm communicatorOf(py::handle comm) {
  int initialised = 0, finalised = 0;
  MPI_Initialized(&initialised);
  MPI_Finalized(&finalised);
  if (!initialised || finalised)
    throw py::value_error(
        "MPI is not running (mpi4py initialises it when mpi4py.MPI is "
        "imported, unless mpi4py.rc.initialize is False)");
  if (!PyObject_TypeCheck(comm.ptr(), &PyMPIComm_Type))
    throw py::type_error("comm must be an mpi4py communicator (mpi4py.MPI.Comm), not " +
                         typeName(comm));
  const MPI_Comm communicator = *PyMPIComm_Get(comm.ptr());
  if (communicator == MPI_COMM_NULL) throw py::value_error("comm is MPI.COMM_NULL");
  int inter = 0;
  MPI_Comm_test_inter(communicator, &inter);
  if (inter)
    throw py::value_error("comm is an intercommunicator; the solve needs an intracommunicator");
  return communicator;
}

// The call's own duplicate of the caller's communicator, so that no message
// of the solve can meet one of the caller's.
struct CommDuplicate {
  MPI_Comm comm = MPI_COMM_NULL;
  explicit CommDuplicate(MPI_Comm given) { MPI_Comm_dup(given, &comm); }
  ~CommDuplicate() {
    if (comm != MPI_COMM_NULL) MPI_Comm_free(&comm);
  }
  CommDuplicate(const CommDuplicate &) = delete;
  CommDuplicate &operator=(const CommDuplicate &) = delete;
};

// A run and what it holds, released however the call ends (a run or an
// input never set up holds nothing). rowsBorrowed: the block's rows are an
// array's, which the run must not free.
struct RunHolder {
  Run run{};
  bool rowsBorrowed = false;
  SolveInput input{};
  ~RunHolder() {
    if (rowsBorrowed) run.A_borrows_rows = true;
    releaseSolveRun(&run, &input); // the run, then the mapping, then the files
  }
};

// ---------------------------------------------------------------- arguments
static Fault typeFault(const std::string &message) { return {FAULT_TYPE, message}; }
static Fault valueFault(const std::string &message) { return {FAULT_VALUE, message}; }

static std::string reprOf(py::handle value) { return py::repr(value); }

static bool isBool(py::handle value) {
  return PyBool_Check(value.ptr()) ||
         py::isinstance(value, py::module_::import("numpy").attr("bool_"));
}

static bool isReal(py::handle value) {
  return !isBool(value) && py::isinstance(value, py::module_::import("numbers").attr("Real"));
}

static bool isIntegral(py::handle value) {
  return !isBool(value) && py::isinstance(value, py::module_::import("numbers").attr("Integral"));
}

// A finite real number of at least 0 (finite in single precision too, where
// asFloat), or None where noneAllowed (then *value is -1).
static Fault readNonNegative(py::handle given, const char *name, bool noneAllowed, bool asFloat,
                             double *value) {
  const std::string what = std::string(name) + " must be a finite number of at least 0" +
                           (asFloat ? " (in single precision)" : "") +
                           (noneAllowed ? " or None" : "");
  if (noneAllowed && given.is_none()) {
    *value = -1.0;
    return {FAULT_NONE, ""};
  }
  if (!isReal(given)) return typeFault(what + ", not " + typeName(given));
  const double v = PyFloat_AsDouble(given.ptr());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return valueFault(what + ", not " + reprOf(given));
  }
  if (!std::isfinite(v) || v < 0.0 || (asFloat && !std::isfinite(float(v))))
    return valueFault(what + ", not " + reprOf(given));
  *value = v;
  return {FAULT_NONE, ""};
}

// An integer from low to high.
static Fault readInteger(py::handle given, const char *name, int64_t low, int64_t high,
                         int64_t *value) {
  const std::string what = std::string(name) + " must be an integer from " + std::to_string(low) +
                           " to " + std::to_string(high);
  if (!isIntegral(given)) return typeFault(what + ", not " + typeName(given));
  int overflow = 0;
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(given.ptr()));
  if (!index) {
    PyErr_Clear();
    return typeFault(what + ", not " + typeName(given));
  }
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0 || v < low || v > high) return valueFault(what + ", not " + reprOf(given));
  *value = int64_t(v);
  return {FAULT_NONE, ""};
}

static Fault readFlag(py::handle given, const char *name, bool *value) {
  if (!isBool(given))
    return typeFault(std::string(name) + " must be True or False, not " + typeName(given));
  *value = given.cast<bool>();
  return {FAULT_NONE, ""};
}

// The settings in the order of the signature; the first fault, or none.
static Fault readSettings(py::handle rtol, py::handle tolerance, py::handle maxIterations,
                          py::handle dot, py::handle checkSymmetry, py::handle monitor,
                          CallSettings *settings) {
  *settings = CallSettings{false, 0.0001, -1.0, MAX_ITERATION_MAIN, DOT_EXACT, true, false};
  Fault fault = readNonNegative(rtol, "rtol", true, false, &settings->rtol);
  if (faulty(fault)) return fault;
  // mpicg-solve's default: 0.0001 as written, 0 with rtol alone.
  settings->toleranceGiven = !tolerance.is_none();
  if (!settings->toleranceGiven) {
    settings->tolerance = settings->rtol >= 0.0 ? 0.0 : 0.0001; // as mpicg-solve's parser
  } else {
    fault = readNonNegative(tolerance, "tolerance", false, true, &settings->tolerance);
    if (faulty(fault)) return fault;
  }
  int64_t cap = 0;
  fault = readInteger(maxIterations, "max_iterations", 1, INT32_MAX, &cap);
  if (faulty(fault)) return fault;
  settings->maxIterations = int32_t(cap);
  if (!py::isinstance<py::str>(dot))
    return typeFault("dot must be 'exact' or 'blocked', not " + typeName(dot));
  const std::string mode = dot.cast<std::string>();
  if (mode != "exact" && mode != "blocked")
    return valueFault("dot must be 'exact' or 'blocked', not " + reprOf(dot));
  settings->dot = mode == "blocked" ? DOT_BLOCKED : DOT_EXACT;
  fault = readFlag(checkSymmetry, "check_symmetry", &settings->checkSymmetry);
  if (faulty(fault)) return fault;
  return readFlag(monitor, "monitor", &settings->monitor);
}

// A NumPy conversion that raised, as this process's fault.
static Fault conversionFault(const char *name, py::error_already_set &error) {
  const std::string message =
      std::string(name) + " cannot be converted to float32: " + std::string(py::str(error.value()));
  if (error.matches(PyExc_MemoryError)) return {FAULT_MEMORY, message};
  if (error.matches(PyExc_TypeError)) return typeFault(message);
  return valueFault(message);
}

static std::string shapeText(const py::array &array) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < array.ndim(); ++i)
    text += (i ? ", " : "") + std::to_string(array.shape(i));
  return text + (array.ndim() == 1 ? ",)" : ")");
}

static std::string dtypeText(const py::array &array) { return py::str(array.dtype()); }

// An ndarray of real numbers from `given`: the array itself, or with
// convert NumPy's reading of any other object.
static Fault realArray(py::handle given, const char *name, bool convert, py::array *array) {
  if (!py::isinstance<py::array>(given)) {
    if (!convert)
      return typeFault(std::string(name) + " must be a NumPy array, not " + typeName(given) +
                       ": pass numpy.asarray(" + name + ", dtype=numpy.float32), or convert=True");
    try {
      *array = py::module_::import("numpy").attr("asarray")(given);
    } catch (py::error_already_set &error) {
      return conversionFault(name, error);
    }
  } else {
    *array = py::reinterpret_borrow<py::array>(given);
  }
  const char kind = array->dtype().kind();
  if (kind == 'c')
    return typeFault(std::string(name) + " is " + dtypeText(*array) + ": the system must be real");
  if (kind != 'f' && kind != 'i' && kind != 'u')
    return typeFault(std::string(name) + " holds " + dtypeText(*array) +
                     " values: the system must be numbers, float32");
  return {FAULT_NONE, ""};
}

static bool isNativeFloat32(const py::array &array) {
  return array.dtype().kind() == 'f' && array.dtype().itemsize() == 4 &&
         array.dtype().attr("isnative").cast<bool>();
}

static bool isAligned(const py::array &array) {
  return array.attr("flags").attr("aligned").cast<bool>();
}

// Why a real array is not float32 as this machine holds it, or "".
static std::string notFloat32(const py::array &array, const char *name) {
  if (isNativeFloat32(array)) return "";
  if (array.dtype().kind() == 'f' && array.dtype().itemsize() == 4)
    return std::string(name) + " is float32 of the other byte order (" + dtypeText(array) +
           "): pass " + name + ".astype(numpy.float32), or convert=True to have it converted";
  return std::string(name) + " is " + dtypeText(array) + ", not float32: pass " + name +
         ".astype(numpy.float32), or convert=True to have it converted (a float32 copy)";
}

// This process's rows of A as the caller gave them.
struct RowsArgument {
  py::object array; // the rows read: the caller's array, or its float32 copy
  const float *data = nullptr;
  int64_t rows = 0, n = 0;
  int64_t stride = 0;     // floats from one row to the next
  bool copied = false;    // into float32 rows of a new array
  bool converted = false; // ... from values of another type
};

static Fault readRows(py::handle given, bool convert, RowsArgument *rows) {
  py::array array;
  Fault fault = realArray(given, "A_rows", convert, &array);
  if (faulty(fault)) return fault;
  if (array.ndim() != 2)
    return valueFault(
        "A_rows must be 2-D, of shape (count, n): this process's count rows of the "
        "n x n matrix; its shape is " +
        shapeText(array));
  rows->rows = array.shape(0);
  rows->n = array.shape(1);
  if (rows->n == 0)
    return valueFault("A_rows is of shape " + shapeText(array) + ": its rows are empty");
  if (rows->n > INT32_MAX || rows->rows > INT32_MAX)
    return valueFault("A_rows is of shape " + shapeText(array) +
                      ": more than 2147483647 rows or columns cannot be held");
  // In place: float32 as this machine holds it, aligned, each row's
  // elements side by side (the rows themselves may lie anywhere).
  const bool rowsContiguous = rows->n == 1 || rows->rows == 0 || array.strides(1) == 4;
  const std::string dtypeWrong = notFloat32(array, "A_rows");
  rows->converted = !(array.dtype().kind() == 'f' && array.dtype().itemsize() == 4);
  if (dtypeWrong.empty() && rowsContiguous && isAligned(array)) {
    rows->array = array;
  } else if (!convert) {
    if (!dtypeWrong.empty()) return typeFault(dtypeWrong);
    return valueFault(
        std::string("A_rows's rows are not ") +
        (rowsContiguous ? "aligned"
                        : "contiguous (strides (" + std::to_string(array.strides(0)) + ", " +
                              std::to_string(array.strides(1)) + "))") +
        ": pass numpy.ascontiguousarray(A_rows), or convert=True to have them copied");
  } else {
    try {
      py::module_ numpy = py::module_::import("numpy");
      rows->array =
          numpy.attr("ascontiguousarray")(array, py::arg("dtype") = numpy.attr("float32"));
    } catch (py::error_already_set &error) {
      return conversionFault("A_rows", error);
    }
    rows->copied = true;
  }
  const py::array used = py::reinterpret_borrow<py::array>(rows->array);
  rows->data = static_cast<const float *>(used.data());
  rows->stride = rows->rows > 1 ? int64_t(used.strides(0)) / 4 : rows->n;
  return {FAULT_NONE, ""};
}

// This process's slice of b as the caller gave it; its values are copied.
struct RhsArgument {
  py::object array;       // float32, any strides
  bool converted = false; // from values of another type
};

static Fault readRhs(py::handle given, int64_t count, bool convert, RhsArgument *rhs) {
  py::array array;
  Fault fault = realArray(given, "b_rows", convert, &array);
  if (faulty(fault)) return fault;
  const bool shaped = (array.ndim() == 1 && array.shape(0) == count) ||
                      (array.ndim() == 2 && array.shape(0) == count && array.shape(1) == 1);
  if (!shaped)
    return valueFault("b_rows is of shape " + shapeText(array) + ", but A_rows holds " +
                      std::to_string(count) + " rows: b_rows must be of shape (" +
                      std::to_string(count) + ",) or (" + std::to_string(count) +
                      ", 1), this process's slice of b");
  const std::string dtypeWrong = notFloat32(array, "b_rows");
  rhs->converted = !(array.dtype().kind() == 'f' && array.dtype().itemsize() == 4);
  if (dtypeWrong.empty() && isAligned(array)) {
    rhs->array = array;
    return {FAULT_NONE, ""};
  }
  if (!convert)
    return dtypeWrong.empty()
               ? valueFault("b_rows is not aligned: pass b_rows.copy(), or convert=True")
               : typeFault(dtypeWrong);
  try {
    py::module_ numpy = py::module_::import("numpy");
    rhs->array = numpy.attr("ascontiguousarray")(array, py::arg("dtype") = numpy.attr("float32"));
  } catch (py::error_already_set &error) {
    return conversionFault("b_rows", error);
  }
  return {FAULT_NONE, ""};
}

// A file name: a str or an os.PathLike.
static Fault readPath(py::handle given, const char *name, bool noneAllowed, std::string *path) {
  path->clear();
  if (noneAllowed && given.is_none()) return {FAULT_NONE, ""};
  py::object text;
  try {
    text = py::module_::import("os").attr("fspath")(given);
  } catch (py::error_already_set &) {
    return typeFault(std::string(name) + " must be a file name (str or os.PathLike)" +
                     (noneAllowed ? " or None" : "") + ", not " + typeName(given));
  }
  if (!py::isinstance<py::str>(text))
    return typeFault(std::string(name) + " must be a file name as str, not " + typeName(text));
  *path = text.cast<std::string>();
  if (path->empty()) return valueFault(std::string(name) + " is an empty file name");
  return {FAULT_NONE, ""};
}

// Whether Python would raise KeyboardInterrupt on SIGINT here: its default
// handler is in place and this is the main thread.
static bool interruptsRaise() {
  py::module_ threading = py::module_::import("threading");
  py::module_ signal = py::module_::import("signal");
  if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return false;
  return signal.attr("getsignal")(signal.attr("SIGINT")).is(signal.attr("default_int_handler"));
}

// What the solve allocates for itself (r, p, p_tot, Ax, x, the verdict's
// scaled b and base x, z) and the check reuses, beside b, x_tot and the row
// references.
static uint64_t solveVectorBytes(int64_t n, int64_t m) {
  return uint64_t(7 * m + n) * sizeof(float);
}

static Fault memoryFault(int64_t n, int64_t m) {
  const uint64_t bytes =
      solveVectorBytes(n, m) + uint64_t(m + n) * sizeof(float) + uint64_t(m) * sizeof(float *);
  if (memoryAvailable(bytes)) return {FAULT_NONE, ""};
  return {FAULT_MEMORY, "the solve's vectors (" + std::to_string(bytes) + " bytes) cannot be had"};
}

// ---------------------------------------------------------------- the solve
// mpicg-solve's options for the agreed settings; its parser's refusal is
// every process's alike.
static SolveOptions optionsOf(const CallSettings &settings) {
  SolveOptions options;
  std::string refused;
  if (!solveOptionsFor(settings, &options, &refused)) raiseFault(valueFault(refused));
  return options;
}

// After the block, b and x_tot are ready and every check passed: the solve,
// interruptible where Python would raise on SIGINT, then |b - A x|. A
// SIGINT on any process, noted by the scope or by the loop, raises
// KeyboardInterrupt on every process.
struct SolveFigures {
  double rhsNorm, residual;
};

static SolveFigures solveInterruptibly(Run *run, const SolveOptions &options, InterruptScope *scope,
                                       CallTimes *times) {
  run->interrupt = scope->installed ? &scope->flag : nullptr;
  double rhsNorm = 0.0;
  {
    py::gil_scoped_release released;
    rhsNorm = solveRun(run, options);
    times->solve = run->time_proc_in_use;
  }
  scope->restore();
  run->interrupt = nullptr;
  int interrupted = scope->flag != 0 ? 1 : 0;
  MPI_Allreduce(MPI_IN_PLACE, &interrupted, 1, MPI_INT, MPI_MAX, run->comm);
  if (interrupted) raiseFault({FAULT_INTERRUPT, ""});
  double residual = 0.0;
  {
    py::gil_scoped_release released;
    const double clock = MPI_Wtime();
    residual = trueResidual(run);
    times->check = MPI_Wtime() - clock;
  }
  return {rhsNorm, residual};
}

static py::array_t<float> copyOfVector(const Vector *vector) {
  py::array_t<float> array(vector->size);
  if (vector->size > 0)
    std::memcpy(array.mutable_data(), vector->c, size_t(vector->size) * sizeof(float));
  return array;
}

// solve(A_rows, b_rows, comm, rtol, tolerance, max_iterations, dot,
// check_symmetry, convert, monitor) -> (x, report JSON, block address)
static py::tuple solveArrays(py::handle aRows, py::handle bRows, py::handle commObject,
                             py::handle rtol, py::handle tolerance, py::handle maxIterations,
                             py::handle dot, py::handle checkSymmetry, py::handle convert,
                             py::handle monitor) {
  const MPI_Comm comm = communicatorOf(commObject);
  const double started = MPI_Wtime();
  InterruptScope scope(interruptsRaise());
  CallTimes times{};

  // This process's own checks, in the order of the signature.
  CallSettings settings{};
  RowsArgument rows;
  RhsArgument rhs;
  bool converting = false;
  Fault fault = readFlag(convert, "convert", &converting);
  if (!faulty(fault)) fault = readRows(aRows, converting, &rows);
  if (!faulty(fault)) fault = readRhs(bRows, rows.rows, converting, &rhs);
  if (!faulty(fault))
    fault = readSettings(rtol, tolerance, maxIterations, dot, checkSymmetry, monitor, &settings);
  if (!faulty(fault)) fault = memoryFault(rows.n, rows.rows);

  // Agreed: the lowest rank's fault, a setting that differs, rows of
  // different lengths, counts that are no partition of n.
  std::vector<CallFacts> all;
  fault =
      agreeFacts(fault, CallFacts{int32_t(fault.kind), rows.n, rows.rows, settings}, comm, &all);
  raiseIfFaulty(fault);
  const int64_t n = all[0].n;
  std::vector<int64_t> counts;
  for (size_t r = 0; r < all.size(); ++r) {
    if (all[r].n != n)
      raiseFault(valueFault("A_rows's rows are " + std::to_string(n) + " long on process 0 but " +
                            std::to_string(all[r].n) + " on process " + std::to_string(r) +
                            ": every process's rows must be of the same length n"));
    counts.push_back(all[r].count);
  }
  raiseIfFaulty(checkPartition(n, counts));
  const SolveOptions options = optionsOf(settings);

  // The run: the block's references into the caller's rows, b copied.
  CommDuplicate duplicate(comm);
  RunHolder holder;
  Run &run = holder.run;
  setUpRunWithCounts(&run, int32_t(n), counts, duplicate.comm);
  const int32_t m = run.nb_line_proc_in_use;
  run.A = newBorrowingMatrix(m, int32_t(n));
  run.A_borrows_rows = true;
  run.b = tryAllocateVector(m);
  run.x_tot = tryAllocateVector(int32_t(n));
  fault = run.A == nullptr || run.b == nullptr || run.x_tot == nullptr
              ? Fault{FAULT_MEMORY, "the block's references and vectors cannot be had"}
              : Fault{FAULT_NONE, ""};
  raiseIfFaulty(agreeFault(fault, run.comm));
  pointRowsAt(run.A, rows.data, rows.stride);
  const py::array b = py::reinterpret_borrow<py::array>(rhs.array);
  const char *bBytes = static_cast<const char *>(b.data());
  for (int32_t i = 0; i < m; ++i)
    std::memcpy(run.b->c + i, bBytes + py::ssize_t(i) * b.strides(0), sizeof(float));
  fillVector(run.x_tot, 0.0f);
  times.setup = MPI_Wtime() - started;

  // The values, then the solve.
  {
    py::gil_scoped_release released;
    const double clock = MPI_Wtime();
    fault = checkCallerSystem(&run, settings.checkSymmetry);
    times.inputCheck = MPI_Wtime() - clock;
  }
  raiseIfFaulty(fault);
  const SolveFigures figures = solveInterruptibly(&run, options, &scope, &times);

  SolveResults results = collectResults(run, options, times, figures.rhsNorm, figures.residual);
  results.symmetryChecked = run.symmetric_block;
  const std::string json = arraysReportJson(results, rows.copied, rows.converted, rhs.converted);
  const py::object address = m > 0 ? py::object(py::int_(reinterpret_cast<uintptr_t>(run.A->c[0])))
                                   : py::object(py::none());
  return py::make_tuple(copyOfVector(run.x), json, address);
}

// ---------------------------------------------------------------- files
// The block for a file's rows: a float32 .npy's references, to be pointed
// into its mapping; otherwise rows in a new NumPy array, which the reader
// fills. *array is that array (None for a mapping).
static Fault createFileBlock(RunHolder *holder, py::object *array) {
  Run &run = holder->run;
  const int32_t m = run.nb_line_proc_in_use, n = run.sizeMatrix;
  *array = py::none();
  if (holder->input.mapRows) {
    run.A = createInputMatrix(holder->input, &run);
    return {FAULT_NONE, ""};
  }
  try {
    py::array_t<float> rows({py::ssize_t(m), py::ssize_t(n)});
    run.A = newBorrowingMatrix(m, n);
    if (run.A == nullptr) return {FAULT_MEMORY, "the block's row references cannot be had"};
    pointRowsAt(run.A, rows.data(), n);
    holder->rowsBorrowed = true; // read into the array, not freed by the run
    *array = rows;
  } catch (py::error_already_set &error) {
    if (!error.matches(PyExc_MemoryError)) throw;
    return {FAULT_MEMORY,
            "this process's rows cannot be had: " + std::string(py::str(error.value()))};
  }
  return {FAULT_NONE, ""};
}

// The rows of the block as a NumPy array: the array they were read into; a
// read-only array over the file's mapping, which the array then owns; or a
// copy of the library's own rows (a tiny .npy that was not mapped).
static py::array blockAsArray(RunHolder *holder, const py::object &array) {
  Run &run = holder->run;
  const int32_t m = run.nb_line_proc_in_use, n = run.sizeMatrix;
  if (!array.is_none()) return py::reinterpret_borrow<py::array>(array);
  SolveInput &input = holder->input;
  if (input.mapping.address != nullptr) {
    MappedRows *mapping = new MappedRows(input.mapping);
    input.mapping = MappedRows{}; // the array's now
    py::capsule owner(mapping, [](void *pointer) {
      MappedRows *mapped = static_cast<MappedRows *>(pointer);
      unmapRows(mapped);
      delete mapped;
    });
    py::array rows(py::dtype::of<float>(), {py::ssize_t(m), py::ssize_t(n)},
                   {py::ssize_t(n) * 4, py::ssize_t(4)}, run.A->c[0], owner);
    py::setattr(rows.attr("flags"), "writeable", py::bool_(false));
    return rows;
  }
  py::array_t<float> rows({py::ssize_t(m), py::ssize_t(n)});
  for (int32_t i = 0; i < m; ++i)
    std::memcpy(rows.mutable_data(i, 0), run.A->c[i], size_t(n) * sizeof(float));
  return rows;
}

// SIGBUS as it was before a mapping: the reader's handler, which ends the
// job for a file cut short under the solve, is left in place only while
// the call runs.
struct BusHandlerScope {
  struct sigaction previous {};
  BusHandlerScope() { sigaction(SIGBUS, nullptr, &previous); }
  ~BusHandlerScope() { sigaction(SIGBUS, &previous, nullptr); }
};

// Opens matrix (and rhs) on every process and reads this process's rows
// into the holder's run, checked; raises the agreed refusal.
static void readFile(RunHolder *holder, const std::string &matrix, const std::string &rhs,
                     MPI_Comm comm, bool checkSymmetry, CallTimes *times, py::object *array) {
  std::string refused;
  bool done = false;
  {
    py::gil_scoped_release released;
    done = openSolveInput(&holder->input, matrix, rhs, comm, &refused);
  }
  if (!done) raiseFault(valueFault(refused));
  Run &run = holder->run;
  setUpRun(&run, holder->input.n, false, 0u, comm);
  const int32_t m = run.nb_line_proc_in_use;
  Fault fault = memoryFault(run.sizeMatrix, m);
  if (!faulty(fault)) fault = createFileBlock(holder, array);
  run.b = tryAllocateVector(m);
  run.x_tot = tryAllocateVector(run.sizeMatrix);
  if (!faulty(fault) && (run.b == nullptr || run.x_tot == nullptr))
    fault = {FAULT_MEMORY, "the solve's vectors cannot be had"};
  raiseIfFaulty(agreeFault(fault, run.comm));
  fillVector(run.x_tot, 0.0f);
  {
    py::gil_scoped_release released;
    done = readSolveInput(&holder->input, &run, checkSymmetry, &refused);
    closeSolveInput(&holder->input);
  }
  times->read = holder->input.readSeconds;
  times->inputCheck = holder->input.checkSeconds;
  if (!done) raiseFault(valueFault(refused));
  // A user's matrix is symmetric where that was verified or its file implies it.
  setMatrixSymmetry(&run, holder->input.symmetryChecked);
}

// Settings and file names of a call on files, agreed.
static void agreeFileCall(const Fault &mine, const CallSettings &settings, MPI_Comm comm) {
  std::vector<CallFacts> all;
  raiseIfFaulty(agreeFacts(mine, CallFacts{int32_t(mine.kind), 0, 0, settings}, comm, &all));
}

// solve_file(matrix, rhs, comm, rtol, tolerance, max_iterations, dot,
// check_symmetry, monitor) -> (x, report JSON)
static py::tuple solveFile(py::handle matrix, py::handle rhs, py::handle commObject,
                           py::handle rtol, py::handle tolerance, py::handle maxIterations,
                           py::handle dot, py::handle checkSymmetry, py::handle monitor) {
  const MPI_Comm comm = communicatorOf(commObject);
  const double started = MPI_Wtime();
  InterruptScope scope(interruptsRaise());
  CallTimes times{};
  CallSettings settings{};
  std::string matrixPath, rhsPath;
  Fault fault = readPath(matrix, "matrix", false, &matrixPath);
  if (!faulty(fault)) fault = readPath(rhs, "rhs", true, &rhsPath);
  if (!faulty(fault))
    fault = readSettings(rtol, tolerance, maxIterations, dot, checkSymmetry, monitor, &settings);
  agreeFileCall(fault, settings, comm);
  const SolveOptions options = optionsOf(settings);

  CommDuplicate duplicate(comm);
  RunHolder holder;
  BusHandlerScope bus;
  py::object rowsArray;
  readFile(&holder, matrixPath, rhsPath, duplicate.comm, settings.checkSymmetry, &times,
           &rowsArray);
  Run &run = holder.run;
  times.setup = MPI_Wtime() - started - times.read - times.inputCheck;
  const SolveFigures figures = solveInterruptibly(&run, options, &scope, &times);

  SolveResults results = collectResults(run, options, times, figures.rhsNorm, figures.residual);
  const SolveInput &input = holder.input;
  results.matrixPath = matrixPath;
  results.matrixFormat = inputFormatName(input.matrix.format);
  results.matrixConverted = inputConverted(input.matrix);
  results.rhsPath = rhsPath;
  results.rhsFormat = rhsPath.empty() ? "" : inputFormatName(input.rhs.format);
  results.rhsConverted = !rhsPath.empty() && inputConverted(input.rhs);
  results.symmetryChecked = input.symmetryChecked;
  if (rhsPath.empty()) {
    double largest = 0.0; // NaN (a breakdown) is kept: fmax would drop it
    for (int32_t i = 0; i < run.sizeMatrix; ++i) {
      const double error = std::fabs(double(run.x_tot->c[i]) - 1.0);
      if (!(error <= largest)) largest = error;
    }
    results.knownSolutionError = largest;
  }
  return py::make_tuple(copyOfVector(run.x), solveResultsJson(results));
}

// read_rows(path, comm, check_symmetry) -> this process's rows of A
static py::array readRowsOfFile(py::handle path, py::handle commObject, py::handle checkSymmetry) {
  const MPI_Comm comm = communicatorOf(commObject);
  std::string matrixPath;
  bool symmetry = false;
  Fault fault = readPath(path, "path", false, &matrixPath);
  if (!faulty(fault)) fault = readFlag(checkSymmetry, "check_symmetry", &symmetry);
  CallSettings settings{false, 0.0001, -1.0, MAX_ITERATION_MAIN, DOT_EXACT, symmetry, false};
  agreeFileCall(fault, settings, comm);
  CommDuplicate duplicate(comm);
  RunHolder holder;
  BusHandlerScope bus;
  CallTimes times{};
  py::object rowsArray;
  readFile(&holder, matrixPath, "", duplicate.comm, symmetry, &times, &rowsArray);
  return blockAsArray(&holder, rowsArray);
}

// ---------------------------------------------------------------- partition and drawing
static int32_t communicatorRank(MPI_Comm comm, int32_t *size) {
  int rank = 0, processes = 0;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &processes);
  *size = processes;
  return rank;
}

// partition(n, comm) -> (first, count) of this process in mpicg's dealing
static py::tuple partitionOf(py::handle nObject, py::handle commObject) {
  const MPI_Comm comm = communicatorOf(commObject);
  int64_t n = 0;
  raiseIfFaulty(readInteger(nObject, "n", 1, INT32_MAX, &n));
  int32_t size = 0;
  const int32_t rank = communicatorRank(comm, &size);
  std::vector<int32_t> counts(static_cast<size_t>(size)), firsts(static_cast<size_t>(size));
  computeRowPartition(int32_t(n), size, counts.data(), firsts.data());
  return py::make_tuple(firsts[size_t(rank)], counts[size_t(rank)]);
}

// draw_rows(n, seed, comm, rows) -> (A_rows, b_rows) of the drawn system
static py::tuple drawRows(py::handle nObject, py::handle seedObject, py::handle commObject,
                          py::handle rowsObject) {
  const MPI_Comm comm = communicatorOf(commObject);
  int64_t n = 0, seed = 0;
  raiseIfFaulty(readInteger(nObject, "n", 1, INT32_MAX, &n));
  raiseIfFaulty(readInteger(seedObject, "seed", 0, UINT32_MAX, &seed));
  int64_t first = 0, count = 0;
  if (rowsObject.is_none()) {
    int32_t size = 0;
    const int32_t rank = communicatorRank(comm, &size);
    std::vector<int32_t> counts(static_cast<size_t>(size)), firsts(static_cast<size_t>(size));
    computeRowPartition(int32_t(n), size, counts.data(), firsts.data());
    first = firsts[size_t(rank)];
    count = counts[size_t(rank)];
  } else {
    const std::string what = "rows must be (first, count) with 0 <= first and first + count <= n";
    if (!py::isinstance<py::tuple>(rowsObject) || py::len(rowsObject) != 2)
      raiseFault(typeFault(what + ", not " + reprOf(rowsObject)));
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(rowsObject);
    raiseIfFaulty(readInteger(pair[0], "rows' first", 0, n, &first));
    raiseIfFaulty(readInteger(pair[1], "rows' count", 0, n - first, &count));
  }
  // The drawing's own tile of 64 columns of the block.
  if (!memoryAvailable(uint64_t(64 * count) * sizeof(float)))
    raiseFault({FAULT_MEMORY, "the drawing's scratch rows cannot be had"});
  py::array_t<float> aRows({py::ssize_t(count), py::ssize_t(n)},
                           {py::ssize_t(4 * n), py::ssize_t(4)});
  py::array_t<float> bRows(static_cast<py::ssize_t>(count));
  Matrix *block = newBorrowingMatrix(int32_t(count), int32_t(n));
  if (block == nullptr) raiseFault({FAULT_MEMORY, "the block's row references cannot be had"});
  pointRowsAt(block, aRows.data(), n);
  Vector slice = {int32_t(count), bRows.mutable_data(), 0};
  // The generator is the library's one state: drawn with the interpreter held.
  drawSystemRows(block, &slice, int32_t(n), int32_t(first), uint32_t(seed));
  freeBorrowingMatrix(block);
  return py::make_tuple(aRows, bRows);
}

// ---------------------------------------------------------------- the module
PYBIND11_MODULE(_mpicg, module) {
  if (import_mpi4py() < 0) throw py::error_already_set();
  module.doc() = "The extension under the mpicg package (see help(mpicg)).";
  module.attr("__version__") = MPICG_VERSION;
  module.def("partition", &partitionOf);
  module.def("draw_rows", &drawRows);
  module.def("solve", &solveArrays);
  module.def("solve_file", &solveFile);
  module.def("read_rows", &readRowsOfFile);
}
