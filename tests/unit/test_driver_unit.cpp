// The driver's set-up phase without MPI: size parsing and the row partition.
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main.h"

namespace {

// ---------------------------------------------------------------- size parsing

// Texts on which atoi is defined: the parser must agree with it.
TEST(ParseSizeArgument, AgreesWithAtoiWhereAtoiIsDefined) {
  const char *texts[] = {"",
                         "0",
                         "-5",
                         "abc",
                         "12abc",
                         " 7",
                         "+8",
                         "-0",
                         "\t\n\v\f\r 9",
                         "  -13x",
                         "+",
                         "-",
                         "+-3",
                         "- 3",
                         "007",
                         "2147483647",
                         "-2147483648",
                         "1e3",
                         "0x10",
                         " +",
                         "3 4",
                         "\xc3\xa9"
                         "5",
                         "5\xc3\xa9",
                         "\xa0"
                         "6"};
  for (const char *text : texts)
    EXPECT_EQ(parseSizeArgument(text), atoi(text)) << '"' << text << '"';
}

// Where atoi would overflow the value saturates instead of wrapping round.
TEST(ParseSizeArgument, SaturatesWhereAtoiWouldOverflow) {
  struct Case {
    std::string text;
    int32_t expected;
  };
  const Case cases[] = {
      {"2147483648", INT32_MAX},
      {"2147483650", INT32_MAX},
      {"4294967297", INT32_MAX}, // would wrap to 1 modulo 2^32
      {"99999999999999999999999999", INT32_MAX},
      {" +2147483648abc", INT32_MAX},
      {"-2147483649", INT32_MIN},
      {"-4294967296", INT32_MIN}, // would wrap to 0
      {"-99999999999999999999999999", INT32_MIN},
      {"000000000000000000000000000012", 12}, // leading zeros are no overflow
      {std::string(100000, '9'), INT32_MAX},
  };
  for (const Case &c : cases)
    EXPECT_EQ(parseSizeArgument(c.text.c_str()), c.expected) << '"' << c.text.substr(0, 40) << '"';
}

// The size is taken only from exactly one argument with a positive value.
TEST(ReadSize, TakesOnlyOnePositiveArgument) {
  struct Case {
    std::vector<std::string> args; // after the program name
    int32_t size;
    bool fromCommandLine;
  };
  const Case cases[] = {
      {{}, 3, false},
      {{"0"}, 3, false},
      {{"-5"}, 3, false},
      {{"abc"}, 3, false},
      {{""}, 3, false},
      {{"12abc"}, 12, true},
      {{" 7"}, 7, true},
      {{"+8"}, 8, true},
      {{"1"}, 1, true},
      {{"3"}, 3, true}, // the default value, but given: the size line is due
      {{"5", "6"}, 3, false},
      {{"5", "6", "7"}, 3, false},
      {{"9999999999"}, INT32_MAX, true},
      {{"-9999999999"}, 3, false},
  };
  for (const Case &c : cases) {
    std::vector<std::string> storage = {"mpicg"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    bool fromCommandLine = !c.fromCommandLine;
    EXPECT_EQ(readSize((int)storage.size(), argv.data(), &fromCommandLine), c.size)
        << storage.size() - 1 << " arguments, first \"" << (c.args.empty() ? "" : c.args[0]) << '"';
    EXPECT_EQ(fromCommandLine, c.fromCommandLine);
  }
}

// ---------------------------------------------------------------- row partition

struct PartitionCase {
  int32_t rows;
  int32_t procs;
  std::vector<int32_t> counts;
  std::vector<int32_t> firsts;
};

TEST(ComputeRowPartition, DealsRemainderToLowestRanks) {
  const PartitionCase cases[] = {
      {10, 4, {3, 3, 2, 2}, {0, 3, 6, 8}},
      {3, 2, {2, 1}, {0, 2}},
      {3, 5, {1, 1, 1, 0, 0}, {0, 1, 2, 3, 3}},
      {7, 1, {7}, {0}},
      {1, 1, {1}, {0}},
      {1, 3, {1, 0, 0}, {0, 1, 1}},
      {4, 4, {1, 1, 1, 1}, {0, 1, 2, 3}},
      {5, 7, {1, 1, 1, 1, 1, 0, 0}, {0, 1, 2, 3, 4, 5, 5}},
      {12, 3, {4, 4, 4}, {0, 4, 8}},
      {17, 5, {4, 4, 3, 3, 3}, {0, 4, 8, 11, 14}},
  };
  for (const PartitionCase &c : cases) {
    // Sentinels around the arrays catch a write past the last process.
    std::vector<int32_t> counts(c.procs + 2, -7);
    std::vector<int32_t> firsts(c.procs + 2, -7);
    computeRowPartition(c.rows, c.procs, counts.data() + 1, firsts.data() + 1);
    EXPECT_EQ(std::vector<int32_t>(counts.begin() + 1, counts.end() - 1), c.counts)
        << c.rows << " rows on " << c.procs;
    EXPECT_EQ(std::vector<int32_t>(firsts.begin() + 1, firsts.end() - 1), c.firsts)
        << c.rows << " rows on " << c.procs;
    EXPECT_EQ(counts.front(), -7);
    EXPECT_EQ(counts.back(), -7);
    EXPECT_EQ(firsts.front(), -7);
    EXPECT_EQ(firsts.back(), -7);
  }
}

// On any shape the blocks tile the rows exactly, in rank order, and differ in
// size by at most one.
TEST(ComputeRowPartition, BlocksTileTheRows) {
  for (int32_t procs = 1; procs <= 40; ++procs) {
    for (int32_t rows : {1, 2, 3, 5, 16, 39, 40, 41, 97, 1000, 16001}) {
      std::vector<int32_t> counts(procs), firsts(procs);
      computeRowPartition(rows, procs, counts.data(), firsts.data());
      int32_t next = 0;
      for (int32_t i = 0; i < procs; ++i) {
        EXPECT_EQ(firsts[i], next) << rows << " rows on " << procs << ", process " << i;
        EXPECT_TRUE(counts[i] == rows / procs || counts[i] == rows / procs + 1);
        if (i > 0) {
          EXPECT_LE(counts[i], counts[i - 1]);
        }
        next += counts[i];
      }
      EXPECT_EQ(next, rows) << rows << " rows on " << procs;
    }
  }
}

} // namespace
