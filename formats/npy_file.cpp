// npy_file: reading and checking a .npy header, converting its values,
// writing the header of a float32 array.
#include "npy_file.h"

#include <bit>
#include <cctype>
#include <cstring>
#include <string_view>

#include "quoted_text.h"

// Reads and writes the header in front of a .npy array and converts the values behind it to float
// or double. parseNpyHeader checks the magic, version and length, then moves one HeaderText cursor
// over the dict text through the take functions, and fills an NpyHeader once the dtype, order and
// shape are accepted. checkNpyDataSize then compares the offset and byte count of that header with
// the file's size, so it needs a header that parsed successfully. convertNpyValues takes raw value
// bytes with the dtype found, and formatNpyHeader builds the bytes of a header that parseNpyHeader
// can read back. Refusals return false with a message in *error.
static_assert(std::endian::native == std::endian::little,
              "the data are read as little-endian floats in place");

// ---------------------------------------------------------------- helpers
static const unsigned char NPY_MAGIC[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
constexpr size_t NPY_ALIGN = 64;         // numpy.save aligns the data to 64 bytes
constexpr size_t NPY_GROWTH_DIGITS = 21; // numpy.save leaves room for the first length to grow

// Ends the refusals of a wrong dtype, a structured array and Fortran order, since this one call
// cures all three.
static const char *const CONVERT_HINT =
    "save it with numpy.save(FILE, numpy.ascontiguousarray(A, dtype=numpy.float32))";

// A cursor over the header text.
struct HeaderText {
  // The text has no terminator, so every read must first check at < end.
  const char *at;
  const char *end;
};

static bool isPythonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

static void skipSpace(HeaderText *text) {
  while (text->at < text->end && isPythonSpace(*text->at)) ++text->at;
}

// Skips white space, then takes `c` if it comes next.
static bool take(HeaderText *text, char c) {
  // The skipped space stays skipped when the character does not match, which is harmless because
  // each take function skips space first anyway.
  skipSpace(text);
  if (text->at == text->end || *text->at != c) return false;
  ++text->at;
  return true;
}

static bool takeWord(HeaderText *text, const char *word) {
  skipSpace(text);
  const size_t length = strlen(word);
  if (static_cast<size_t>(text->end - text->at) < length || memcmp(text->at, word, length) != 0)
    return false;
  // The word must end here: "Truest" or "True_" is not taken as True. On a mismatch the cursor
  // stays at the word, so the caller can try False after True.
  const char *after = text->at + length;
  if (after < text->end && (isalnum(static_cast<unsigned char>(*after)) || *after == '_'))
    return false;
  text->at = after;
  return true;
}

// A quoted string without escapes, single or double quotes.
static bool takeString(HeaderText *text, std::string *value) {
  skipSpace(text);
  if (text->at == text->end || (*text->at != '\'' && *text->at != '"')) return false;
  const char quote = *text->at++;
  const char *start = text->at;
  while (text->at < text->end && *text->at != quote) {
    // An escape or a line break refuses the string instead of being decoded, so the text between
    // the quotes can be copied as it stands.
    if (*text->at == '\\' || *text->at == '\n') return false;
    ++text->at;
  }
  if (text->at == text->end) return false;
  value->assign(start, text->at);
  ++text->at;
  return true;
}

// A non-negative decimal integer (Python 2 writers may add 'L'); false on
// no digits. A value beyond INT64_MAX sets *tooLarge (checked before each
// digit is added, so that no digits wrap past 2^64 into a small length).
static bool takeLength(HeaderText *text, int64_t *value, bool *tooLarge) {
  skipSpace(text);
  if (text->at == text->end || !isdigit(static_cast<unsigned char>(*text->at))) return false;
  uint64_t v = 0;
  while (text->at < text->end && isdigit(static_cast<unsigned char>(*text->at))) {
    const uint64_t digit = static_cast<uint64_t>(*text->at++ - '0');
    // With v = 922337203685477580, the digit 7 gives exactly INT64_MAX and is added, while 8 sets
    // the flag. The remaining digits are still consumed, so parsing goes on after the number;
    // *value then means nothing and the caller must look at *tooLarge.
    if (v > (static_cast<uint64_t>(INT64_MAX) - digit) / 10)
      *tooLarge = true;
    else
      v = v * 10 + digit;
  }
  if (text->at < text->end && (*text->at == 'L' || *text->at == 'l')) ++text->at;
  *value = static_cast<int64_t>(v);
  return true;
}

// (), (n,), (n, m), (n, m,) ...
static bool takeShape(HeaderText *text, std::vector<int64_t> *shape, bool *tooLarge) {
  if (!take(text, '(')) return false;
  shape->clear();
  if (take(text, ')')) return true;
  for (;;) {
    int64_t length;
    if (!takeLength(text, &length, tooLarge)) return false;
    shape->push_back(length);
    // The comma is remembered because it alone tells (5,), a shape of one length, from (5), which
    // is refused. After a comma a closing parenthesis may follow at once, as in (2, 3,).
    const bool comma = take(text, ',');
    if (take(text, ')')) return shape->size() > 1 || comma; // (n) is n, not a tuple
    if (!comma) return false;
  }
}

// What a refused dtype holds, in words: "big-endian float32", "int64",
// "complex64", or "" when the descr is not one of NumPy's plain kinds.
static std::string describeDtype(const std::string &descr) {
  // An order character, a kind letter and one or two digits: anything longer, such as a datetime
  // with its unit, gives "" and the message then quotes the descr alone.
  if (descr.size() < 3 || descr.size() > 4 ||
      std::string_view("<>|=").find(descr[0]) == std::string_view::npos)
    return "";
  int bytes = 0;
  for (size_t i = 2; i < descr.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(descr[i]))) return "";
    bytes = bytes * 10 + (descr[i] - '0');
  }
  // The descr counts bytes and the names count bits: "<i8" becomes int64 and "<c16" complex128.
  // Text and bytes kinds ignore this number.
  const std::string bits = std::to_string(8 * bytes);
  std::string kind;
  switch (descr[1]) {
    case 'f':
      kind = "float" + bits;
      break;
    case 'i':
      kind = "int" + bits;
      break;
    case 'u':
      kind = "uint" + bits;
      break;
    case 'c':
      kind = "complex" + bits;
      break;
    case 'b':
      kind = "bool";
      break;
    case 'U':
      kind = "text";
      break;
    case 'S':
      kind = "bytes";
      break;
    case 'O':
      kind = "Python object";
      break;
    case 'M':
      kind = "datetime";
      break;
    case 'm':
      kind = "timedelta";
      break;
    default:
      return "";
  }
  return descr[0] == '>' ? "big-endian " + kind : kind;
}

// The descr forms NumPy reads as little-endian float32 or float64 on this
// (little-endian) machine: '<', '=' (native) or '|' (no order) or nothing
// before f4, f, f8 or d, and the names float32, single, float64, double.
static bool littleEndianFloat(const std::string &descr, NpyDtype *dtype) {
  // Only the accepted order characters are stripped. A '>' stays in the code, so ">f4" matches
  // nothing below and is refused. The long names are compared with the whole descr, so they take
  // no order character.
  const std::string_view code =
      !descr.empty() && std::string_view("<=|").find(descr[0]) != std::string_view::npos
          ? std::string_view(descr).substr(1)
          : std::string_view(descr);
  if (code == "f4" || code == "f" || descr == "float32" || descr == "single") {
    *dtype = NPY_FLOAT32;
    return true;
  }
  if (code == "f8" || code == "d" || descr == "float64" || descr == "double") {
    *dtype = NPY_FLOAT64;
    return true;
  }
  return false;
}

static std::string shapeText(const std::vector<int64_t> &shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

static uint64_t readLittle(const unsigned char *bytes, size_t count) {
  uint64_t value = 0;
  // Goes from the last byte, the most significant, down to the first: the bytes 0x76 0x00 give
  // 118.
  for (size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// ---------------------------------------------------------------- reading
static bool fail(std::string *error, const std::string &message) {
  *error = message;
  return false;
}

// The bytes must reach at least to the end of the header; the data need not be there. *header is
// complete only when true is returned, since a refusal for the shape's size comes after dtype has
// been set.
bool parseNpyHeader(const unsigned char *bytes, size_t size, NpyHeader *header,
                    std::string *error) {
  if (size == 0) return fail(error, "empty file");
  if (size < 8 || memcmp(bytes, NPY_MAGIC, sizeof NPY_MAGIC) != 0)
    return fail(error, "not a NumPy .npy file (it does not start with \\x93NUMPY)");
  const int major = bytes[6], minor = bytes[7];
  if (major < 1 || major > 3 || minor != 0)
    return fail(error, ".npy format version " + std::to_string(major) + "." +
                           std::to_string(minor) + " not supported (1.0, 2.0 and 3.0 are)");
  // Six magic bytes and two version bytes, then the header length in 2 bytes for version 1 or 4
  // bytes for versions 2 and 3.
  const size_t prelude = major == 1 ? 10 : 12;
  if (size < prelude) return fail(error, "truncated .npy header");
  const uint64_t headerLength = readLittle(bytes + 8, prelude - 8);
  // Limits the length before the text behind it is touched. It excludes the prelude, so the limit
  // is reduced by the prelude to cover both together.
  if (headerLength > NPY_MAX_HEADER_BYTES - prelude)
    return fail(error, ".npy header of " + std::to_string(headerLength) +
                           " bytes, longer than the " +
                           std::to_string(NPY_MAX_HEADER_BYTES - prelude) + " accepted");
  if (size < prelude + headerLength)
    return fail(error, "truncated .npy header (" + std::to_string(prelude + headerLength) +
                           " bytes announced, the file has " + std::to_string(size) + ")");

  HeaderText text = {reinterpret_cast<const char *>(bytes) + prelude,
                     reinterpret_cast<const char *>(bytes) + prelude + headerLength};
  const std::string malformed =
      "malformed .npy header (not a dict of 'descr', "
      "'fortran_order' and 'shape')";
  std::string descr;
  bool fortranOrder = false;
  std::vector<int64_t> shape;
  bool seenDescr = false, seenOrder = false, seenShape = false, lengthTooLarge = false;
  if (!take(&text, '{')) return fail(error, malformed);
  // The closing brace is tried at the start of each round, which admits a comma after the last
  // entry, as numpy.save writes it. An empty dict also leaves here and is refused below because no
  // key was seen.
  while (!take(&text, '}')) {
    std::string key;
    if (!takeString(&text, &key) || !take(&text, ':')) return fail(error, malformed);
    if (key == "descr" && !seenDescr) {
      seenDescr = true;
      if (!takeString(&text, &descr)) {
        // A descr that starts with '[' is a list of fields, which deserves a more helpful message
        // than malformed.
        skipSpace(&text);
        if (text.at < text.end && *text.at == '[')
          return fail(error,
                      "structured array (fields) not supported: " + std::string(CONVERT_HINT));
        return fail(error, malformed);
      }
    } else if (key == "fortran_order" && !seenOrder) {
      seenOrder = true;
      if (takeWord(&text, "True"))
        fortranOrder = true;
      else if (!takeWord(&text, "False"))
        return fail(error, malformed);
    } else if (key == "shape" && !seenShape) {
      seenShape = true;
      if (!takeShape(&text, &shape, &lengthTooLarge)) return fail(error, malformed);
    } else {
      // Reached by an unknown key and also by a repeated one, because each branch above requires
      // that its key has not been seen.
      return fail(error, malformed);
    }
    if (!take(&text, ',')) {
      if (!take(&text, '}')) return fail(error, malformed);
      break;
    }
  }
  // Passes the padding and the newline that end the header; anything else left over refuses it.
  skipSpace(&text);
  if (text.at != text.end || !seenDescr || !seenOrder || !seenShape) return fail(error, malformed);

  if (!littleEndianFloat(descr, &header->dtype)) {
    const std::string kind = describeDtype(descr);
    return fail(error,
                (kind.empty() ? "" : kind + " ") + "data of dtype '" +
                    quotedText(descr.data(), descr.size()) +
                    "' not supported (little-endian float32 and float64 are): " + CONVERT_HINT);
  }
  if (fortranOrder)
    return fail(
        error, "array in Fortran (column-major) order not supported: " + std::string(CONVERT_HINT));

  // The element count and the bytes, each kept within INT64_MAX.
  const std::string tooLarge = ".npy shape too large for any file: ";
  // Comes before the product and before shapeText, because a length that overflowed was not stored
  // with its real value.
  if (lengthTooLarge) return fail(error, tooLarge + "a length beyond " + std::to_string(INT64_MAX));
  header->itemBytes = header->dtype == NPY_FLOAT32 ? 4 : 8;
  // Starting from 1 gives the shape () one element, a scalar.
  uint64_t elements = 1;
  for (const int64_t length : shape) {
    // Dividing first keeps the product from wrapping: for (4294967296, 4294967296) the second
    // round compares 2^32 with 2^31 - 1 and refuses. A length of 0 skips the division and makes
    // the count 0.
    if (length != 0 && elements > static_cast<uint64_t>(INT64_MAX) / static_cast<uint64_t>(length))
      return fail(error, tooLarge + shapeText(shape) + " holds more than " +
                             std::to_string(INT64_MAX) + " elements");
    elements *= static_cast<uint64_t>(length);
  }
  if (elements > static_cast<uint64_t>(INT64_MAX) / header->itemBytes)
    return fail(error, tooLarge + shapeText(shape) + " holds more than " +
                           std::to_string(INT64_MAX) + " bytes");
  const uint64_t bytesOfData = elements * header->itemBytes;
  header->major = major;
  header->shape = shape;
  header->dataOffset = prelude + headerLength;
  header->dataBytes = bytesOfData;
  return true;
}

bool checkNpyDataSize(const NpyHeader &header, uint64_t fileSize, std::string *error) {
  const uint64_t needed = header.dataOffset + header.dataBytes;
  // Bytes after the data are accepted; only a file that is too short is refused.
  if (fileSize >= needed) return true;
  // A file that ends inside the header counts as 0 bytes of data, where the unsigned subtraction
  // would wrap.
  const uint64_t present = fileSize > header.dataOffset ? fileSize - header.dataOffset : 0;
  return fail(error, "truncated data: the shape needs " + std::to_string(header.dataBytes) +
                         " bytes after the " + std::to_string(header.dataOffset) +
                         "-byte header, the file has " + std::to_string(present));
}

void convertNpyValues(NpyDtype dtype, const unsigned char *bytes, size_t count, float *values) {
  if (count == 0) return; // the pointers of an empty array may be null
  if (dtype == NPY_FLOAT32) {
    memcpy(values, bytes, count * sizeof(float));
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    double value;
    // Copied through a local because the bytes need not be aligned for a double.
    memcpy(&value, bytes + 8 * i, sizeof value);
    values[i] = static_cast<float>(value);
  }
}

void convertNpyValues(NpyDtype dtype, const unsigned char *bytes, size_t count, double *values) {
  if (count == 0) return;
  if (dtype == NPY_FLOAT64) {
    memcpy(values, bytes, count * sizeof(double));
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    float value;
    memcpy(&value, bytes + 4 * i, sizeof value);
    // Every float is exactly a double, so widening loses nothing; the other direction above
    // rounds.
    values[i] = value;
  }
}

// ---------------------------------------------------------------- writing
std::string formatNpyHeader(const std::vector<int64_t> &shape, NpyDtype dtype) {
  std::string dict = std::string("{'descr': '") + (dtype == NPY_FLOAT64 ? "<f8" : "<f4") +
                     "', 'fortran_order': False, 'shape': (";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) dict += ", ";
    dict += std::to_string(shape[i]);
  }
  // One length needs its comma, (3,), or the text would be a number in parentheses, which
  // takeShape refuses too.
  if (shape.size() == 1) dict += ",";
  dict += "), }";
  // The shorter the first length, the more spaces follow, so that a longer one can later be
  // written over it without moving the data. A scalar has no length to grow.
  if (!shape.empty()) dict.append(NPY_GROWTH_DIGITS - std::to_string(shape[0]).size(), ' ');

  // Spaces and a final '\n' bring the data to the next multiple of 64.
  size_t prelude = 10;
  // For float32 and shape (3,) the dict takes 57 characters and 20 growth spaces, 77 in all. 10 +
  // 77 + 1 = 88 is 24 past a multiple of 64, so 40 spaces are added and the data start at byte
  // 128. A size already aligned gets 64 spaces, not 0.
  size_t padding = NPY_ALIGN - (prelude + dict.size() + 1) % NPY_ALIGN;
  // 65535 is the most the 2-byte length of version 1 can hold. Version 2 has a prelude 2 bytes
  // longer, so the padding has to be computed again.
  if (dict.size() + 1 + padding > 65535) {
    prelude = 12;
    padding = NPY_ALIGN - (prelude + dict.size() + 1) % NPY_ALIGN;
  }
  // Counts the text, the padding and the newline but not the prelude: 118 in the example above.
  const uint64_t headerLength = dict.size() + padding + 1;
  std::string bytes(reinterpret_cast<const char *>(NPY_MAGIC), sizeof NPY_MAGIC);
  bytes += prelude == 10 ? '\x01' : '\x02';
  bytes += '\0';
  // The length goes out low byte first in 2 or 4 bytes, the order readLittle expects.
  for (size_t i = 0; i < prelude - 8; ++i)
    bytes += static_cast<char>((headerLength >> (8 * i)) & 0xff);
  bytes += dict;
  bytes.append(padding, ' ');
  bytes += '\n';
  return bytes;
}
