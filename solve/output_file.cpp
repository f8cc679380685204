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
  const std::size_t slash = path.find_last_of('/');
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

static bool writeAllTo(int fd, const char *bytes, std::size_t count, int *error) {
  *error = writeFully(fd, bytes, count);
  return *error == 0;
}

bool writeWholeFile(const std::string &path, const std::string &bytes, std::string *error) {
  if (!replaceable(path, error)) return false;
  TemporaryFile file;
  int code = openTemporary(path, &file);
  bool ok = code == 0;
  ok = ok && writeAllTo(file.fd, bytes.data(), bytes.size(), &code);
  // The data are in the file before it takes the name.
  ok = ok && (fsync(file.fd) == 0 || (code = errno, false));
  ok = ok && (code = placeTemporary(path, &file)) == 0;
  if (!ok) {
    discardTemporary(&file);
    *error = failure(path, code);
  }
  return ok;
}

bool writeStandardOutput(const std::string &bytes, std::string *error) {
  int code = 0;
  if (writeAllTo(STDOUT_FILENO, bytes.data(), bytes.size(), &code)) return true;
  *error = std::string("mpicg-solve: cannot write standard output: ") + std::strerror(code);
  return false;
}
