// solve_input_parts: the pieces of solve_input that the triangle's reading
// (triangle_input.cpp) shares with it. Internal to mpicg-solve.
#ifndef MPICG_SOLVE_INPUT_PARTS_H
#define MPICG_SOLVE_INPUT_PARTS_H

#include <cstdint>
#include <string>

#include "solve_input.h"
#include "triangle_block.h"

// The verdict of all processes: the message with the lowest key, then of
// the lowest rank, is every process's ("" when none found anything).
std::string agree(const std::string &message, int64_t key, MPI_Comm comm);
// "'FILE': what".
std::string named(const InputFile &file, const std::string &what);
// The shortest text that reads back as the same float.
std::string valueText(float value);
// A[i, j] (.npy, 0-based), entry (i, j) (Matrix Market, 1-based), b[i].
std::string elementName(const InputFile &file, bool isMatrix, int64_t i, int64_t j);
// `count` .npy values from element `firstElement` into to[0 .. count-1],
// float64 rounded to float32.
std::string readNpyValues(const InputFile &file, uint64_t firstElement, size_t count, float *to);
// A Matrix Market file's entries into this process's rows (`to`, width
// floats each) or, with `triangle`, into its triangle block. Collective.
std::string readMatrixMarketRows(const InputFile &file, int64_t width, float *const *to,
                                 const Run &run, int64_t *key, TriangleBlock *triangle = nullptr);
// One file's rows into to[0 .. count-1]; collective, agreed.
std::string readRows(const InputFile &file, int64_t width, float *const *to, const Run &run,
                     bool mapped = false);

#endif
