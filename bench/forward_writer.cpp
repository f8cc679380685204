// The reference for the end-to-end measure: writes BYTES bytes of text lines
// of LINE bytes each (newline included, default 65536) to standard output in
// writes of whole lines of about 1 MiB, and does nothing else. Started as
//   mpiexec -n 1 forward_writer BYTES [LINE] > /dev/null
// its time is what the launcher needs to forward that much output from one
// process. The lines look like the report's equations ("x1*0.123456 + ...").
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

static constexpr long long WRITE_BYTES = 1 << 20;

static void writeAll(const char *bytes, long long count) {
  while (count > 0) {
    const ssize_t written = write(STDOUT_FILENO, bytes, (size_t)count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      std::perror("forward_writer: write");
      std::exit(1);
    }
    bytes += written;
    count -= written;
  }
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: forward_writer BYTES [LINE]\n");
    return 2;
  }
  long long total = std::atoll(argv[1]);
  const long long line = argc == 3 ? std::atoll(argv[2]) : 65536;
  if (total < 0 || line < 2) {
    std::fprintf(stderr, "forward_writer: BYTES >= 0 and LINE >= 2\n");
    return 2;
  }

  // One line of terms, then as many copies as fill about WRITE_BYTES; a line
  // longer than that goes out in WRITE_BYTES pieces.
  std::vector<char> text(line);
  static const char term[] = "x1234*0.123456 + ";
  for (long long i = 0; i + 1 < line; ++i) text[i] = term[i % (sizeof term - 1)];
  text[line - 1] = '\n';
  const long long copies = line < WRITE_BYTES ? WRITE_BYTES / line : 1;
  std::vector<char> chunk;
  for (long long c = 0; c < copies; ++c) chunk.insert(chunk.end(), text.begin(), text.end());

  const long long piece = line < WRITE_BYTES ? (long long)chunk.size() : WRITE_BYTES;
  long long offset = 0; // position in the current line, for lines longer than a write
  while (total > 0) {
    long long count = piece < total ? piece : total;
    if (line >= WRITE_BYTES && count > line - offset) count = line - offset;
    if (count == total) {
      // The last piece ends the text with a newline.
      std::vector<char> last(chunk.begin() + offset, chunk.begin() + offset + count);
      last.back() = '\n';
      writeAll(last.data(), count);
      break;
    }
    writeAll(chunk.data() + offset, count);
    total -= count;
    if (line >= WRITE_BYTES) offset = (offset + count) % line;
  }
  return 0;
}
