// Refusals as a table: each row a call of the library that is to end the
// process, the operands it is made on, and the status it ends with (seen as
// its low byte). Each row runs as a death test of its own, on the kernel
// paths it is listed for:
//
//   class SomeRefusal : public RefusalTest {};
//   TEST_P(SomeRefusal, EndsWithItsStatus) { expectRefusal(GetParam()); }
//   INSTANTIATE_TEST_SUITE_P(Rows, SomeRefusal,
//                            ::testing::ValuesIn(refusalCases(ROWS, {"auto", "plain"})),
//                            refusalCaseName);
//
// The operands are made before the death test (the child, which runs the
// test again up to it, makes them too) and are held while the call ends the
// process: the leak checker sees them still referenced. A call that returns
// ends the process with 0, which no row expects.
#ifndef MPICG_TESTS_REFUSAL_TABLE_H
#define MPICG_TESTS_REFUSAL_TABLE_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "algebre.h"
#include "algebre_double.h"
#include "kernel_path.h"
#include "kernel_path_scope.h"
#include "mathObject.h"
#include "objects_double.h"
#include "reference.h"

#if defined(__SANITIZE_ADDRESS__)
#define MPICG_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MPICG_UNDER_ASAN 1
#endif
#endif

// The calls, each on the operands named beside it.
enum RefusedCall {
  PROD_MAT_VEC,        // prod_mat_vec(res, matrix, a)
  PROD_VEC_MAT,        // prod_vec_mat(res, a, matrix)
  SUM_VEC_ALPHA_VEC,   // sum_vec_alpha_vec(res, a, 1, b)
  PROD_VEC_SCAL,       // prod_vec_scal(res, a, 2)
  PROD_VEC_T_VEC,      // prod_vec_t_vec(a, b)
  PROD_VEC_T_MAT_VEC,  // prod_vec_t_mat_vec(a, matrix)
  PROD_MAT_VEC_P,      // prod_mat_vec_p(res, matrix, a, beg, count)
  SUM_VEC_ALPHA_VEC_P, // sum_vec_alpha_vec_p(res, a, 1, b, beg, count)
  PROD_VEC_T_VEC_P,    // prod_vec_t_vec_p(a, b, beg, count)
  PROD_SYM_MAT_VEC_P,  // prod_sym_mat_vec_p(res, matrix, a, beg, count, diag)
  COPY_VECTOR,         // copyVector(a, res)
  SYMMETRIC,           // initProbMatrixSymetric(matrix, 10)
  SYMMETRIC_REFERENCE, // initProbMatrixSymetric_ref(matrix, 10)
  PRINT_SYSTEM,        // printSystem(matrix, a)
  ALLOCATE_VECTOR,     // allocateVector(a's size); nothing is made before
  ALLOCATE_MATRIX,     // allocateMatrix(matrix's height, width); nothing is made before
  // The double kernels (algebre_double.h), every operand a VectorD or MatrixD
  // but where the call says otherwise.
  PROD_MAT_VEC_P_D,            // prod_mat_vec_p(res, matrix, a, beg, count)
  PROD_MAT_VEC_P_FLOAT_ROWS_D, // the same on a float matrix (Matrix), res and a double
  SUM_VEC_ALPHA_VEC_P_D,       // sum_vec_alpha_vec_p(res, a, 1, b, beg, count)
  SUM_FLOATS_INTO_DOUBLE_P_D,  // the same with b of floats (Vector), res and a double
  PROD_VEC_T_VEC_P_D,          // prod_vec_t_vec_p(a, b, beg, count)
  PROD_SYM_MAT_VEC_P_D,        // prod_sym_mat_vec_p(res, matrix, a, beg, count, diag)
  ALLOCATE_MATRIX_D,           // allocateMatrixD(matrix's height, width); nothing is made before
};

// Whether the call's vectors are doubles, and whether its matrix is.
constexpr bool doubleVectors(RefusedCall call) { return call >= PROD_MAT_VEC_P_D; }
// Whether b is of floats though the call's other vectors are doubles.
constexpr bool floatSecondOperand(RefusedCall call) { return call == SUM_FLOATS_INTO_DOUBLE_P_D; }
constexpr bool doubleMatrix(RefusedCall call) {
  return doubleVectors(call) && call != PROD_MAT_VEC_P_FLOAT_ROWS_D;
}

// Where a destination's elements lie.
enum Over {
  OWN,           // a vector of its own
  SAME_AS_A,     // it is a: the same record
  ROW_OF_MATRIX, // row `at` of the matrix
  INSIDE_A,      // a's elements from `at` on
  INSIDE_B,      // b's elements from `at` on
};

// A vector of `size` elements, every one 1, with orientation t; `spare`
// elements more are allocated past its end (a destination may lie over
// them). Only a destination may lie over another object's elements.
struct Operand {
  int32_t size = 0;
  int32_t t = 0;
  Over over = OWN;
  int32_t at = 0;
  int32_t spare = 0;
};

constexpr Operand ITSELF{0, 0, SAME_AS_A};
constexpr Operand rowOfMatrix(int32_t row, int32_t size) {
  return Operand{size, 0, ROW_OF_MATRIX, row};
}
constexpr Operand insideA(int32_t at, int32_t size) { return Operand{size, 0, INSIDE_A, at}; }
constexpr Operand insideB(int32_t at, int32_t size) { return Operand{size, 0, INSIDE_B, at}; }
constexpr Operand withSpare(int32_t size, int32_t spare) { return Operand{size, 0, OWN, 0, spare}; }

struct Shape {
  int32_t height = 0, width = 0;
};

// A matrix of ones of the given shape, the vectors res, a and b, and the
// ranges of the row-range calls. A table lists them in this order, and
// leaves out those at the end that its call does not take.
struct Operands {
  Shape matrix = {};
  Operand res = {}, a = {}, b = {};
  int32_t beg = 0, count = 0, diag = 0;
};

struct Refusal {
  const char *what; // its test's name: words, made one identifier
  Operands operands;
  RefusedCall call;
  int status;
  // Made under an address space of 4 GiB, where 2^31 - 1 floats (8 GiB)
  // cannot be had. The address sanitizer reserves terabytes up front, so
  // under it the sanitizer's allocator is capped at 4 GiB instead and made
  // to return null rather than report.
  bool capped = false;
};

// The objects of a row of one element type, as made before its death test.
template <class T>
struct MadeOf {
  MatrixOf<T> *matrix = nullptr;
  VectorOf<T> *owned[3] = {nullptr, nullptr, nullptr}; // res, a, b as allocated
  VectorOf<T> views[3] = {};                           // records over elements another object owns
  VectorOf<T> *res = nullptr, *a = nullptr, *b = nullptr;
};

// A row's objects: float ones for the float calls, double ones for the double
// calls (whose matrix may be the float one).
struct MadeOperands {
  MadeOf<float> f;
  MadeOf<double> d;
};

template <class T>
VectorOf<T> *onesVector(int32_t size, int32_t t) {
  VectorOf<T> *v = allocateVectorOf<T>(size);
  fillVector(v, 1);
  v->t = t;
  return v;
}

template <class T>
MatrixOf<T> *onesMatrix(const Shape &shape) {
  MatrixOf<T> *m = allocateMatrixOf<T>(shape.height, shape.width);
  for (int32_t i = 0; i < shape.height; ++i)
    for (int32_t j = 0; j < shape.width; ++j) m->c[i][j] = 1;
  return m;
}

// a and b, then res over them where it lies there (a row of `matrix`, of
// either element type, seen as T).
template <class T, class M>
inline void makeVectors(MadeOf<T> &made, const Operands &o, const M *matrix) {
  const Operand *shapes[3] = {&o.res, &o.a, &o.b};
  VectorOf<T> **given[3] = {&made.res, &made.a, &made.b};
  for (int k : {1, 2, 0}) {
    const Operand &shape = *shapes[k];
    T *elements = nullptr;
    switch (shape.over) {
      case OWN:
        made.owned[k] = onesVector<T>(shape.size + shape.spare, shape.t);
        if (shape.spare == 0) {
          *given[k] = made.owned[k];
          continue;
        }
        elements = made.owned[k]->c;
        break;
      case SAME_AS_A:
        made.res = made.a;
        continue;
      case ROW_OF_MATRIX:
        elements = reinterpret_cast<T *>(matrix->c[shape.at]);
        break;
      case INSIDE_A:
        elements = made.a->c + shape.at;
        break;
      case INSIDE_B:
        elements = made.b->c + shape.at;
        break;
    }
    made.views[k] = VectorOf<T>{shape.size, elements, shape.t};
    *given[k] = &made.views[k];
  }
}

inline MadeOperands makeOperands(const Refusal &row) {
  MadeOperands made;
  if (row.call == ALLOCATE_VECTOR || row.call == ALLOCATE_MATRIX || row.call == ALLOCATE_MATRIX_D)
    return made;
  const Operands &o = row.operands;
  if (floatSecondOperand(row.call)) {
    // b of floats, a and res of doubles; res may lie over b's floats.
    made.f.b = made.f.owned[2] = onesVector<float>(o.b.size + o.b.spare, o.b.t);
    made.d.a = made.d.owned[1] = onesVector<double>(o.a.size, o.a.t);
    if (o.res.over == INSIDE_B) {
      made.d.views[0] = VectorD{o.res.size, reinterpret_cast<double *>(made.f.b->c + o.res.at), 0};
      made.d.res = &made.d.views[0];
    } else {
      made.d.res = made.d.owned[0] = onesVector<double>(o.res.size, o.res.t);
    }
  } else if (doubleMatrix(row.call)) {
    made.d.matrix = onesMatrix<double>(o.matrix);
    makeVectors(made.d, o, made.d.matrix);
  } else if (doubleVectors(row.call)) {
    made.f.matrix = onesMatrix<float>(o.matrix);
    makeVectors(made.d, o, made.f.matrix);
  } else {
    made.f.matrix = onesMatrix<float>(o.matrix);
    makeVectors(made.f, o, made.f.matrix);
  }
  return made;
}

template <class T>
void releaseMade(const MadeOf<T> &made) {
  for (VectorOf<T> *v : made.owned)
    if (v != nullptr) freeVector(v);
  if (made.matrix != nullptr) freeMatrix(made.matrix);
}

inline void releaseOperands(const MadeOperands &made) {
  releaseMade(made.f);
  releaseMade(made.d);
}

inline void capAddressSpace() {
#ifndef MPICG_UNDER_ASAN
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = rlim_t(4) << 30;
  setrlimit(RLIMIT_AS, &limit);
#endif
}

// Makes the row's call, which is to end the process.
[[noreturn]] inline void callRefused(const Refusal &row, MadeOperands &operands) {
  const Operands &o = row.operands;
  MadeOf<float> &made = operands.f;
  MadeOf<double> &wide = operands.d;
  if (row.capped) capAddressSpace();
  switch (row.call) {
    case PROD_MAT_VEC:
      prod_mat_vec(made.res, made.matrix, made.a);
      break;
    case PROD_VEC_MAT:
      prod_vec_mat(made.res, made.a, made.matrix);
      break;
    case SUM_VEC_ALPHA_VEC:
      sum_vec_alpha_vec(made.res, made.a, 1, made.b);
      break;
    case PROD_VEC_SCAL:
      prod_vec_scal(made.res, made.a, 2);
      break;
    case PROD_VEC_T_VEC:
      prod_vec_t_vec(made.a, made.b);
      break;
    case PROD_VEC_T_MAT_VEC:
      prod_vec_t_mat_vec(made.a, made.matrix);
      break;
    case PROD_MAT_VEC_P:
      prod_mat_vec_p(made.res, made.matrix, made.a, o.beg, o.count);
      break;
    case SUM_VEC_ALPHA_VEC_P:
      sum_vec_alpha_vec_p(made.res, made.a, 1, made.b, o.beg, o.count);
      break;
    case PROD_VEC_T_VEC_P:
      prod_vec_t_vec_p(made.a, made.b, o.beg, o.count);
      break;
    case PROD_SYM_MAT_VEC_P:
      prod_sym_mat_vec_p(made.res, made.matrix, made.a, o.beg, o.count, o.diag);
      break;
    case COPY_VECTOR:
      copyVector(made.a, made.res);
      break;
    case SYMMETRIC:
      initProbMatrixSymetric(made.matrix, 10);
      break;
    case SYMMETRIC_REFERENCE:
      initProbMatrixSymetric_ref(made.matrix, 10);
      break;
    case PRINT_SYSTEM:
      printSystem(made.matrix, made.a);
      break;
    case ALLOCATE_VECTOR:
      allocateVector(o.a.size);
      break;
    case ALLOCATE_MATRIX:
      allocateMatrix(o.matrix.height, o.matrix.width);
      break;
    case PROD_MAT_VEC_P_D:
      prod_mat_vec_p(wide.res, wide.matrix, wide.a, o.beg, o.count);
      break;
    case PROD_MAT_VEC_P_FLOAT_ROWS_D:
      prod_mat_vec_p(wide.res, made.matrix, wide.a, o.beg, o.count);
      break;
    case SUM_VEC_ALPHA_VEC_P_D:
      sum_vec_alpha_vec_p(wide.res, wide.a, 1, wide.b, o.beg, o.count);
      break;
    case SUM_FLOATS_INTO_DOUBLE_P_D:
      sum_vec_alpha_vec_p(wide.res, wide.a, 1, made.b, o.beg, o.count);
      break;
    case PROD_VEC_T_VEC_P_D:
      prod_vec_t_vec_p(wide.a, wide.b, o.beg, o.count);
      break;
    case PROD_SYM_MAT_VEC_P_D:
      prod_sym_mat_vec_p(wide.res, wide.matrix, wide.a, o.beg, o.count, o.diag);
      break;
    case ALLOCATE_MATRIX_D:
      allocateMatrixD(o.matrix.height, o.matrix.width);
      break;
  }
  std::exit(0); // no check stopped the call
}

// One row on one kernel path ("auto" or "plain"; null: the path the
// environment chose).
struct RefusalCase {
  const char *path;
  Refusal row;
};

inline std::vector<RefusalCase> refusalCases(std::span<const Refusal> rows,
                                             std::initializer_list<const char *> paths) {
  std::vector<RefusalCase> cases;
  for (const char *path : paths)
    for (const Refusal &row : rows) cases.push_back(RefusalCase{path, row});
  return cases;
}

// The row's words, each begun with a capital, letters and digits only ("-1"
// gives "Minus1", "range's" "Ranges"); then the path. GoogleTest refuses two
// cases of one name.
inline std::string refusalCaseName(const ::testing::TestParamInfo<RefusalCase> &info) {
  std::string name;
  bool word_start = true;
  for (const char *c = info.param.row.what; *c != '\0'; ++c) {
    const unsigned char ch = static_cast<unsigned char>(*c);
    if (ch == '-' && std::isdigit(static_cast<unsigned char>(c[1]))) {
      name += "Minus";
      word_start = false;
    } else if (std::isalnum(ch)) {
      name += word_start ? char(std::toupper(ch)) : char(ch);
      word_start = false;
    } else if (ch != '\'') {
      word_start = true;
    }
  }
  if (info.param.path != nullptr) name += std::string("_") + info.param.path;
  return name;
}

// How GoogleTest shows a case: its row and its path.
inline void PrintTo(const RefusalCase &c, std::ostream *out) {
  *out << '"' << c.row.what << "\" on the " << (c.path != nullptr ? c.path : "environment's")
       << " path";
}

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// The call ends the process with the row's status and nothing else: not a
// crash, not a sanitizer's report, not a return.
inline void expectRefusal(const RefusalCase &c) {
  std::optional<PathScope> scope;
  if (c.path != nullptr) scope.emplace(c.path);
  MadeOperands made = makeOperands(c.row);
#ifdef MPICG_UNDER_ASAN
  // Read by the child's sanitizer as it starts; later settings win.
  const char *asan_options = std::getenv("ASAN_OPTIONS");
  const std::optional<std::string> saved =
      asan_options != nullptr ? std::optional<std::string>(asan_options) : std::nullopt;
  if (c.row.capped)
    setenv(
        "ASAN_OPTIONS",
        (saved.value_or("") + ":allocator_may_return_null=1:max_allocation_size_mb=4096").c_str(),
        1);
#endif
  EXPECT_EXIT(callRefused(c.row, made), ::testing::ExitedWithCode(c.row.status & 0xFF), "")
      << c.row.what << " on the " << kernelPath() << " path";
#ifdef MPICG_UNDER_ASAN
  if (saved.has_value())
    setenv("ASAN_OPTIONS", saved->c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
#endif
  releaseOperands(made);
}

#endif
