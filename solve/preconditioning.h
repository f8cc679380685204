// preconditioning: the preconditioner's settings that mpicg-solve's options
// make (--preconditioner, --block-size, --rank, --ridge), precond/'s
// defaults for what is not given; mpicg-solve and the Python module, which
// hands its keywords to the same parser, both take them from here.
#ifndef MPICG_PRECONDITIONING_H
#define MPICG_PRECONDITIONING_H

#include "preconditioner.h"
#include "solve_options.h"

PreconditionerSettings preconditionerSettings(const SolveOptions &options);

#endif
