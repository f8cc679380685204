// preconditioning: the options' preconditioner settings.
#include "preconditioning.h"

// The named kind's defaults come first, then each option given as a positive number replaces its
// own; zero or a negative value leaves that default in place.
PreconditionerSettings preconditionerSettings(const SolveOptions &options) {
  PreconditionerKind kind = PRECONDITIONER_NONE;
  preconditionerFromName(options.preconditioner.c_str(), &kind); // a name the parser checked
  PreconditionerSettings settings = defaultPreconditionerSettings(kind);
  if (options.blockSize > 0) settings.block_size = options.blockSize;
  if (options.rank > 0) settings.rank = options.rank;
  if (options.ridge > 0.0) settings.ridge = options.ridge;
  return settings;
}
