// kernel_path: the choice between the AVX2+FMA kernels and the plain ones,
// made once from the processor and MPICG_KERNELS. The kernels (algebre,
// exact_dot) and the generator's vector draws (mathObject) all ask here, so
// that one process never mixes the paths.
#include "kernel_path.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr int PATH_UNSET = 0;
constexpr int PATH_PLAIN = 1;
constexpr int PATH_AVX2_FMA = 2;
int kernel_path = PATH_UNSET;
} // namespace

void selectKernels() {
  const char *forced = std::getenv("MPICG_KERNELS");
  const bool plain = forced != nullptr && std::strcmp(forced, "plain") == 0;
  bool avx2_fma = false;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
  kernel_path = (avx2_fma && !plain) ? PATH_AVX2_FMA : PATH_PLAIN;
}

bool fastKernelPath() {
  if (kernel_path == PATH_UNSET) selectKernels();
  return kernel_path == PATH_AVX2_FMA;
}

const char *kernelPath() { return fastKernelPath() ? "avx2-fma" : "plain"; }
