// The .npy header: what is accepted, what is refused and why, the data size
// check, the float64 conversion, and the writer against numpy.save's bytes.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npy_file.h"

namespace {

// A .npy prelude and header around `dict`: version `major`, padded with
// spaces and '\n' so that the data start at a multiple of `align`.
std::string npyBytes(const std::string &dict, int major = 1, size_t align = 64) {
  // The prelude is 6 magic bytes, 2 version bytes and the length field, which takes 2 bytes in
  // version 1 and 4 in the later ones: 10 or 12 in all.
  const size_t prelude = major == 1 ? 10 : 12;
  // The 1 added here is the newline appended after the loop. The 59-character dict of a (2, 2)
  // '<f4' array makes 10 + 59 + 1 = 70, so 58 spaces bring the whole to 128.
  std::string header = dict;
  while ((prelude + header.size() + 1) % align != 0) header += ' ';
  header += '\n';
  // The result is bytes, not text: it holds NULs and a byte above 0x7f, so callers must pass its
  // size along with its data.
  std::string bytes = "\x93NUMPY";
  bytes += (char)major;
  bytes += '\0';
  // The length is stored low byte first and counts the padding and the newline, but not the
  // prelude. For a 118-byte header in version 1 the two bytes are 0x76 and 0x00.
  for (size_t i = 0; i < prelude - 8; ++i) bytes += (char)((header.size() >> (8 * i)) & 0xff);
  return bytes + header;
}

// What a refusal says, "" for an accepted header (a refusal without a
// message says so).
std::string refusal(bool accepted, const std::string &error) {
  if (accepted) return "";
  // A refusal that left its error empty would otherwise look like an acceptance to the tests,
  // which compare with "".
  return error.empty() ? "(refused without a message)" : error;
}

// Folds the parser's result and its error text into one string, so that a single comparison with
// "" checks acceptance and prints the reason when it fails. The caller's header is filled in
// place.
std::string parse(const std::string &bytes, NpyHeader *header) {
  std::string error;
  const bool accepted = parseNpyHeader(reinterpret_cast<const unsigned char *>(bytes.data()),
                                       bytes.size(), header, &error);
  return refusal(accepted, error);
}

// Does for the size check what parse does for the header. fileSize is the size of the whole file,
// header included, not that of the data alone.
std::string checkDataSize(const NpyHeader &header, uint64_t fileSize) {
  std::string error;
  const bool accepted = checkNpyDataSize(header, fileSize, &error);
  return refusal(accepted, error);
}

// ---------------------------------------------------------------- accepted
TEST(ParseNpyHeader, AcceptsTheDictInTheFormsWritersUse) {
  // The bytes hold a header and no data: parsing has to succeed without looking at what follows
  // the header.
  struct Case {
    std::string bytes;
    NpyDtype dtype;
    std::vector<int64_t> shape;
  };
  const Case cases[] = {
      // numpy.save's own form
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }"),
       NPY_FLOAT32,
       {3, 4}},
      {npyBytes("{'descr': '<f8', 'fortran_order': False, 'shape': (5,), }"), NPY_FLOAT64, {5}},
      // keys in another order, double quotes, no trailing comma, no spaces
      {npyBytes("{\"shape\":(2,2),\"fortran_order\":False,\"descr\":\"<f4\"}"),
       NPY_FLOAT32,
       {2, 2}},
      // a trailing comma inside the shape, line breaks and tabs between items
      {npyBytes("{'descr':\t'<f4',\n'fortran_order': False,\n'shape': (7, 7,),}"),
       NPY_FLOAT32,
       {7, 7}},
      // Python 2 writers: long integers
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (3L, 3L), }"),
       NPY_FLOAT32,
       {3, 3}},
      // versions 2.0 and 3.0 (a uint32 length), and an older writer's 16-byte alignment
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }", 2),
       NPY_FLOAT32,
       {2, 2}},
      {npyBytes("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2), }", 3),
       NPY_FLOAT64,
       {2, 2}},
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }", 1, 16),
       NPY_FLOAT32,
       {2, 2}},
      // the other forms NumPy reads as little-endian float32 and float64 here
      {npyBytes("{'descr': '=f4', 'fortran_order': False, 'shape': (2, 2), }"),
       NPY_FLOAT32,
       {2, 2}},
      {npyBytes("{'descr': '|f4', 'fortran_order': False, 'shape': (2, 2), }"),
       NPY_FLOAT32,
       {2, 2}},
      {npyBytes("{'descr': 'float32', 'fortran_order': False, 'shape': (2, 2), }"),
       NPY_FLOAT32,
       {2, 2}},
      {npyBytes("{'descr': 'f', 'fortran_order': False, 'shape': (2, 2), }"), NPY_FLOAT32, {2, 2}},
      {npyBytes("{'descr': '=f8', 'fortran_order': False, 'shape': (2, 2), }"),
       NPY_FLOAT64,
       {2, 2}},
      {npyBytes("{'descr': 'float64', 'fortran_order': False, 'shape': (2, 2), }"),
       NPY_FLOAT64,
       {2, 2}},
      {npyBytes("{'descr': '<d', 'fortran_order': False, 'shape': (2, 2), }"), NPY_FLOAT64, {2, 2}},
      // shapes of other ranks are parsed; judging them is the caller's part
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (), }"), NPY_FLOAT32, {}},
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (0, 2, 3), }"),
       NPY_FLOAT32,
       {0, 2, 3}},
  };
  for (const Case &c : cases) {
    // Zeroed for each case, so that a field the parser failed to set cannot pass with the value of
    // the case before.
    NpyHeader header = {};
    // substr(10) drops the binary prelude from the message and leaves the dict readable. In
    // versions 2 and 3 the last two length bytes remain in front of it.
    ASSERT_EQ(parse(c.bytes, &header), "") << c.bytes.substr(10);
    EXPECT_EQ(header.dtype, c.dtype) << c.bytes.substr(10);
    EXPECT_EQ(header.shape, c.shape) << c.bytes.substr(10);
    // npyBytes ends with the header's newline, so the offset of the data is the size of the whole
    // string.
    EXPECT_EQ(header.dataOffset, c.bytes.size()) << c.bytes.substr(10);
    // Starting from 1 gives the shape () one element, hence 4 bytes of float32 data, while a 0
    // anywhere in the shape, as in (0, 2, 3), gives 0 bytes.
    uint64_t elements = 1;
    for (const int64_t length : c.shape) elements *= (uint64_t)length;
    EXPECT_EQ(header.dataBytes, elements * (c.dtype == NPY_FLOAT32 ? 4 : 8)) << c.bytes.substr(10);
  }
}

// ---------------------------------------------------------------- refused
TEST(ParseNpyHeader, RefusesWhatItCannotReadSayingWhy) {
  const std::string good = npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }");
  std::string longHeader = "\x93NUMPY\x02";
  // The count of 5 is needed because the literal starts with a NUL, where a plain conversion to
  // std::string would stop. The string then ends right after its length field, so the limit has to
  // be reported even though the announced header is also absent.
  longHeader += std::string("\0\x00\x00\x01\x00", 5); // 65536 bytes of header announced
  std::string wrongMinor = good;
  // Byte 6 is the major version and byte 7 the minor one, so this turns 1.0 into 1.1 and leaves
  // the rest valid.
  wrongMinor[7] = 1;
  struct Case {
    std::string bytes;
    std::string message; // a part of the message
  };
  const std::string hint = "numpy.ascontiguousarray(A, dtype=numpy.float32)";
  // The overflow cases sit at different limits. 4294967296 squared is 2^64, which would wrap to 0
  // in 64 bits; 3037000500 squared is 9223372037000250000, just past INT64_MAX; 2147483648 squared
  // is 2^62 elements, which still fit, but at 8 bytes each they need 2^65 bytes.
  const Case cases[] = {
      {"", "empty file"},
      {"\x93NUMP", "not a NumPy .npy file"},
      {"PK\x03\x04 a zip archive, as numpy.savez writes", "not a NumPy .npy file"},
      {"\x93NUMPY\x04" + good.substr(7), "version 4.0 not supported"},
      {wrongMinor, "version 1.1 not supported"},
      {good.substr(0, 9), "truncated .npy header"},
      {good.substr(0, 40), "truncated .npy header (128 bytes announced, the file has 40)"},
      {longHeader, "longer than the 65524 accepted"},
      // not the dict of three keys
      {npyBytes("{'descr': '<f4', 'shape': (2, 2), }"), "malformed"},
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), 'x': 1}"), "malformed"},
      {npyBytes("{'descr': '<f4', 'descr': '<f4', 'fortran_order': False, 'shape': (2, 2)}"),
       "malformed"},
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2) 'x'}"), "malformed"},
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), } 1"), "malformed"},
      {npyBytes("{'descr': '<f4, 'fortran_order': False, 'shape': (2, 2), }"), "malformed"},
      {npyBytes("{'descr': '<f4', 'fortran_order': 0, 'shape': (2, 2), }"), "malformed"},
      {npyBytes("{'descr': '<f4', 'fortran_order': Falsey, 'shape': (2, 2), }"), "malformed"},
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (4), }"), "malformed"},
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': [2, 2], }"), "malformed"},
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (-2, 2), }"), "malformed"},
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2,, 2), }"), "malformed"},
      // lengths, element counts and byte counts past INT64_MAX; the digits of
      // 2^64 + 4 must not wrap into a length of 4
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (9223372036854775808,), }"),
       "shape too large for any file: a length beyond 9223372036854775807"},
      {npyBytes("{'descr': '<f4', 'fortran_order': False, "
                "'shape': (18446744073709551620, 18446744073709551620), }"),
       "shape too large for any file: a length beyond"},
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (4294967296, 4294967296), }"),
       "shape too large"},
      {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (3037000500, 3037000500), }"),
       "(3037000500, 3037000500) holds more than 9223372036854775807 elements"},
      {npyBytes("{'descr': '<f8', 'fortran_order': False, 'shape': (2147483648, 2147483648), }"),
       "(2147483648, 2147483648) holds more than 9223372036854775807 bytes"},
      // data it does not read, each with the conversion that mends it
      {npyBytes("{'descr': '>f4', 'fortran_order': False, 'shape': (2, 2), }"),
       "big-endian float32 data of dtype '>f4' not supported"},
      {npyBytes("{'descr': '<i4', 'fortran_order': False, 'shape': (2, 2), }"),
       "int32 data of dtype '<i4'"},
      {npyBytes("{'descr': '<c8', 'fortran_order': False, 'shape': (2, 2), }"), "complex64 data"},
      {npyBytes("{'descr': '<f2', 'fortran_order': False, 'shape': (2, 2), }"), "float16 data"},
      {npyBytes("{'descr': '>f8', 'fortran_order': False, 'shape': (2, 2), }"),
       "big-endian float64 data of dtype '>f8' not supported"},
      {npyBytes("{'descr': 'float16', 'fortran_order': False, 'shape': (2, 2), }"),
       "data of dtype 'float16' not supported"},
      {npyBytes("{'descr': '|b1', 'fortran_order': False, 'shape': (2, 2), }"), "bool data"},
      {npyBytes("{'descr': '|O', 'fortran_order': False, 'shape': (2, 2), }"), "dtype '|O'"},
      {npyBytes("{'descr': '\x01\x7f', 'fortran_order': False, 'shape': (2,), }"),
       "dtype '\\x01\\x7f'"},
      {npyBytes("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (2,), }"),
       "structured array"},
      {npyBytes("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 2), }"),
       "Fortran (column-major) order not supported"},
  };
  for (const Case &c : cases) {
    NpyHeader header = {};
    const std::string message = parse(c.bytes, &header);
    // A part of the message is enough, so its wording around that part may change without touching
    // the table.
    EXPECT_NE(message.find(c.message), std::string::npos)
        << "message \"" << message << "\", expected \"" << c.message << '"';
    // The message must stay one line even when the header it quotes holds control characters, as
    // the dtype '\x01\x7f' case does.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    // Whether the conversion hint is required is read from the expected text itself: a new case
    // for unsupported data gets that check only if its message part contains "data", "order" or
    // "structured". The '|O' case, for instance, contains none of them.
    const bool mendable = c.message.find("data") != std::string::npos ||
                          c.message.find("order") != std::string::npos ||
                          c.message.find("structured") != std::string::npos;
    if (mendable) {
      EXPECT_NE(message.find(hint), std::string::npos) << message;
    }
  }
}

// Every prefix of a valid file's header is refused, none read past its end
// (AddressSanitizer watches the copies).
TEST(ParseNpyHeader, RefusesEveryCutOfTheHeader) {
  // npyBytes adds no data, so the string is the 128-byte header alone and the loop tries the
  // lengths 0 to 127, cutting through the magic, the version, the length field and the dict in
  // turn.
  const std::string good = npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }");
  for (size_t length = 0; length < good.size(); ++length) {
    // A vector of exactly this length puts the end of the allocation at the cut. Parsing a prefix
    // of good in place would let an overrun read valid bytes unnoticed.
    const std::vector<unsigned char> cut(good.begin(), good.begin() + length);
    NpyHeader header = {};
    std::string error;
    EXPECT_FALSE(parseNpyHeader(cut.data(), cut.size(), &header, &error)) << length << " bytes";
    // A refusal must also say why, wherever the cut falls.
    EXPECT_FALSE(error.empty()) << length << " bytes";
  }
}

// ---------------------------------------------------------------- data
TEST(CheckNpyDataSize, RefusesTruncatedDataOnly) {
  NpyHeader header = {};
  // The header comes from the parser rather than being filled by hand, so dataOffset and dataBytes
  // are as a real caller would have them: 3 * 3 * 8 = 72 bytes of data.
  ASSERT_EQ(parse(npyBytes("{'descr': '<f8', 'fortran_order': False, 'shape': (3, 3), }"), &header),
            "");
  ASSERT_EQ(header.dataOffset, 128u);
  EXPECT_EQ(checkDataSize(header, 128 + 72), "");
  EXPECT_EQ(checkDataSize(header, 128 + 72 + 100), ""); // more after the data, as NumPy allows
  EXPECT_EQ(checkDataSize(header, 128 + 71),
            "truncated data: the shape needs 72 bytes after the 128-byte header, the file has 71");
  // Here the file ends inside the header. The subtraction 100 - 128 would wrap to a huge count in
  // unsigned arithmetic, so the size after the header has to be reported as 0.
  EXPECT_EQ(checkDataSize(header, 100),
            "truncated data: the shape needs 72 bytes after the 128-byte header, the file has 0");
}

TEST(ConvertNpyValues, RoundsFloat64ToNearestAndCopiesFloat32) {
  const double wide[] = {
      1.0 / 3.0, -0.0, 1e300, -1e300, 1e-50, 16777217.0, std::numeric_limits<double>::quiet_NaN()};
  float narrow[7];
  convertNpyValues(NPY_FLOAT64, reinterpret_cast<const unsigned char *>(wide), 7, narrow);
  EXPECT_EQ(narrow[0], 1.0f / 3.0f);
  // -0.0 compares equal to 0.0f, so the sign needs a test of its own.
  EXPECT_TRUE(narrow[1] == 0.0f && std::signbit(narrow[1]));
  EXPECT_EQ(narrow[2], INFINITY); // beyond float32: caught by the caller's check of values
  EXPECT_EQ(narrow[3], -INFINITY);
  // 1e-50 lies far below the smallest subnormal float, about 1.4e-45, and rounds to zero.
  EXPECT_EQ(narrow[4], 0.0f);
  // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218; rounding to nearest
  // picks the one with the even significand.
  EXPECT_EQ(narrow[5], 16777216.0f); // a tie, to even
  EXPECT_TRUE(std::isnan(narrow[6]));

  // 3e-41f is subnormal: a conversion that flushed such values to zero would show in the
  // comparison of bytes.
  const float single[] = {0.1f, -2.5f, 3e-41f};
  float copied[3];
  convertNpyValues(NPY_FLOAT32, reinterpret_cast<const unsigned char *>(single), 3, copied);
  EXPECT_EQ(memcmp(single, copied, sizeof single), 0);

  // An empty array's data may be null.
  convertNpyValues(NPY_FLOAT32, nullptr, 0, static_cast<float *>(nullptr));
}

TEST(ConvertNpyValues, KeepsFloat64AndWidensFloat32IntoDoubles) {
  // 4.9e-324 is the smallest subnormal double and 1e300 is beyond a float, so a detour through
  // float would lose both.
  const double wide[] = {1.0 / 3.0, -0.0, 1e300, 4.9e-324};
  double kept[4];
  convertNpyValues(NPY_FLOAT64, reinterpret_cast<const unsigned char *>(wide), 4, kept);
  // Compared as bytes because == would not tell -0.0 from 0.0.
  EXPECT_EQ(memcmp(wide, kept, sizeof wide), 0);
  const float single[] = {0.1f, -2.5f, 3e-41f};
  double widened[3];
  convertNpyValues(NPY_FLOAT32, reinterpret_cast<const unsigned char *>(single), 3, widened);
  // Each float has an exact double, so equality holds without a tolerance.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(widened[i], static_cast<double>(single[i]));
}

// ---------------------------------------------------------------- writing
// The bytes numpy.save (NumPy 1.24) writes for float32 arrays of these shapes.
TEST(FormatNpyHeader, WritesNumpySaveBytes) {
  // Builds the expected bytes by hand rather than with npyBytes. The "v" is 118, the low byte of
  // the header length, and the NUL after it the high byte: 10 + 118 = 128.
  auto numpySave = [](const std::string &dict) {
    std::string bytes = std::string("\x93NUMPY\x01\x00", 8) + "v" + std::string(1, '\0') + dict;
    // Pads to 127 so that the newline is byte 128. The prelude and dict must be shorter than that,
    // or the unsigned count would wrap.
    bytes.append(127 - bytes.size(), ' ');
    return bytes + "\n";
  };
  EXPECT_EQ(formatNpyHeader({5}),
            numpySave("{'descr': '<f4', 'fortran_order': False, 'shape': (5,), }"));
  EXPECT_EQ(formatNpyHeader({3, 4}),
            numpySave("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }"));
  EXPECT_EQ(formatNpyHeader({}),
            numpySave("{'descr': '<f4', 'fortran_order': False, 'shape': (), }"));
  EXPECT_EQ(formatNpyHeader({5}, NPY_FLOAT64),
            numpySave("{'descr': '<f8', 'fortran_order': False, 'shape': (5,), }"));
  // the first length taking the growth room's place
  const std::string wide = formatNpyHeader({123456789012345});
  // The dict of a 15-digit length is 71 characters; with the prelude and the newline it still fits
  // in 128 bytes.
  EXPECT_EQ(wide.size(), 128u);
}

// Sends the writer's output through the parser, so that the two are held to the same format for
// shapes of one to five dimensions, a zero length included.
TEST(FormatNpyHeader, ReadsBackAsWritten) {
  const std::vector<int64_t> shapes[] = {
      {0}, {1}, {16000, 16000}, {INT32_MAX, 1}, {2, 3, 5, 7, 11}};
  for (const std::vector<int64_t> &shape : shapes) {
    const std::string bytes = formatNpyHeader(shape);
    NpyHeader header = {};
    ASSERT_EQ(parse(bytes, &header), "");
    EXPECT_EQ(header.shape, shape);
    EXPECT_EQ(header.dtype, NPY_FLOAT32);
    EXPECT_EQ(header.dataOffset, bytes.size());
    // The data begin where the header ends, so a size that is a multiple of 64 is what aligns them
    // in the file.
    EXPECT_EQ(bytes.size() % 64, 0u);
    EXPECT_EQ(bytes.back(), '\n');
  }
}

} // namespace
