// output_names: the outputs against the inputs and each other, and against
// what their folders take.
#include "output_names.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "output_file.h"
#include "quoted_text.h"
#include "temporary_file.h"

// Vets the output paths in the options and returns a code with a message, writing nothing itself.
// The paths that are set are gathered with the option that gave them, then compared by file
// identity rather than by spelling, outputs against inputs and against each other. Only when no
// two clash is each output tested against its folder and the length limits. The first problem ends
// the check: code 2 for a clash between options, 1 for a path that cannot be written, 0 with an
// empty message otherwise. The gathered entries point into the caller's options and own nothing.
struct NamedFile {
  const char *option;
  const std::string *path;
};

// Gives a folder that system calls accept even when the path has none: "x.npy" gives ".", "/x.npy"
// gives "/", "out/x.npy" gives "out".
static std::string folderOf(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A path ending in a slash, such as "out/", gives an empty name, which nameTooLong relies on to
// refuse it.
static std::string lastName(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder resolved (symbolic links, "." and "..") and the name; the
// text as it is where the folder cannot be resolved.
static std::string resolvedPath(const std::string &path) {
  // Only the folder is resolved, as the file itself may not exist yet. Given a null buffer,
  // realpath allocates the result, hence the free below.
  char *folder = realpath(folderOf(path).c_str(), nullptr);
  if (folder == nullptr) return path;
  std::string resolved(folder);
  free(folder);
  return resolved + (resolved == "/" ? "" : "/") + lastName(path);
}

// stat follows links, so a symbolic or hard link to a file counts as that file. When neither path
// can be reached, the resolved texts decide: "x.json" and "./x.json" are then the same.
bool sameFile(const std::string &a, const std::string &b) {
  struct stat first, second;
  const bool aExists = stat(a.c_str(), &first) == 0;
  const bool bExists = stat(b.c_str(), &second) == 0;
  if (aExists && bExists) return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  if (aExists != bExists) return false;
  return resolvedPath(a) == resolvedPath(b);
}

// Appended to a string of its own: GCC 12 warns (-Wrestrict, a false alarm)
// on a literal prefixed to a temporary string in Release builds.
static std::string quotedName(const std::string &path) {
  std::string quoted = "'";
  quoted += shownName(path);
  quoted += "'";
  return quoted;
}

static std::string cannotWrite(const std::string &path, const std::string &why) {
  return "mpicg-solve: cannot write " + quotedName(path) + ": " + why;
}

// The name and its temporary within the folder's NAME_MAX and PATH_MAX.
static std::string nameTooLong(const std::string &path) {
  const std::string name = lastName(path);
  if (name.empty()) return cannotWrite(path, "the name ends with '/', it names no file");
  errno = 0;
  const long nameMax = pathconf(folderOf(path).c_str(), _PC_NAME_MAX);
  // pathconf gives -1 on an error or when there is no limit, and both name checks are then
  // skipped.
  if (nameMax > 0 && name.size() > static_cast<size_t>(nameMax))
    return cannotWrite(path, "a name of " + std::to_string(name.size()) +
                                 " bytes, longer than the " + std::to_string(nameMax) +
                                 " its folder takes");
  if (nameMax > 0 && name.size() + TEMPORARY_NAME_EXTRA > static_cast<size_t>(nameMax))
    return cannotWrite(path, "a name of " + std::to_string(name.size()) +
                                 " bytes: the temporary it is written under first ('." +
                                 shownName(name) + ".XXXXXX') would be longer than the " +
                                 std::to_string(nameMax) + " its folder takes; at most " +
                                 std::to_string(nameMax - static_cast<long>(TEMPORARY_NAME_EXTRA)) +
                                 " bytes will do");
  // PATH_MAX counts the terminating null, so a length equal to it is already too long.
  if (path.size() + TEMPORARY_NAME_EXTRA >= static_cast<size_t>(PATH_MAX))
    return cannotWrite(path, "a path of " + std::to_string(path.size()) +
                                 " bytes, too long for its temporary (the system takes " +
                                 std::to_string(PATH_MAX - 1) + ")");
  return "";
}

NamesVerdict outputNamesVerdict(const SolveOptions &options) {
  std::vector<NamedFile> outputs, inputs;
  if (!options.solutionPath.empty()) outputs.push_back({"--solution", &options.solutionPath});
  if (!options.jsonPath.empty() && options.jsonPath != "-")
    outputs.push_back({"--json", &options.jsonPath});
  if (!options.matrixPath.empty()) inputs.push_back({"--matrix", &options.matrixPath});
  if (!options.rhsPath.empty()) inputs.push_back({"--rhs", &options.rhsPath});

  for (size_t i = 0; i < outputs.size(); ++i) {
    const NamedFile &output = outputs[i];
    for (const NamedFile &input : inputs)
      if (sameFile(*output.path, *input.path))
        return {2, "mpicg-solve: " + std::string(output.option) + " " + quotedName(*output.path) +
                       " names the file given to " + input.option + " " + quotedName(*input.path) +
                       ": an output must not replace an input"};
    // Looking only at earlier outputs compares each pair once and never an output with itself.
    for (size_t j = 0; j < i; ++j)
      if (sameFile(*output.path, *outputs[j].path))
        return {2, "mpicg-solve: " + std::string(output.option) + " " + quotedName(*output.path) +
                       " names the same file as " + outputs[j].option + " " +
                       quotedName(*outputs[j].path) + ": give each output a name of its own"};
  }
  // A second pass, so that a clash between options is reported ahead of any trouble with a folder
  // or a name.
  for (const NamedFile &output : outputs) {
    std::string error;
    if (!checkOutputFile(*output.path, &error)) return {1, error};
    error = nameTooLong(*output.path);
    if (!error.empty()) return {1, error};
  }
  return {0, ""};
}
