// console: the program's standard output, buffered, paced into a launcher's
// pipe in whole lines, with the exact "%f" text of a float; and the end of a
// process that fails, after its output.
//
// All of the program's standard output goes through one large buffer, in
// order. It is handed to the system in whole lines wherever a line fits, and
// flushed by flushOutput(), by failWith() and at normal process exit. Into a
// pipe (an MPI launcher's) it goes in pieces of whole lines of at most 64 KiB,
// each once the pipe is empty: a launcher reading 64 KiB at a time then never
// forwards part of a line that is not longer than that. The wait for an empty
// pipe sleeps until the reader reads (the kernel tells, through inotify), so
// a reader that stops reading costs the writer nothing.
#ifndef MPICG_CONSOLE_H
#define MPICG_CONSOLE_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- failure
// Flushes standard output, then ends the process with `status`.
[[noreturn]] void failWith(int status);

// Standard output could not be written (seen as 239 through a launcher). Any
// failed write of standard output, a failed flush at the end included, ends
// the process with one line on standard error naming the cause,
//   <program>: cannot write the report: No space left on device
// and this status (a process already failing keeps its own status): text
// that did not reach its reader is never taken for a complete run. Only the
// process's exit runs after it, so a program's exit handlers (MPI_Abort under
// a launcher) hand the status on.
constexpr int STATUS_OUTPUT = 1007;
// Ends the process as above, at once, if standard output is not open for
// writing. To be called first in a program: once MPI has started, a closed
// descriptor 1 may have been taken by one of its own files or sockets.
void checkStandardOutput();

// ---------------------------------------------------------------- text
constexpr std::size_t FLOAT_TEXT_MAX = 64; // longest "%f" of a float, with room
// Writes `value` as printf("%f", (double)value) would, without a terminating
// NUL; returns the number of characters. `text` holds FLOAT_TEXT_MAX chars.
std::size_t formatFloat(char *text, float value);

// ---------------------------------------------------------------- output
void outputText(const char *text);
void outputBytes(const char *bytes, std::size_t count);
void outputFloat(float value); // "%f"
void outputInt(int32_t value); // "%d"
// printf-style, for the few lines that are not hot.
void outputPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void flushOutput();

// ---------------------------------------------------------------- pipe
// Asks for a 1 MiB pipe on standard output, before any output; under an MPI
// launcher standard output is a pipe of 64 KiB. Into a pipe the text goes in
// pieces of whole lines of at most 64 KiB, each written once the pipe is
// empty (see console.cpp), so a piece fits a pipe of either size. What the
// larger pipe takes at once is a line longer than a piece (a system of more
// than about 3800 columns), which is written without waiting: up to 1 MiB of
// it (the most an unprivileged process may ask for) goes in before the write
// waits for the launcher. Not a pipe, or not Linux: nothing changes.
void enlargeOutputPipe();

#endif
