// kernel_path: which form of the kernels runs. On an x86-64 processor with
// AVX2 and FMA the row products, column sums, scaled sums and dot products
// use those instructions (eight rows per register, one lane per row);
// elsewhere they run the plain forms. The environment variable
// MPICG_KERNELS=plain forces the plain forms. Both paths give the same bits.
// Internal, not installed: for the tests and the benchmarks.
#ifndef MPICG_KERNEL_PATH_H
#define MPICG_KERNEL_PATH_H

// Chooses the path from the processor and MPICG_KERNELS. Done on first use;
// call it again after changing the variable.
void selectKernels();
// The path in use: "avx2-fma" or "plain".
const char *kernelPath();
// True when the AVX2+FMA path is in use.
bool fastKernelPath();

#endif
