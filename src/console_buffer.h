// console_buffer: the console's buffer as the printers' inner loops use it,
// inline: room for the next terms, their end committed, a line ended.
// Internal, not installed; console.cpp owns the buffer and everything that
// hands its text to the system.
#ifndef MPICG_CONSOLE_BUFFER_H
#define MPICG_CONSOLE_BUFFER_H

#include <cstddef>

// The pending text: outputBuffer[handed .. outputUsed) is not handed to the
// system yet (console.cpp keeps where the handed part ends).
constexpr std::size_t OUTPUT_CAPACITY = std::size_t(1) << 20;
extern char outputBuffer[OUTPUT_CAPACITY];
extern std::size_t outputUsed;
extern bool outputKindKnown; // looked at on the first output after a flush
extern bool outputToPipe;
extern std::size_t nextPipeLook; // no look at the pipe before outputUsed gets here

// Makes room for `need` (<= OUTPUT_CAPACITY / 2) more bytes, looking at what
// standard output is first after a flush.
void makeRoomSlow(std::size_t need);
// A line has just ended: into a pipe, hands the next piece over if the
// launcher has drained the last one.
void lookAtPipe();

// Into a pipe, the pipe is looked at every so many bytes of text, at a line's end.
static inline void lineEnded() {
  if (outputToPipe && outputUsed >= nextPipeLook) lookAtPipe();
}

// The place for the next `need` bytes; advance outputUsed past what is written.
static inline char *reserveOutput(std::size_t need) {
  if (!outputKindKnown || OUTPUT_CAPACITY - outputUsed < need) makeRoomSlow(need);
  return outputBuffer + outputUsed;
}

static inline void commitOutput(const char *end) { outputUsed = std::size_t(end - outputBuffer); }

#endif
