// output_names: mpicg-solve's output names, checked by the root before
// anything is drawn or read. MPI-free.
//
// An output must not name the file of an input or of the other output:
// compared by device and inode where both exist, by resolved path (the
// folder's realpath and the name) where one does not exist yet. Each output
// name must fit its folder (NAME_MAX by pathconf, with the temporary name's
// TEMPORARY_NAME_EXTRA bytes) and the system's PATH_MAX, and its folder must
// exist and take new files. Nothing is created or removed here.
#ifndef MPICG_OUTPUT_NAMES_H
#define MPICG_OUTPUT_NAMES_H

#include <string>

#include "solve_options.h"

struct NamesVerdict {
  int status;          // 0: fine; 2: a usage error (the same file twice); 1: cannot be written
  std::string message; // one line, for standard error
};

NamesVerdict outputNamesVerdict(const SolveOptions &options);

// True when the two names are the same file (as above).
bool sameFile(const std::string &a, const std::string &b);

#endif
