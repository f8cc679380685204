// output_file: whole files by rename, checked writes.
#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "write_fully.h"

static std::string folderOf(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

static std::string failure(const std::string &path, int error) {
  return "mpicg-solve: cannot write '" + path + "': " + std::strerror(error);
}

// Only a regular file (or nothing) may be replaced: a folder, a device or a
// pipe under the name is not.
static bool replaceable(const std::string &path, std::string *error) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return true;
  *error = "mpicg-solve: cannot write '" + path + "': " +
           (S_ISDIR(status.st_mode) ? std::string(std::strerror(EISDIR))
                                    : std::string("not a regular file"));
  return false;
}

bool prepareOutputFile(const std::string &path, std::string *error) {
  if (!replaceable(path, error)) return false;
  if (access(folderOf(path).c_str(), W_OK | X_OK) != 0) {
    *error = failure(path, errno);
    return false;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    *error = failure(path, errno);
    return false;
  }
  return true;
}

bool writeWholeFile(const std::string &path, const std::string &bytes, std::string *error) {
  if (!replaceable(path, error)) return false;
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = folderOf(path) + "/." + name + ".XXXXXX";
  std::vector<char> buffer(temporary.begin(), temporary.end());
  buffer.push_back('\0');
  const int fd = mkstemp(buffer.data());
  if (fd < 0) {
    *error = failure(path, errno);
    return false;
  }
  temporary.assign(buffer.data());
  const mode_t mask = umask(0);
  umask(mask);
  // Each step's errno, the first refusal kept; the data are in the file
  // before it takes the name.
  int code = 0;
  if (fchmod(fd, 0666 & ~mask) != 0) code = errno;
  if (code == 0) code = writeFully(fd, bytes.data(), bytes.size());
  if (code == 0 && fsync(fd) != 0) code = errno;
  if (close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && rename(temporary.c_str(), path.c_str()) != 0) code = errno;
  if (code == 0) return true;
  unlink(temporary.c_str());
  *error = failure(path, code);
  return false;
}

bool writeStandardOutput(const std::string &bytes, std::string *error) {
  const int code = writeFully(STDOUT_FILENO, bytes.data(), bytes.size());
  if (code == 0) return true;
  *error = std::string("mpicg-solve: cannot write standard output: ") + std::strerror(code);
  return false;
}
