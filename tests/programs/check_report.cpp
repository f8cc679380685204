// Runs one solver command line and checks its whole console output.
//
//   check_report --procs P --size N --size-line 0|1 -- mpiexec -n P mpicg ...
//
// The time lines of all processes and the "failed to converge" lines may come
// in any order between the root's lines; the root's report must come in its
// order, in its formats, and describe a consistent run: the printed system is
// the generated one (symmetric, values in [0, 1), raised diagonal except row
// 0), the check vector is A*x from the printed values, and a converged
// solution satisfies the printed system. Exit status 0 when every check holds.
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int failures = 0;

void fail(const std::string &what) {
  fprintf(stderr, "check_report: %s\n", what.c_str());
  ++failures;
}

// A "%f" value: optional minus, digits, a point, exactly six digits.
bool readFixed(const char *&s, double *value) {
  const char *c = s;
  if (*c == '-') ++c;
  const char *digits = c;
  while (*c >= '0' && *c <= '9') ++c;
  if (c == digits || *c != '.') return false;
  ++c;
  for (int i = 0; i < 6; ++i, ++c)
    if (*c < '0' || *c > '9') return false;
  *value = strtod(s, nullptr);
  s = c;
  return true;
}

bool readLiteral(const char *&s, const char *literal) {
  const size_t n = strlen(literal);
  if (strncmp(s, literal, n) != 0) return false;
  s += n;
  return true;
}

bool readInt(const char *&s, long *value) {
  char *end = nullptr;
  if (!(*s >= '0' && *s <= '9')) return false;
  *value = strtol(s, &end, 10);
  s = end;
  return true;
}

// One equation: "x1*a + x2*b + ... xN*z = r,".
bool readEquation(const std::string &line, int n, std::vector<double> *row,
                  std::vector<std::string> *texts, double *rhs) {
  const char *s = line.c_str();
  row->assign(n, 0.0);
  texts->assign(n, "");
  for (int j = 0; j < n; ++j) {
    long index = 0;
    if (!readLiteral(s, "x") || !readInt(s, &index) || index != j + 1 || !readLiteral(s, "*"))
      return false;
    const char *start = s;
    if (!readFixed(s, &(*row)[j])) return false;
    (*texts)[j] = std::string(start, s);
    if (!readLiteral(s, j + 1 < n ? " + " : " = ")) return false;
  }
  return readFixed(s, rhs) && readLiteral(s, ",") && *s == '\0';
}

// A vector line: "%f ".
bool readElement(const std::string &line, double *value) {
  const char *s = line.c_str();
  return readFixed(s, value) && readLiteral(s, " ") && *s == '\0';
}

std::string quoted(const char *arg) {
  std::string q = "'";
  for (const char *c = arg; *c; ++c) q += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
  return q + "'";
}

} // namespace

int main(int argc, char **argv) {
  int procs = 0;
  int n = 0;
  int sizeLine = -1;
  int a = 1;
  for (; a + 1 < argc && strcmp(argv[a], "--") != 0; a += 2) {
    if (strcmp(argv[a], "--procs") == 0) procs = atoi(argv[a + 1]);
    if (strcmp(argv[a], "--size") == 0) n = atoi(argv[a + 1]);
    if (strcmp(argv[a], "--size-line") == 0) sizeLine = atoi(argv[a + 1]);
  }
  if (procs < 1 || n < 1 || sizeLine < 0 || a >= argc || strcmp(argv[a], "--") != 0 ||
      a + 1 >= argc) {
    fprintf(stderr, "usage: check_report --procs P --size N --size-line 0|1 -- command...\n");
    return 2;
  }
  std::string command;
  for (int i = a + 1; i < argc; ++i) {
    if (i > a + 1) command += ' ';
    command += quoted(argv[i]);
  }

  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    perror("popen");
    return 2;
  }
  std::string output;
  char chunk[65536];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("the command did not exit with status 0 (wait status " + std::to_string(status) + ")");
  if (!output.empty() && output.back() != '\n') fail("the output does not end with a newline");

  // Split off the lines every process prints.
  std::vector<std::string> report;
  std::vector<int> timeLines(procs, 0);
  std::vector<double> times(procs, 0.0);
  int failedLines = 0;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    const char *s = line.c_str();
    long rank = 0;
    double t = 0.0;
    if (readLiteral(s, "time for proc ")) {
      if (readInt(s, &rank) && readLiteral(s, " : ") && readFixed(s, &t) && *s == '\0' &&
          rank < procs) {
        ++timeLines[rank];
        times[rank] = t;
      } else {
        fail("malformed time line: " + line);
      }
    } else if (line == "failed to converge") {
      ++failedLines;
    } else {
      report.push_back(line);
    }
  }
  for (int p = 0; p < procs; ++p)
    if (timeLines[p] != 1)
      fail("process " + std::to_string(p) + " printed " + std::to_string(timeLines[p]) +
           " time lines");

  // The root's report, line by line.
  size_t at = 0;
  auto next = [&](const char *what) -> std::string {
    if (at < report.size()) return report[at++];
    fail(std::string("the report ends before ") + what);
    return std::string();
  };
  if (sizeLine) {
    const std::string expected = "You have defined a " + std::to_string(n) + " sized problem.";
    if (next("the size line") != expected)
      fail("size line missing or wrong, expected: " + expected);
  }
  std::vector<std::vector<double>> A(n);
  std::vector<std::vector<std::string>> texts(n);
  std::vector<double> b(n), x(n), check(n);
  for (int i = 0; i < n; ++i) {
    const std::string line = next("the system");
    if (!readEquation(line, n, &A[i], &texts[i], &b[i]))
      fail("equation " + std::to_string(i + 1) + " malformed: " + line);
  }
  long k = -1;
  double total = -1.0;
  {
    const std::string line = next("the result line");
    const char *s = line.c_str();
    if (!(readLiteral(s, "grad conj result : in ") && readInt(s, &k) &&
          readLiteral(s, " step and ") && readFixed(s, &total) && readLiteral(s, " s") &&
          *s == '\0'))
      fail("result line malformed: " + line);
  }
  if (next("the solution label") != "x result : ") fail("\"x result : \" missing");
  for (int i = 0; i < n; ++i)
    if (!readElement(next("the solution"), &x[i]))
      fail("solution element " + std::to_string(i) + " malformed");
  if (next("the check label") != "recaculating b = Ax gives : ")
    fail("\"recaculating b = Ax gives : \" missing");
  for (int i = 0; i < n; ++i)
    if (!readElement(next("the check vector"), &check[i]))
      fail("check element " + std::to_string(i) + " malformed");
  if (at != report.size()) fail("unexpected line after the report: " + report[at]);
  if (failures > 0) return 1;

  // The run's facts.
  if (k < 0 || k > 100) fail("step count out of range: " + std::to_string(k));
  const bool converged = k < 100;
  if (failedLines != (converged ? 0 : procs))
    fail(std::to_string(failedLines) + " \"failed to converge\" lines with " + std::to_string(k) +
         " steps");
  double sum = 0.0;
  for (double t : times) sum += t;
  // Each printed time is rounded to 0.5 us.
  if (std::fabs(total - sum) > 1e-6 * (procs + 1))
    fail("the reported time " + std::to_string(total) + " is not the sum of the processes' times " +
         std::to_string(sum));

  // The generated system.
  for (int i = 0; i < n; ++i) {
    if (!(b[i] >= 0.0 && b[i] < 1.0)) fail("b" + std::to_string(i) + " outside [0, 1)");
    for (int j = 0; j < n; ++j) {
      const double lo = (i == j && i > 0) ? n : 0.0;
      if (!(A[i][j] >= lo && A[i][j] < lo + 1.0))
        fail("coefficient (" + std::to_string(i) + ", " + std::to_string(j) + ") out of its range");
      if (texts[i][j] != texts[j][i]) fail("the printed matrix is not symmetric");
    }
  }

  // The check vector is A*x in single precision from values printed to six
  // decimals: allow the print rounding of every term (0.5e-6 on each factor
  // and on the result) and n roundings of the float sum.
  double worstResidual = 0.0;
  double residual2 = 0.0;
  double scale2 = 0.0;
  for (int i = 0; i < n; ++i) {
    double ax = 0.0, magnitude = 0.0, rounding = 0.0;
    for (int j = 0; j < n; ++j) {
      ax += A[i][j] * x[j];
      magnitude += std::fabs(A[i][j] * x[j]);
      rounding += 0.5e-6 * (std::fabs(A[i][j]) + std::fabs(x[j]) + 0.5e-6);
    }
    const double tolerance = 0.5e-6 + rounding + n * 0x1p-24 * magnitude + 1e-12;
    if (std::fabs(check[i] - ax) > tolerance)
      fail("check element " + std::to_string(i) + " is " + std::to_string(check[i]) +
           ", A*x gives " + std::to_string(ax));
    residual2 += (b[i] - check[i]) * (b[i] - check[i]);
    scale2 += magnitude * magnitude;
    worstResidual = std::fmax(worstResidual, std::fabs(b[i] - check[i]));
  }
  // A converged solve left a squared residual below 0.0001 in its own
  // recurrence; the true residual of the rounded x strays from it by
  // rounding errors of order k*n*2^-24 relative to |A||x|, and the print
  // adds 1e-6 per element.
  if (converged) {
    const double drift = (k + 2.0) * n * 0x1p-24 * std::sqrt(scale2) + 1e-6 * std::sqrt((double)n);
    const double bound = 0.01 + drift;
    if (std::sqrt(residual2) > bound)
      fail("the solution does not satisfy the system: |b - Ax| = " +
           std::to_string(std::sqrt(residual2)) + " > " + std::to_string(bound));
  }
  if (failures == 0)
    printf("check_report: %d processes, n %d, %ld steps%s, |b - Ax| %.3g\n", procs, n, k,
           converged ? "" : " (failed to converge)", std::sqrt(residual2));
  return failures == 0 ? 0 : 1;
}
