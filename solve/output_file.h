// output_file: files that appear whole or not at all, and checked writes of
// standard output. MPI-free.
//
// A file is written into a temporary file in its own folder (so that the
// rename stays on one file system; unnamed where the file system allows,
// see temporary_file.h), checked at every write and at the close, and
// renamed to its name once complete: a reader never sees part of it, and
// the file it replaces stays as it was until then. A failure is a message
// naming the file; the temporary is removed.
#ifndef MPICG_OUTPUT_FILE_H
#define MPICG_OUTPUT_FILE_H

#include <cstddef>
#include <string>

// Makes sure `path` can be written later: its folder exists and takes new
// files, and nothing but a regular file is under the name (a folder, a
// device, a pipe or a symbolic link is refused). What is there is left as
// it is until the new file replaces it. False with *error set otherwise.
bool checkOutputFile(const std::string &path, std::string *error);

// The whole of `bytes` into `path` through a temporary name in the same
// folder, with the permissions a new file gets (0666 less the umask).
bool writeWholeFile(const std::string &path, const std::string &bytes, std::string *error);

// `bytes` to standard output, through interrupted and partial writes.
bool writeStandardOutput(const std::string &bytes, std::string *error);

#endif
