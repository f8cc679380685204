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
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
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
#include "many_columns.h"
#include "memory_need.h"
#include "precision_solve.h"
#include "preconditioner.h"
#include "preconditioning.h"
#include "solve_call.h"
#include "solve_input.h"
#include "split_matrix.h"
#include "verdict.h"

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

// A run and what it holds, released however the call ends (a run or an
// input never set up holds nothing): the preconditioner, the system in
// double or mixed precision, the record of the caller's float64 rows.
// rowsBorrowed: the block's rows are an array's, which the run must not free.
struct RunHolder {
  Run run{};
  bool rowsBorrowed = false;
  SolveInput input{};
  Preconditioner preconditioner{};
  WideBlock block{};
  MatrixD *borrowedRows = nullptr; // references into the caller's float64 rows
  // k > 1 right-hand sides (1: the single solve): this process's rows of
  // them (m x k, over columnValues: floats in single precision, doubles in
  // double and mixed), the precision's batched solve and each x's
  // |b - A x|^2.
  int32_t rhsCount = 1;
  std::vector<float> columnValues;
  std::vector<double> wideColumnValues;
  VectorBlock columns{};
  VectorBlockD wideColumns{};
  BatchedSolve batch{};
  BatchedSolveD batchDouble{};
  BatchedSolveMixed batchMixed{};
  std::vector<double> columnTrue2;
  ~RunHolder() {
    releaseBatchedSolve(&batch);
    releaseBatchedSolve(&batchDouble);
    releaseBatchedSolve(&batchMixed);
    if (borrowedRows != nullptr) {
      if (block.A == borrowedRows) block.A = nullptr; // the caller's rows, not the block's
      freeBorrowing<double>(borrowedRows);
    }
    releaseWideBlock(&block);
    releasePreconditioner(&preconditioner);
    if (rowsBorrowed) run.A_borrows_rows = true;
    releaseSolveRun(&run, &input); // the run, then the mapping, then the files
  }
  RunHolder() = default;
  RunHolder(const RunHolder &) = delete;
  RunHolder &operator=(const RunHolder &) = delete;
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
  if (!std::isfinite(v) || v < 0.0 || (asFloat && !std::isfinite(static_cast<float>(v))))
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
  *value = static_cast<int64_t>(v);
  return {FAULT_NONE, ""};
}

static Fault readFlag(py::handle given, const char *name, bool *value) {
  if (!isBool(given))
    return typeFault(std::string(name) + " must be True or False, not " + typeName(given));
  *value = given.cast<bool>();
  return {FAULT_NONE, ""};
}

// The settings in the order of the signature; the first fault, or none.

// A name among `names`, or the fault naming them all.
static Fault readName(py::handle given, const char *name, std::initializer_list<const char *> names,
                      std::string *value) {
  // "'a' or 'b'", or "one of 'a', 'b', 'c'".
  std::string all;
  size_t at = 0;
  for (const char *one : names)
    all += std::string(at++ == 0 ? "" : names.size() == 2 ? " or " : ", ") + "'" + one + "'";
  const std::string what =
      std::string(name) + " must be " + (names.size() == 2 ? "" : "one of ") + all;
  if (!py::isinstance<py::str>(given)) return typeFault(what + ", not " + typeName(given));
  *value = given.cast<std::string>();
  for (const char *one : names)
    if (*value == one) return {FAULT_NONE, ""};
  return valueFault(what + ", not " + reprOf(given));
}

// The settings of a call, from the keywords (a dict of every one of them),
// in the order of the signature; the first fault, or none. mpicg-solve's
// defaults; the pairings its parser refuses are refused here in the
// keywords' names.
static Fault readSettings(const py::dict &given, CallSettings *settings) {
  *settings = CallSettings{false,
                           0.0001,
                           -1.0,
                           MAX_ITERATION_MAIN,
                           DOT_EXACT,
                           true,
                           false,
                           PRECISION_SINGLE,
                           PRECONDITIONER_JACOBI,
                           0,
                           0,
                           -1.0};
  Fault fault = readNonNegative(given["rtol"], "rtol", true, false, &settings->rtol);
  if (faulty(fault)) return fault;
  // mpicg-solve's default: 0.0001 as written, 0 with rtol alone.
  const py::handle tolerance = given["tolerance"];
  settings->toleranceGiven = !tolerance.is_none();
  if (!settings->toleranceGiven) {
    settings->tolerance = settings->rtol >= 0.0 ? 0.0 : 0.0001; // as mpicg-solve's parser
  } else {
    fault = readNonNegative(tolerance, "tolerance", false, true, &settings->tolerance);
    if (faulty(fault)) return fault;
  }
  int64_t cap = 0;
  fault = readInteger(given["max_iterations"], "max_iterations", 1, INT32_MAX, &cap);
  if (faulty(fault)) return fault;
  settings->maxIterations = static_cast<int32_t>(cap);
  std::string mode;
  fault = readName(given["dot"], "dot", {"exact", "blocked"}, &mode);
  if (faulty(fault)) return fault;
  settings->dot = mode == "blocked" ? DOT_BLOCKED : DOT_EXACT;
  fault = readFlag(given["check_symmetry"], "check_symmetry", &settings->checkSymmetry);
  if (!faulty(fault)) fault = readFlag(given["monitor"], "monitor", &settings->monitor);
  if (faulty(fault)) return fault;

  std::string precision, kind;
  fault = readName(given["precision"], "precision", {"single", "double", "mixed"}, &precision);
  if (faulty(fault)) return fault;
  precisionFromName(precision, &settings->precision);
  fault = readName(given["preconditioner"], "preconditioner",
                   {"none", "jacobi", "block-jacobi", "pivoted-cholesky"}, &kind);
  if (faulty(fault)) return fault;
  preconditionerFromName(kind.c_str(), &settings->preconditioner);
  const py::handle blockSize = given["block_size"], rank = given["rank"], ridge = given["ridge"];
  int64_t count = 0;
  if (!blockSize.is_none()) {
    fault = readInteger(blockSize, "block_size", 1, INT32_MAX, &count);
    if (faulty(fault)) return fault;
    settings->blockSize = static_cast<int32_t>(count);
  }
  if (!rank.is_none()) {
    fault = readInteger(rank, "rank", 1, INT32_MAX, &count);
    if (faulty(fault)) return fault;
    settings->rank = static_cast<int32_t>(count);
  }
  fault = readNonNegative(ridge, "ridge", true, false, &settings->ridge);
  if (faulty(fault)) return fault;
  if (settings->blockSize > 0 && settings->preconditioner != PRECONDITIONER_BLOCK_JACOBI)
    return valueFault("block_size goes with preconditioner='block-jacobi', not '" + kind + "'");
  if ((settings->rank > 0 || settings->ridge >= 0.0) &&
      settings->preconditioner != PRECONDITIONER_PIVOTED_CHOLESKY)
    return valueFault(std::string(settings->rank > 0 ? "rank" : "ridge") +
                      " goes with preconditioner='pivoted-cholesky', not '" + kind + "'");
  return {FAULT_NONE, ""};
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

static bool isAligned(const py::array &array) {
  return array.attr("flags").attr("aligned").cast<bool>();
}

// Whether a real array holds floats of `bytes` bytes as this machine holds them.
static bool isNativeFloat(const py::array &array, py::ssize_t bytes) {
  return array.dtype().kind() == 'f' && array.dtype().itemsize() == bytes &&
         array.dtype().attr("isnative").cast<bool>();
}

static bool isFloatOf(const py::array &array, py::ssize_t bytes) {
  return array.dtype().kind() == 'f' && array.dtype().itemsize() == bytes;
}

// The element types a precision takes A's rows in, in place: single float32,
// double float64, mixed either (float64 split into two float32 parts).
static bool takesInPlace(Precision precision, const py::array &array) {
  const bool single = isNativeFloat(array, 4), wide = isNativeFloat(array, 8);
  switch (precision) {
    case PRECISION_SINGLE:
      return single;
    case PRECISION_DOUBLE:
      return wide;
    case PRECISION_MIXED:
      break;
  }
  return single || wide;
}

// The dtype that a conversion for `precision` makes: float64 for double
// precision, and for mixed precision from float64 of another layout or
// byte order; float32 otherwise.
static const char *convertedType(Precision precision, const py::array &array) {
  if (precision == PRECISION_DOUBLE) return "float64";
  if (precision == PRECISION_MIXED && isFloatOf(array, 8)) return "float64";
  return "float32";
}

// Why a real array is not of a type `precision` takes as it is, or "".
static std::string notTaken(const py::array &array, const char *name, Precision precision) {
  if (takesInPlace(precision, array)) return "";
  const std::string target = convertedType(precision, array);
  const std::string fix = ": pass " + std::string(name) + ".astype(numpy." + target +
                          "), or convert=True to have it converted (a " + target + " copy)";
  if ((isFloatOf(array, 4) || isFloatOf(array, 8)) && !array.dtype().attr("isnative").cast<bool>())
    return std::string(name) + " is " + (isFloatOf(array, 4) ? "float32" : "float64") +
           " of the other byte order (" + dtypeText(array) + "): pass " + name + ".astype(numpy." +
           target + "), or convert=True to have it converted";
  const std::string wanted = precision == PRECISION_SINGLE   ? "float32"
                             : precision == PRECISION_DOUBLE ? "float64"
                                                             : "float32 or float64";
  const std::string precisionText =
      precision == PRECISION_SINGLE
          ? ""
          : " (precision='" + std::string(precisionName(precision)) + "')";
  return std::string(name) + " is " + dtypeText(array) + ", not " + wanted + precisionText + fix;
}

// This process's rows of A as the caller gave them.
struct RowsArgument {
  py::object array; // the rows read: the caller's array, or its copy
  const void *data = nullptr;
  bool wide = false; // float64 rows, else float32
  int64_t rows = 0, n = 0;
  int64_t stride = 0;     // elements from one row to the next
  bool copied = false;    // into rows of a new array
  bool converted = false; // ... from values of another type
};

static Fault readRows(py::handle given, bool convert, Precision precision, RowsArgument *rows) {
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
  // In place: floats of a type the precision takes, as this machine holds
  // them, aligned, each row's elements side by side (the rows themselves may
  // lie anywhere).
  const bool rowsContiguous =
      rows->n == 1 || rows->rows == 0 || array.strides(1) == array.dtype().itemsize();
  const std::string typeWrong = notTaken(array, "A_rows", precision);
  const bool sameType = precision == PRECISION_DOUBLE ? isFloatOf(array, 8)
                        : precision == PRECISION_SINGLE
                            ? isFloatOf(array, 4)
                            : isFloatOf(array, 4) || isFloatOf(array, 8);
  rows->converted = !sameType;
  if (typeWrong.empty() && rowsContiguous && isAligned(array)) {
    rows->array = array;
  } else if (!convert) {
    if (!typeWrong.empty()) return typeFault(typeWrong);
    return valueFault(
        std::string("A_rows's rows are not ") +
        (rowsContiguous ? "aligned"
                        : "contiguous (strides (" + std::to_string(array.strides(0)) + ", " +
                              std::to_string(array.strides(1)) + "))") +
        ": pass numpy.ascontiguousarray(A_rows), or convert=True to have them copied");
  } else {
    try {
      py::module_ numpy = py::module_::import("numpy");
      rows->array = numpy.attr("ascontiguousarray")(
          array, py::arg("dtype") = numpy.attr(convertedType(precision, array)));
    } catch (py::error_already_set &error) {
      return conversionFault("A_rows", error);
    }
    rows->copied = true;
  }
  const py::array used = py::reinterpret_borrow<py::array>(rows->array);
  rows->data = used.data();
  rows->wide = isFloatOf(used, 8);
  const int64_t itemsize = used.dtype().itemsize();
  rows->stride = rows->rows > 1 ? int64_t{used.strides(0)} / itemsize : rows->n;
  return {FAULT_NONE, ""};
}

// This process's slice of b as the caller gave it; its values are copied:
// into floats (single precision, float32 only) or doubles (double and
// mixed precision, from float32 exactly or float64).
struct RhsArgument {
  py::object array;       // float32 or float64, any strides
  bool converted = false; // from values of another type
  int64_t columns = 1;    // right-hand sides: 1 for (count,) and (count, 1), else k of (count, k)
};

static Fault readRhs(py::handle given, int64_t count, bool convert, Precision precision,
                     RhsArgument *rhs) {
  py::array array;
  Fault fault = realArray(given, "b_rows", convert, &array);
  if (faulty(fault)) return fault;
  const bool shaped = (array.ndim() == 1 || array.ndim() == 2) && array.shape(0) == count;
  if (!shaped)
    return valueFault("b_rows is of shape " + shapeText(array) + ", but A_rows holds " +
                      std::to_string(count) + " rows: b_rows must be of shape (" +
                      std::to_string(count) + ",), or (" + std::to_string(count) +
                      ", k) for k right-hand sides, this process's rows of b");
  rhs->columns = array.ndim() == 2 ? int64_t{array.shape(1)} : 1;
  if (rhs->columns == 0)
    return valueFault("b_rows is of shape " + shapeText(array) +
                      ": it holds no right-hand side (k = 0 columns)");
  // b is copied whatever its type: the wide precisions take float32 and float64.
  const Precision takes = precision == PRECISION_SINGLE ? PRECISION_SINGLE : PRECISION_MIXED;
  const std::string typeWrong = notTaken(array, "b_rows", takes);
  rhs->converted = precision == PRECISION_SINGLE ? !isFloatOf(array, 4)
                                                 : !(isFloatOf(array, 4) || isFloatOf(array, 8));
  if (typeWrong.empty() && isAligned(array)) {
    rhs->array = array;
    return {FAULT_NONE, ""};
  }
  if (!convert)
    return typeWrong.empty()
               ? valueFault("b_rows is not aligned: pass b_rows.copy(), or convert=True")
               : typeFault(typeWrong);
  try {
    py::module_ numpy = py::module_::import("numpy");
    rhs->array = numpy.attr("ascontiguousarray")(
        array,
        py::arg("dtype") = numpy.attr(precision == PRECISION_SINGLE ? "float32" : "float64"));
  } catch (py::error_already_set &error) {
    return conversionFault("b_rows", error);
  }
  return {FAULT_NONE, ""};
}

// b's values into `slice` (floats or doubles), from float32 or float64:
// m rows of k values, row i's at slice[i * k] (b itself for k = 1; the
// interleaved rows of a VectorBlock for k right-hand sides).
template <class T>
static void copyRhs(const py::object &given, T *slice, int32_t m, int32_t k) {
  const py::array b = py::reinterpret_borrow<py::array>(given);
  const char *bytes = static_cast<const char *>(b.data());
  const bool wide = isFloatOf(b, 8);
  const py::ssize_t columnStride = b.ndim() == 2 ? b.strides(1) : 0;
  for (int32_t i = 0; i < m; ++i)
    for (int32_t c = 0; c < k; ++c) {
      const char *element = bytes + py::ssize_t{i} * b.strides(0) + py::ssize_t{c} * columnStride;
      T *to = slice + int64_t{i} * k + c;
      if (wide) {
        double value;
        std::memcpy(&value, element, sizeof value);
        *to = static_cast<T>(value);
      } else {
        float value;
        std::memcpy(&value, element, sizeof value);
        *to = static_cast<T>(value);
      }
    }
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

// ---------------------------------------------------------------- the solve
// mpicg-solve's options for the agreed settings, n and right-hand sides
// (`what` names where the k > 1 of them come from); its parser's refusal is
// every process's alike.
static SolveOptions optionsOf(const CallSettings &settings, int64_t n, int64_t rhsCount,
                              const std::string &what) {
  SolveOptions options;
  std::string refused;
  if (solveOptionsFor(settings, n, rhsCount, &options, &refused)) return options;
  const std::string program = "mpicg-solve: ";
  if (rhsCount > 1 && refused.rfind(program, 0) == 0)
    refused = what + " holds " + std::to_string(rhsCount) +
              " right-hand sides, and mpicg-solve refuses " + refused.substr(program.size());
  raiseFault(valueFault(refused));
}

static Fault memoryShort(const std::string &what) {
  return {FAULT_MEMORY, what + " cannot be had"};
}

// What a preconditioner's set-up and application take beside the block
// (precond/preconditioner.h's costs), tried before the set-up, whose own
// allocations lie between its collective steps.
static uint64_t preconditionerBytes(const PreconditionerSettings &settings, const Run &run) {
  const uint64_t m = static_cast<uint64_t>(run.nb_line_proc_in_use);
  const uint64_t n = static_cast<uint64_t>(run.sizeMatrix);
  switch (settings.kind) {
    case PRECONDITIONER_NONE:
      return 0;
    case PRECONDITIONER_JACOBI:
      return 8 * m;
    case PRECONDITIONER_BLOCK_JACOBI: {
      // The packed factors, and at set-up two whole blocks in floats (a
      // straddling one assembled), in application a block's r and x.
      const uint64_t B = std::min<uint64_t>(static_cast<uint64_t>(settings.block_size), n);
      return 8 * (m + 2 * B) * (B + 1) + 8 * B * B + 12 * B;
    }
    case PRECONDITIONER_PIVOTED_CHOLESKY: {
      const uint64_t K = std::min<uint64_t>(static_cast<uint64_t>(settings.rank), n);
      return 12 * m * K + 8 * m + 4 * K * (K + 1) + 96 * K * (K + 1) + 208 * K;
    }
  }
  return 0;
}

// Collective: the preconditioner of the settings on the run's block (float
// rows: single precision, and mixed precision's A_hi), or double
// precision's Jacobi on the block's own doubles; its memory tried first,
// its refusal (a diagonal or block that is not positive) agreed.
static void setUpCallPreconditioner(RunHolder *holder, const SolveOptions &options,
                                    PhaseTimes *times) {
  Run &run = holder->run;
  const PreconditionerSettings settings = preconditionerSettings(options);
  holder->preconditioner.settings = settings;
  holder->preconditioner.kind = PRECONDITIONER_NONE;
  // Double precision's preconditioner holds doubles where the others hold floats.
  const uint64_t bytes =
      preconditionerBytes(settings, run) * (options.precision == PRECISION_DOUBLE ? 2 : 1);
  Fault fault = memoryAvailable(bytes)
                    ? Fault{FAULT_NONE, ""}
                    : memoryShort("the " + std::string(preconditionerName(settings.kind)) +
                                  " preconditioner's memory");
  raiseIfFaulty(agreeFault(fault, run.comm));
  const double clock = MPI_Wtime();
  std::string refused;
  bool ready = true;
  {
    py::gil_scoped_release released;
    if (options.precision == PRECISION_DOUBLE) {
      ready = setUpDoublePreconditioner(&holder->block, settings, run, &refused);
    } else {
      ready = setUpPreconditioner(&holder->preconditioner, settings, run.A,
                                  run.first_line_for_proc[run.rank], run.sizeMatrix, run.comm,
                                  &refused);
      if (ready && settings.kind != PRECONDITIONER_NONE)
        run.preconditioner = &holder->preconditioner;
    }
  }
  times->preconditioner = MPI_Wtime() - clock;
  // Either set-up agrees its refusal (a diagonal or block that is not
  // positive) across the processes.
  if (!ready) raiseFault(valueFault(refused));
  holder->preconditioner.settings = settings;
}

// Collective: the loop's vectors, made before the loop and agreed, so that
// no allocation inside it can end the process.
static void makeLoopVectors(RunHolder *holder, const SolveOptions &options) {
  Run &run = holder->run;
  const int32_t m = run.nb_line_proc_in_use, n = run.sizeMatrix;
  WideBlock &block = holder->block;
  run.settings = options.settings; // the verdict's vectors are the loop's too
  if (holder->rhsCount > 1) {
    // The batched solve's vectors are its own, tried with the columns; in
    // double and mixed precision it runs on the wide block's system.
    if (options.precision != PRECISION_SINGLE) makeWideSystems(&block, &run);
    return;
  }
  bool made = false;
  switch (options.precision) {
    case PRECISION_SINGLE:
      made = tryAllocateSolveVectors(&run);
      break;
    case PRECISION_DOUBLE:
      makeWideSystems(&block, &run);
      made = tryAllocateLoopVectors(&block.doubleSystem, m, n);
      break;
    case PRECISION_MIXED:
      makeWideSystems(&block, &run);
      made = tryAllocateLoopVectors(&block.mixedSystem, m, n, run.preconditioner != nullptr);
      break;
  }
  raiseIfFaulty(
      agreeFault(made ? Fault{FAULT_NONE, ""} : memoryShort("the solve's vectors"), run.comm));
}

// After the block, b and the loop's vectors are ready and every check
// passed: the solve, interruptible where Python would raise on SIGINT, then
// |b - A x| as mpicg-solve checks it. A SIGINT on any process, noted by the
// scope or by the loop, raises KeyboardInterrupt on every process.
struct SolveFigures {
  double rhsNorm, trueResidual2;
};

static SolveFigures solveInterruptibly(RunHolder *holder, const SolveOptions &options,
                                       InterruptScope *scope, PhaseTimes *times) {
  Run *run = &holder->run;
  run->settings = options.settings;
  run->interrupt = scope->installed ? &scope->flag : nullptr;
  const bool wide = options.precision != PRECISION_SINGLE;
  const bool batched = holder->rhsCount > 1;
  double rhsNorm = 0.0;
  {
    py::gil_scoped_release released;
    if (batched && options.precision == PRECISION_DOUBLE) {
      batchedSolve(&holder->batchDouble, &holder->wideColumns, run, holder->block.doubleSystem);
      run->time_proc_in_use = holder->batchDouble.time_proc_in_use;
    } else if (batched && options.precision == PRECISION_MIXED) {
      batchedSolve(&holder->batchMixed, &holder->wideColumns, run, holder->block.mixedSystem);
      run->time_proc_in_use = holder->batchMixed.time_proc_in_use;
    } else if (batched) {
      batchedSolve(&holder->batch, &holder->columns, run);
      run->time_proc_in_use = holder->batch.time_proc_in_use;
    } else if (wide) {
      solveWideSystem(&holder->block, run);
      rhsNorm = std::sqrt(run->rhs_norm2);
    } else {
      rhsNorm = solveRun(run, options);
    }
    times->solve = run->time_proc_in_use;
  }
  scope->restore();
  run->interrupt = nullptr;
  int interrupted = scope->flag != 0 ? 1 : 0;
  MPI_Allreduce(MPI_IN_PLACE, &interrupted, 1, MPI_INT, MPI_MAX, run->comm);
  if (interrupted) raiseFault({FAULT_INTERRUPT, ""});
  double residual2 = 0.0;
  {
    py::gil_scoped_release released;
    const double clock = MPI_Wtime();
    // Each column's verdict held to the true residual of its x.
    if (batched && options.precision == PRECISION_DOUBLE) {
      checkColumns(&holder->batchDouble, run, &holder->columnTrue2);
    } else if (batched && options.precision == PRECISION_MIXED) {
      checkColumns(&holder->batchMixed, run, &holder->columnTrue2);
    } else if (batched) {
      checkColumns(&holder->batch, &holder->columns, run, &holder->columnTrue2);
    } else if (wide) {
      // Converged only where the true residual of the x returned meets the rule.
      residual2 = wideTrueResidual2(&holder->block, run);
      holdVerdictTo(run, residual2);
    } else {
      residual2 = trueResidual2(run);
    }
    times->check = MPI_Wtime() - clock;
  }
  return {rhsNorm, residual2};
}

// This process's rows of x: floats in single precision, doubles otherwise.
// k > 1 right-hand sides: this process's rows of the k solutions, (m, k).
static py::array solutionRows(const RunHolder &holder, Precision precision) {
  const Run &run = holder.run;
  const int32_t m = run.nb_line_proc_in_use;
  const int32_t k = holder.rhsCount;
  const int64_t first = run.first_line_for_proc[run.rank];
  if (k > 1 && precision == PRECISION_SINGLE) {
    py::array_t<float> x({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
    const float *rows = holder.batch.x_tot->c + first * k;
    if (m > 0) std::memcpy(x.mutable_data(), rows, size_t{sizeof(float)} * m * k);
    return x;
  }
  if (k > 1) {
    const VectorBlockD *all =
        precision == PRECISION_DOUBLE ? holder.batchDouble.x_tot : holder.batchMixed.x_tot;
    py::array_t<double> x({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
    if (m > 0) std::memcpy(x.mutable_data(), all->c + first * k, size_t{sizeof(double)} * m * k);
    return x;
  }
  if (precision == PRECISION_SINGLE) {
    py::array_t<float> x(m);
    if (m > 0) std::memcpy(x.mutable_data(), run.x->c, static_cast<size_t>(m) * sizeof(float));
    return x;
  }
  const VectorD *all = wideSolution(holder.block);
  py::array_t<double> x(m);
  if (m > 0)
    std::memcpy(x.mutable_data(), all->c + run.first_line_for_proc[run.rank],
                static_cast<size_t>(m) * sizeof(double));
  return x;
}

// The record's facts of the solve beside the run: the preconditioner as set
// up (double precision's own on the block in double), mixed precision's
// reliable updates, the largest block's bytes.
static RunFacts runFacts(const RunHolder &holder, const SolveOptions &options,
                         const PhaseTimes &times, const SolveFigures &figures, int64_t blockBytes) {
  const bool inDouble = options.precision == PRECISION_DOUBLE;
  RunFacts facts{};
  facts.times = times;
  facts.rhsNorm = figures.rhsNorm;
  facts.trueResidual2 = figures.trueResidual2;
  facts.reliableUpdates = wideUpdates(holder.block);
  facts.blockBytes = blockBytes;
  facts.preconditioning = preconditionerSettings(options);
  facts.rankUsed =
      inDouble ? holder.block.preconditioner.rank_used : holder.preconditioner.rank_used;
  facts.ridge = inDouble ? holder.block.preconditioner.ridge : holder.preconditioner.ridge;
  if (holder.rhsCount > 1 && options.precision == PRECISION_DOUBLE) {
    facts.columns = columnResults(holder.batchDouble, holder.columnTrue2);
    facts.products = holder.batchDouble.products;
  } else if (holder.rhsCount > 1 && options.precision == PRECISION_MIXED) {
    facts.columns = columnResults(holder.batchMixed, holder.columnTrue2);
    facts.products = holder.batchMixed.products;
  } else if (holder.rhsCount > 1) {
    facts.columns = columnResults(holder.batch, holder.columnTrue2);
    facts.products = holder.batch.products;
  }
  return facts;
}

// k > 1 right-hand sides: this process's m x k rows of them (floats in
// holder->columns, or in double and mixed precision doubles in
// holder->wideColumns), and a trial of what the batched solve then
// allocates inside its own collective steps (memory_need.h's figure for k
// columns, twice it with vectors of doubles). False where either cannot be
// had.
static bool makeColumns(RunHolder *holder, int32_t k, Precision precision) {
  const Run &run = holder->run;
  const int32_t m = run.nb_line_proc_in_use;
  const size_t values = static_cast<size_t>(m) * static_cast<size_t>(k);
  const bool wide = precision != PRECISION_SINGLE;
  holder->rhsCount = k;
  try {
    if (wide)
      holder->wideColumnValues.assign(values, 0.0);
    else
      holder->columnValues.assign(values, 0.0f);
  } catch (const std::bad_alloc &) {
    return false;
  }
  holder->columns = {m, k, holder->columnValues.data()};
  holder->wideColumns = {m, k, holder->wideColumnValues.data()};
  const MemoryNeed need = memoryNeed(run, true, false, k);
  return memoryAvailable(static_cast<uint64_t>(need.otherBytes) * (wide ? 2 : 1));
}

// The caller's rows as the block of the precision, with b copied: single
// precision the float rows in place (run->A); double the float64 rows in
// place (the wide block's A); mixed float32 rows in place as A_hi, float64
// rows first in place for the checks and then split into A_hi and A_lo.
// Collective: every allocation agreed.
static void placeCallerSystem(RunHolder *holder, const RowsArgument &rows, const RhsArgument &rhs,
                              Precision precision) {
  Run &run = holder->run;
  WideBlock &block = holder->block;
  const int32_t m = run.nb_line_proc_in_use, n = run.sizeMatrix;
  block.precision = precision;
  bool made = true;
  if (rows.wide) {
    holder->borrowedRows = newBorrowingMatrix<double>(m, n);
    made = holder->borrowedRows != nullptr;
    if (made)
      pointRowsAt<double>(holder->borrowedRows, static_cast<const double *>(rows.data),
                          rows.stride);
    if (precision == PRECISION_DOUBLE) block.A = holder->borrowedRows;
  } else {
    run.A = newBorrowingMatrix<float>(m, n);
    run.A_borrows_rows = true;
    made = run.A != nullptr;
    if (made) pointRowsAt<float>(run.A, static_cast<const float *>(rows.data), rows.stride);
  }
  const int32_t k = static_cast<int32_t>(rhs.columns);
  if (k > 1) {
    made = made && makeColumns(holder, k, precision);
    if (made && precision == PRECISION_SINGLE) copyRhs(rhs.array, holder->columns.c, m, k);
    if (made && precision != PRECISION_SINGLE) copyRhs(rhs.array, holder->wideColumns.c, m, k);
  } else if (precision == PRECISION_SINGLE) {
    run.b = tryAllocateVector(m);
    run.x_tot = tryAllocateVector(n);
    made = made && run.b != nullptr && run.x_tot != nullptr;
    if (made) {
      copyRhs(rhs.array, run.b->c, m, 1);
      fillVector(run.x_tot, 0.0f);
    }
  } else {
    block.b = tryAllocateVectorD(m);
    made = made && block.b != nullptr;
    if (made) copyRhs(rhs.array, block.b->c, m, 1);
  }
  raiseIfFaulty(agreeFault(
      made ? Fault{FAULT_NONE, ""} : memoryShort("the block's references and b"), run.comm));
}

// Collective: the caller's values checked (as mpicg-solve checks a file's),
// in the type they were given in.
static Fault checkPlacedSystem(RunHolder *holder, const RowsArgument &rows, Precision precision,
                               bool checkSymmetry) {
  Run *run = &holder->run;
  py::gil_scoped_release released;
  const int32_t k = holder->rhsCount;
  if (k > 1) {
    // The k right-hand sides' values as b's, row by row: B[i, c].
    const int32_t m = run->nb_line_proc_in_use;
    Vector values = {m * k, holder->columns.c, 0};
    VectorD wideValues = {m * k, holder->wideColumns.c, 0};
    if (precision == PRECISION_SINGLE)
      return checkCallerSystem<float, float>(run, run->A, &values, checkSymmetry, k);
    if (rows.wide)
      return checkCallerSystem<double, double>(run, holder->borrowedRows, &wideValues,
                                               checkSymmetry, k);
    return checkCallerSystem<float, double>(run, run->A, &wideValues, checkSymmetry, k);
  }
  if (precision == PRECISION_SINGLE)
    return checkCallerSystem<float, float>(run, run->A, run->b, checkSymmetry);
  if (rows.wide)
    return checkCallerSystem<double, double>(run, holder->borrowedRows, holder->block.b,
                                             checkSymmetry);
  return checkCallerSystem<float, double>(run, run->A, holder->block.b, checkSymmetry);
}

// Collective, mixed precision from float64 rows: A_hi (the run's block) and
// A_lo made and filled by the library's split; the first element beyond
// float's range refused, at its place in A.
static void splitCallerRows(RunHolder *holder) {
  Run &run = holder->run;
  WideBlock &block = holder->block;
  const int32_t m = run.nb_line_proc_in_use, n = run.sizeMatrix;
  const int64_t first = run.first_line_for_proc[run.rank];
  run.A = tryAllocateMatrix(m, n);
  block.A_lo = tryAllocateMatrix(m, n);
  const bool made = run.A != nullptr && block.A_lo != nullptr;
  raiseIfFaulty(agreeFault(
      made ? Fault{FAULT_NONE, ""} : memoryShort("mixed precision's two float parts of A"),
      run.comm));
  Fault fault{FAULT_NONE, ""};
  int64_t key = 0;
  {
    py::gil_scoped_release released;
    for (int32_t i = 0; i < m && !faulty(fault); ++i) {
      int32_t beyond = 0;
      if (splitIntoFloatParts(holder->borrowedRows->c[i], n, run.A->c[i], block.A_lo->c[i],
                              &beyond))
        continue;
      key = (first + i) * n + beyond;
      char value[32];
      const std::string text(
          value,
          std::to_chars(value, value + sizeof value, holder->borrowedRows->c[i][beyond]).ptr);
      fault = valueFault("A[" + std::to_string(first + i) + ", " + std::to_string(beyond) +
                         "] = " + text +
                         " is beyond single precision: precision='mixed' holds A in two float32 "
                         "parts (precision='double' holds it whole)");
    }
  }
  raiseIfFaulty(agreeFault(fault, key, run.comm));
}

// solve(A_rows, b_rows, comm, settings) -> (x, report JSON, block address)
static py::tuple solveArrays(py::handle aRows, py::handle bRows, py::handle commObject,
                             py::dict keywords) {
  const MPI_Comm comm = communicatorOf(commObject);
  const double started = MPI_Wtime();
  InterruptScope scope(interruptsRaise());
  PhaseTimes times{};

  // This process's own checks: the settings (which say what the rows must
  // be), then the rows, b, and whether to convert.
  CallSettings settings{};
  RowsArgument rows;
  RhsArgument rhs;
  bool converting = false;
  Fault fault = readSettings(keywords, &settings);
  if (!faulty(fault)) fault = readFlag(keywords["convert"], "convert", &converting);
  if (!faulty(fault)) fault = readRows(aRows, converting, settings.precision, &rows);
  if (!faulty(fault)) fault = readRhs(bRows, rows.rows, converting, settings.precision, &rhs);

  // Agreed: the lowest rank's fault, a setting that differs, rows of
  // different lengths, counts that are no partition of n.
  std::vector<CallFacts> all;
  fault = agreeFacts(
      fault, CallFacts{static_cast<int32_t>(fault.kind), rows.n, rows.rows, rhs.columns, settings},
      comm, &all);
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
  const int64_t k = all[0].columns;
  auto columnsText = [](int64_t columns) {
    return std::to_string(columns) + (columns == 1 ? " column" : " columns");
  };
  for (size_t r = 1; r < all.size(); ++r)
    if (all[r].columns != k)
      raiseFault(valueFault("b_rows has " + columnsText(k) + " on process 0 but " +
                            columnsText(all[r].columns) + " on process " + std::to_string(r) +
                            ": every process must give the same k right-hand sides"));
  raiseIfFaulty(checkPartition(n, counts));
  const SolveOptions options = optionsOf(settings, n, k, "b_rows");
  const Precision precision = options.precision;

  // The run: the block's references into the caller's rows, b copied.
  CommDuplicate duplicate(comm);
  RunHolder holder;
  Run &run = holder.run;
  setUpRunWithCounts(&run, static_cast<int32_t>(n), counts, duplicate.comm);
  placeCallerSystem(&holder, rows, rhs, precision);
  times.setup = MPI_Wtime() - started;

  // The values, mixed precision's split of float64 rows, the
  // preconditioner, the loop's vectors, then the solve.
  double clock = MPI_Wtime();
  raiseIfFaulty(checkPlacedSystem(&holder, rows, precision, settings.checkSymmetry));
  times.inputCheck = MPI_Wtime() - clock;
  clock = MPI_Wtime();
  if (precision == PRECISION_MIXED && rows.wide) splitCallerRows(&holder);
  setUpCallPreconditioner(&holder, options, &times);
  makeLoopVectors(&holder, options);
  times.setup += MPI_Wtime() - clock - times.preconditioner;
  const SolveFigures figures = solveInterruptibly(&holder, options, &scope, &times);

  // The block's bytes as the solve holds it: 4 an element in single
  // precision and for float32 rows in mixed, 8 for doubles and two float parts.
  const int64_t elementBytes = precision == PRECISION_SINGLE || !rows.wide ? 4 : 8;
  SolveResults results = collectResults(
      run, options,
      runFacts(holder, options, times, figures, largestBlockBytes(run, elementBytes)));
  results.symmetryChecked = run.symmetric_block;
  const bool copied = rows.copied || (precision == PRECISION_MIXED && rows.wide);
  const std::string json = arraysReportJson(results, copied, rows.converted, rhs.converted);
  const int32_t m = run.nb_line_proc_in_use;
  // The first row the solve read: the caller's (in place, or its copy), or
  // mixed precision's A_hi split from float64 rows.
  const void *firstRow = m == 0 ? nullptr
                         : precision == PRECISION_DOUBLE
                             ? static_cast<const void *>(holder.borrowedRows->c[0])
                             : static_cast<const void *>(run.A->c[0]);
  const py::object address =
      m > 0 ? py::object(py::int_(reinterpret_cast<uintptr_t>(firstRow))) : py::object(py::none());
  return py::make_tuple(solutionRows(holder, precision), json, address);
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
    py::array_t<float> rows({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n)});
    run.A = newBorrowingMatrix<float>(m, n);
    if (run.A == nullptr) return {FAULT_MEMORY, "the block's row references cannot be had"};
    pointRowsAt<float>(run.A, rows.data(), n);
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
    py::array rows(
        py::dtype::of<float>(), {static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n)},
        {static_cast<py::ssize_t>(n) * 4, static_cast<py::ssize_t>(4)}, run.A->c[0], owner);
    py::setattr(rows.attr("flags"), "writeable", py::bool_(false));
    return rows;
  }
  py::array_t<float> rows({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n)});
  for (int32_t i = 0; i < m; ++i)
    std::memcpy(rows.mutable_data(i, 0), run.A->c[i], static_cast<size_t>(n) * sizeof(float));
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
// into the holder's run (single precision) or wide block, checked; raises
// the agreed refusal. Rows are dealt as mpicg-solve deals a file's: in
// whole blocks for block Jacobi, else mpicg's dealing. The memory is judged
// as mpicg-solve judges it, from the sizes, before anything is allocated.
static void readFile(RunHolder *holder, const std::string &matrix, const std::string &rhs,
                     MPI_Comm comm, const CallSettings &settings, SolveOptions *optionsOfCall,
                     PhaseTimes *times, py::object *array) {
  const bool checkSymmetry = settings.checkSymmetry;
  std::string refused;
  bool done = false;
  {
    py::gil_scoped_release released;
    done = openSolveInput(&holder->input, matrix, rhs, comm, &refused);
  }
  if (!done) raiseFault(valueFault(refused));
  Run &run = holder->run;
  SolveInput &input = holder->input;
  // k > 1 right-hand sides, told by rhs's header: the options mpicg-solve
  // takes them with, or its refusal.
  const int32_t k = input.rhsColumns;
  if (k > 1) *optionsOfCall = optionsOf(settings, input.n, k, "'" + rhs + "'");
  const SolveOptions &options = *optionsOfCall;
  setUpRun(&run, input.n, false, 0u, comm);
  const PreconditionerSettings preconditioning = preconditionerSettings(options);
  if (preconditioning.kind == PRECONDITIONER_BLOCK_JACOBI) {
    computeBlockRowPartition(run.sizeMatrix, run.nbProc, preconditioning.block_size,
                             run.nb_line_for_proc, run.first_line_for_proc);
    run.nb_line_proc_in_use = run.nb_line_for_proc[run.rank];
  }
  const int32_t m = run.nb_line_proc_in_use, n = run.sizeMatrix;
  const bool wide = options.precision != PRECISION_SINGLE;
  const bool coordinate =
      input.matrix.format == INPUT_MATRIX_MARKET && input.matrix.mm.format == MM_COORDINATE;
  if (!fitsInMemory(run, memoryNeed(run, input.mapRows && !wide, coordinate, k), &refused))
    raiseFault({FAULT_MEMORY, refused});
  if (wide) {
    // The wide block is the library's to make (createWideBlock), and mixed
    // precision's reading holds the rows in double until they are split:
    // its memory tried first.
    const uint64_t elements = static_cast<uint64_t>(m) * static_cast<uint64_t>(n);
    const uint64_t bytes = (options.precision == PRECISION_DOUBLE ? 8 : 16) * elements +
                           8 * static_cast<uint64_t>(m) + 8 * static_cast<uint64_t>(m);
    Fault fault =
        memoryAvailable(bytes) ? Fault{FAULT_NONE, ""} : memoryShort("this process's rows");
    if (!faulty(fault) && k > 1 && !makeColumns(holder, k, options.precision))
      fault = memoryShort("the right-hand sides' columns and their solve");
    raiseIfFaulty(agreeFault(fault, run.comm));
    createWideBlock(&holder->block, options.precision, &run);
    if (k > 1) input.wideColumns = &holder->wideColumns;
  } else {
    Fault fault = createFileBlock(holder, array);
    run.b = tryAllocateVector(m);
    run.x_tot = tryAllocateVector(n);
    if (!faulty(fault) && (run.b == nullptr || run.x_tot == nullptr))
      fault = memoryShort("the solve's vectors");
    if (!faulty(fault) && k > 1 && !makeColumns(holder, k, options.precision))
      fault = memoryShort("the right-hand sides' columns and their solve");
    raiseIfFaulty(agreeFault(fault, run.comm));
    fillVector(run.x_tot, 0.0f);
    if (k > 1) input.columns = &holder->columns;
  }
  {
    py::gil_scoped_release released;
    done = wide ? readWideSystem(&holder->block, &input, &run, checkSymmetry, &refused)
                : readSolveInput(&input, &run, checkSymmetry, &refused);
    closeSolveInput(&input);
  }
  times->read = input.readSeconds;
  times->inputCheck = input.checkSeconds;
  // A mapping refused where the rows could not be had either: agreed.
  if (!done) raiseFault({input.rowsLacking ? FAULT_MEMORY : FAULT_VALUE, refused});
  // A user's matrix is symmetric where that was verified or its file implies it.
  setMatrixSymmetry(&run, input.symmetryChecked);
}

// Settings and file names of a call on files, agreed.
static void agreeFileCall(const Fault &mine, const CallSettings &settings, MPI_Comm comm) {
  std::vector<CallFacts> all;
  raiseIfFaulty(
      agreeFacts(mine, CallFacts{static_cast<int32_t>(mine.kind), 0, 0, 1, settings}, comm, &all));
}

// solve_file(matrix, rhs, comm, settings) -> (x, report JSON)
static py::tuple solveFile(py::handle matrix, py::handle rhs, py::handle commObject,
                           py::dict keywords) {
  const MPI_Comm comm = communicatorOf(commObject);
  const double started = MPI_Wtime();
  InterruptScope scope(interruptsRaise());
  PhaseTimes times{};
  CallSettings settings{};
  std::string matrixPath, rhsPath;
  Fault fault = readPath(matrix, "matrix", false, &matrixPath);
  if (!faulty(fault)) fault = readPath(rhs, "rhs", true, &rhsPath);
  if (!faulty(fault)) fault = readSettings(keywords, &settings);
  agreeFileCall(fault, settings, comm);
  SolveOptions options = optionsOf(settings, 1, 1, "");
  const bool wide = options.precision != PRECISION_SINGLE;

  CommDuplicate duplicate(comm);
  RunHolder holder;
  BusHandlerScope bus;
  py::object rowsArray;
  readFile(&holder, matrixPath, rhsPath, duplicate.comm, settings, &options, &times, &rowsArray);
  Run &run = holder.run;
  times.setup = MPI_Wtime() - started - times.read - times.inputCheck;
  setUpCallPreconditioner(&holder, options, &times);
  makeLoopVectors(&holder, options);
  const SolveFigures figures = solveInterruptibly(&holder, options, &scope, &times);

  // mpicg-solve's report for the same files: the root's block's bytes.
  const int64_t blockBytes =
      wide ? wideBlockBytes(holder.block, run)
           : int64_t{run.nb_line_for_proc[0]} * run.sizeMatrix * int64_t{sizeof(float)};
  SolveResults results =
      collectResults(run, options, runFacts(holder, options, times, figures, blockBytes));
  fileInputResults(&results, holder.input, wide);
  if (rhsPath.empty())
    results.knownSolutionError =
        wide ? knownSolutionError(wideSolution(holder.block)) : knownSolutionError(run.x_tot);
  return py::make_tuple(solutionRows(holder, options.precision), solveResultsJson(results));
}

// read_rows(path, comm, check_symmetry) -> this process's rows of A
static py::array readRowsOfFile(py::handle path, py::handle commObject, py::handle checkSymmetry) {
  const MPI_Comm comm = communicatorOf(commObject);
  std::string matrixPath;
  bool symmetry = false;
  Fault fault = readPath(path, "path", false, &matrixPath);
  if (!faulty(fault)) fault = readFlag(checkSymmetry, "check_symmetry", &symmetry);
  CallSettings settings{false,
                        0.0001,
                        -1.0,
                        MAX_ITERATION_MAIN,
                        DOT_EXACT,
                        symmetry,
                        false,
                        PRECISION_SINGLE,
                        PRECONDITIONER_NONE,
                        0,
                        0,
                        -1.0};
  agreeFileCall(fault, settings, comm);
  SolveOptions options = optionsOf(settings, 1, 1, "");
  CommDuplicate duplicate(comm);
  RunHolder holder;
  BusHandlerScope bus;
  PhaseTimes times{};
  py::object rowsArray;
  readFile(&holder, matrixPath, "", duplicate.comm, settings, &options, &times, &rowsArray);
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
  computeRowPartition(static_cast<int32_t>(n), size, counts.data(), firsts.data());
  return py::make_tuple(firsts[static_cast<size_t>(rank)], counts[static_cast<size_t>(rank)]);
}

// draw_rows(n, seed, comm, rows, rhs_count) -> (A_rows, b_rows) of the
// drawn system; b_rows of rhs_count > 1 columns: mpicg-solve --rhs-count's.
static py::tuple drawRows(py::handle nObject, py::handle seedObject, py::handle commObject,
                          py::handle rowsObject, py::handle rhsCountObject) {
  const MPI_Comm comm = communicatorOf(commObject);
  int64_t n = 0, seed = 0, k = 1;
  raiseIfFaulty(readInteger(nObject, "n", 1, INT32_MAX, &n));
  raiseIfFaulty(readInteger(seedObject, "seed", 0, UINT32_MAX, &seed));
  raiseIfFaulty(readInteger(rhsCountObject, "rhs_count", 1, MAX_RHS_COUNT, &k));
  int64_t first = 0, count = 0;
  if (rowsObject.is_none()) {
    int32_t size = 0;
    const int32_t rank = communicatorRank(comm, &size);
    std::vector<int32_t> counts(static_cast<size_t>(size)), firsts(static_cast<size_t>(size));
    computeRowPartition(static_cast<int32_t>(n), size, counts.data(), firsts.data());
    first = firsts[static_cast<size_t>(rank)];
    count = counts[static_cast<size_t>(rank)];
  } else {
    const std::string what = "rows must be (first, count) with 0 <= first and first + count <= n";
    if (!py::isinstance<py::tuple>(rowsObject) || py::len(rowsObject) != 2)
      raiseFault(typeFault(what + ", not " + reprOf(rowsObject)));
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(rowsObject);
    raiseIfFaulty(readInteger(pair[0], "rows' first", 0, n, &first));
    raiseIfFaulty(readInteger(pair[1], "rows' count", 0, n - first, &count));
  }
  if (count * k > INT32_MAX)
    raiseFault(valueFault("rhs_count " + std::to_string(k) + " for " + std::to_string(count) +
                          " rows: more than 2147483647 values of b_rows"));
  // The drawing's own tile of 64 columns of the block.
  if (!memoryAvailable(static_cast<uint64_t>(64 * count) * sizeof(float)))
    raiseFault({FAULT_MEMORY, "the drawing's scratch rows cannot be had"});
  py::array_t<float> aRows({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(n)},
                           {static_cast<py::ssize_t>(4 * n), static_cast<py::ssize_t>(4)});
  py::array_t<float> bRows(static_cast<py::ssize_t>(count));
  Matrix *block = newBorrowingMatrix<float>(static_cast<int32_t>(count), static_cast<int32_t>(n));
  if (block == nullptr) raiseFault({FAULT_MEMORY, "the block's row references cannot be had"});
  pointRowsAt<float>(block, aRows.data(), n);
  Vector slice = {static_cast<int32_t>(count), bRows.mutable_data(), 0};
  // The generator is the library's one state: drawn with the interpreter held.
  drawSystemRows(block, &slice, static_cast<int32_t>(n), static_cast<int32_t>(first),
                 static_cast<uint32_t>(seed));
  freeBorrowing<float>(block);
  if (k == 1) return py::make_tuple(aRows, bRows);
  // Column 0 is b; column c the b of the seed S + c (many_columns.h).
  py::array_t<float> columns({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(k)});
  VectorBlock rows = {static_cast<int32_t>(count), static_cast<int32_t>(k), columns.mutable_data()};
  drawRhsColumns(&rows, static_cast<int32_t>(first), static_cast<uint32_t>(seed));
  return py::make_tuple(aRows, columns);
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
