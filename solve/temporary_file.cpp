// temporary_file: unnamed where possible, named for the shortest time.
#include "temporary_file.h"

#include <cerrno>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signals.h"

static std::string folderOf(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// FOLDER/.NAME.XXXXXX with six random letters or digits.
static std::string temporaryName(const std::string &path) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937_64 generator{std::random_device{}()};
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = folderOf(path) + "/." + name + ".";
  for (int i = 0; i < 6; ++i) temporary += letters[generator() % (sizeof letters - 1)];
  return temporary;
}

// Makes the file appear under a fresh temporary name: the name is recorded
// for the signal handler first, so that no moment exists at which the file
// has a name the handler does not know. `unnamedFd` >= 0 links that unnamed
// file; -1 creates a new one (into file->fd). 0, or the errno.
static int nameTemporary(const std::string &path, int unnamedFd, TemporaryFile *file) {
  const mode_t mask = umask(0);
  umask(mask);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = temporaryName(path);
    recordTemporaryName(name.c_str());
    int code = 0;
    if (unnamedFd >= 0) {
      const std::string self = "/proc/self/fd/" + std::to_string(unnamedFd);
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        code = errno;
    } else {
      file->fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 & ~mask);
      if (file->fd < 0) code = errno;
    }
    if (code == 0) {
      file->name = name;
      return 0;
    }
    forgetTemporaryName();
    if (code != EEXIST) return code;
  }
  return EEXIST;
}

int openTemporary(const std::string &path, TemporaryFile *file) {
  *file = TemporaryFile{-1, false, ""};
  const mode_t mask = umask(0);
  umask(mask);
  file->fd = open(folderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666 & ~mask);
  if (file->fd >= 0) {
    file->unnamed = true;
    return 0;
  }
  // No O_TMPFILE on this file system (or kernel): a named temporary.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  return nameTemporary(path, -1, file);
}

int placeTemporary(const std::string &path, TemporaryFile *file) {
  int code = 0;
  if (file->unnamed) {
    code = nameTemporary(path, file->fd, file);
    if (code != 0) {
      discardTemporary(file);
      return code;
    }
    file->unnamed = false;
  }
  const int fd = file->fd;
  file->fd = -1;
  if (close(fd) != 0) code = errno;
  if (code == 0 && rename(file->name.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    discardTemporary(file);
    return code;
  }
  forgetTemporaryName();
  file->name.clear();
  return 0;
}

void discardTemporary(TemporaryFile *file) {
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
  if (!file->name.empty()) unlink(file->name.c_str());
  forgetTemporaryName();
  file->name.clear();
}
