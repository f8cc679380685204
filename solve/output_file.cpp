// output_file: whole files by rename, checked writes.
#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quoted_text.h"
#include "temporary_file.h"
#include "write_fully.h"

static std::string folderOf(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

static std::string failure(const std::string &path, int error) {
  return "mpicg-solve: cannot write '" + shownName(path) + "': " + std::strerror(error);
}

// Only a regular file (or nothing) may be replaced: a folder, a device or a
// pipe under the name is not.
static bool replaceable(const std::string &path, std::string *error) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return true;
  *error = "mpicg-solve: cannot write '" + shownName(path) + "': " +
           (S_ISDIR(status.st_mode) ? std::string(std::strerror(EISDIR))
                                    : std::string("not a regular file"));
  return false;
}

bool checkOutputFile(const std::string &path, std::string *error) {
  if (!replaceable(path, error)) return false;
  if (access(folderOf(path).c_str(), W_OK | X_OK) != 0) {
    *error = failure(path, errno);
    return false;
  }
  return true;
}

bool writeWholeFile(const std::string &path, const std::string &bytes, std::string *error) {
  if (!replaceable(path, error)) return false;
  // Each step's errno, the first refusal kept; the data are in the file
  // before it takes the name.
  TemporaryFile file;
  int code = openTemporary(path, &file);
  if (code == 0) code = writeFully(file.fd, bytes.data(), bytes.size());
  if (code == 0 && fsync(file.fd) != 0) code = errno;
  if (code == 0) code = placeTemporary(path, &file);
  if (code == 0) return true;
  discardTemporary(&file);
  *error = failure(path, code);
  return false;
}

bool writeStandardOutput(const std::string &bytes, std::string *error) {
  const int code = writeFully(STDOUT_FILENO, bytes.data(), bytes.size());
  if (code == 0) return true;
  *error = std::string("mpicg-solve: cannot write standard output: ") + std::strerror(code);
  return false;
}
