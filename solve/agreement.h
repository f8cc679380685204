// agreement: one verdict of all processes on what each found in its own part
// of the input: the same on every process, with the message of the process
// that found the fault, the first in the file where that is defined, so that
// it does not depend on the process count.
#ifndef MPICG_AGREEMENT_H
#define MPICG_AGREEMENT_H

#include <cstdint>
#include <string>

#include <mpi.h>

#include "input_file.h"

// Collective over `comm`. `ok`: this process found nothing wrong; else
// `message` says what is, and `key` places it (a line of the file, a
// position in A). True when no process found a fault; else false with, on every
// process, the message of the lowest key (of the lowest rank among equal
// keys) in *error.
bool agree(bool ok, const std::string &message, int64_t key, MPI_Comm comm, std::string *error);

// Collective over `comm`. Every process read the file's header itself: all
// must have seen the same file (one changed under them, or a path naming
// different files on different hosts, would give the processes different
// partitions).
bool sameFileEverywhere(const InputFile &file, MPI_Comm comm, std::string *error);

#endif
