// mpicg-selftest [SEED]: runs the library's self-tests and the sequential
// solver on a small system, for a user who wants to see the library at work.
// SEED (decimal) fixes the generated data; without it the time is used.
#include <cstdlib>
#include <ctime>

#include "algebre.h"
#include "iterative_methods.h"
#include "mathObject.h"

int main(int argc, char **argv) {
  checkStandardOutput();
  const uint32_t seed = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10))
                                 : static_cast<uint32_t>(time(nullptr));
  seedRandom(seed);

  testVector();
  testMatrix();
  testAlgebric();

  // A = (4, 1; 1, 3), b = (1, 2), from x = 0: two iterations, one counted.
  Matrix *A = allocateMatrix(2, 2);
  A->c[0][0] = 4;
  A->c[0][1] = 1;
  A->c[1][0] = 1;
  A->c[1][1] = 3;
  Vector *b = allocateVector(2);
  b->c[0] = 1;
  b->c[1] = 2;
  Vector *x = allocateVector(2);
  fillVector(x, 0);
  grad_conj(b, A, x, 0.0001f);

  freeVector(x);
  freeVector(b);
  freeMatrix(A);
  flushOutput();
  return 0;
}
