// libFuzzer target for the .npy reading: the input is a whole file.
//
// A header is either refused with one non-empty line of text, or read with
// its data inside the header's announced length; the data size check then
// accepts exactly the files that hold all the data, and the values of an
// accepted file convert without reading past it. An accepted shape written
// back by formatNpyHeader reads back as the same shape.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "npy_file.h"

static void check(bool condition, const char *what, const std::string &message) {
  if (condition) return;
  fprintf(stderr, "%s (message \"%s\")\n", what, message.c_str());
  abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The reader is given the first NPY_MAX_HEADER_BYTES of a file at most.
  const size_t headerBytes = size < NPY_MAX_HEADER_BYTES ? size : NPY_MAX_HEADER_BYTES;
  const std::vector<uint8_t> start(data, data + headerBytes); // exact bounds for ASan
  NpyHeader header = {};
  std::string refused;
  if (!parseNpyHeader(start.data(), start.size(), &header, &refused)) {
    check(!refused.empty() && refused.find('\n') == std::string::npos,
          "message empty or of more than one line", refused);
    return 0;
  }
  check(header.dataOffset <= headerBytes, "data offset past the header", "");
  check(header.itemBytes == (header.dtype == NPY_FLOAT32 ? 4u : 8u), "item size", "");

  std::string truncated;
  const bool accepted = checkNpyDataSize(header, size, &truncated);
  const bool holdsAll = size >= header.dataOffset && size - header.dataOffset >= header.dataBytes;
  check(accepted == holdsAll && accepted == truncated.empty(), "data size check", truncated);
  if (holdsAll) {
    const size_t count = header.dataBytes / header.itemBytes;
    std::vector<float> values(count);
    const std::vector<uint8_t> body(data + header.dataOffset,
                                    data + header.dataOffset + header.dataBytes);
    convertNpyValues(header.dtype, body.data(), count, values.data());
  }

  const std::string written = formatNpyHeader(header.shape);
  NpyHeader again = {};
  std::string reread;
  const bool readBack = parseNpyHeader(reinterpret_cast<const uint8_t *>(written.data()),
                                       written.size(), &again, &reread);
  check(readBack && again.shape == header.shape && again.dtype == NPY_FLOAT32 &&
            again.dataOffset == written.size() && written.size() % 64 == 0,
        "written header does not read back", reread);
  return 0;
}
