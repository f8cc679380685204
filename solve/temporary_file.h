// temporary_file: the file an output is written into before it takes its
// name. MPI-free.
//
// Where the file system allows it the file has no name at all while it is
// written (O_TMPFILE): if the process ends on the way, by any signal, the
// kernel frees it and nothing is left in the folder. Once complete it is
// linked into place under its name, or, where a file is there already,
// under a temporary name ".NAME.XXXXXX" that is renamed over the old file
// at once. A file system without O_TMPFILE gets the named temporary from the
// start. Every temporary name is recorded for the signal handler
// (signals.h) before the file exists under it, so that SIGINT, SIGTERM or
// SIGHUP removes it.
#ifndef MPICG_TEMPORARY_FILE_H
#define MPICG_TEMPORARY_FILE_H

#include <cstddef>
#include <string>

// The bytes a temporary name adds to the output's own: "." and ".XXXXXX".
constexpr size_t TEMPORARY_NAME_EXTRA = 8;

struct TemporaryFile {
  int fd;           // open for writing, -1 when none
  bool unnamed;     // O_TMPFILE: no name yet
  std::string name; // the named temporary's path, when it has one
};

// Opens a temporary file in the folder of the output `path`, with the
// permissions a new file gets (0666 less the umask). 0, or the errno.
int openTemporary(const std::string &path, TemporaryFile *file);

// After the last write, with file->fd still open (an unnamed file would
// vanish at its close): gives the file its name `path`, replacing what is
// there, and closes it. 0, or the errno (the temporary is then removed).
int placeTemporary(const std::string &path, TemporaryFile *file);

// Closes (if open) and removes a temporary that is not to be placed.
void discardTemporary(TemporaryFile *file);

#endif
