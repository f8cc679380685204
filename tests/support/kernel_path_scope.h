// The kernel path chosen by name ("auto", "plain", or "avx2": the fast path
// without the 512-bit forms of many_rhs/) for the rest of a scope;
// the variable's former setting comes back at its end. A death test's child
// runs the test body again, so it takes the same path.
#ifndef MPICG_TESTS_KERNEL_PATH_SCOPE_H
#define MPICG_TESTS_KERNEL_PATH_SCOPE_H

#include <cstdlib>
#include <string>

#include "kernel_path.h"

struct PathScope {
  std::string saved;
  bool was_set;
  explicit PathScope(const std::string &path) {
    const char *before = std::getenv("MPICG_KERNELS");
    was_set = before != nullptr;
    saved = was_set ? before : "";
    if (path == "plain" || path == "avx2")
      setenv("MPICG_KERNELS", path.c_str(), 1);
    else
      unsetenv("MPICG_KERNELS");
    selectKernels();
  }
  ~PathScope() {
    if (was_set)
      setenv("MPICG_KERNELS", saved.c_str(), 1);
    else
      unsetenv("MPICG_KERNELS");
    selectKernels();
  }
};

#endif
