// Stage 1 against a byte-by-byte reference scanner written from the tape rules.
#include <gtest/gtest.h>

#include <random>

#include "stage1_reference.h"
#include "test_support.h"
#include "stage1/indexer.h"

namespace {

// Scans a guarded copy of `s`, so any read past its end faults, and returns the ok flag with every
// entry pushed, including those pushed before a failure; the tape is freed before returning.
ScanResult stage1(const std::string &s) {
  GuardedBuffer guarded(s);
  tovrel_tape_t tape;
  EXPECT_TRUE(tovrel_tape_init(&tape, 4, nullptr));  // small: growth is exercised too
  ScanResult r;
  r.ok = tovrel_stage1_build_tape(guarded.data(), s.size(), &tape);
  r.tape.assign(tape.indices, tape.indices + tape.count);
  tovrel_tape_free(&tape);
  return r;
}

// Expects the scan to succeed and keeps only its entries.
std::vector<uint32_t> tape_of(const std::string &s) {
  ScanResult r = stage1(s);
  EXPECT_TRUE(r.ok) << s;
  return r.tape;
}

}  // namespace

TEST(Stage1, ExamplesFromTheRules) {
  std::string example = "[1, 22,\"a\\\"b\",true]";
  ASSERT_EQ(example.size(), 19u);
  // Traced: structural bytes 0, 2, 6, 13 and 18 are recorded, bare runs only at their first byte
  // (1, 4, 14), and the string's quotes at 7 and 12; the space at 3 and the escaped quote at 10
  // are not.
  EXPECT_EQ(tape_of(example), (std::vector<uint32_t>{0, 1, 2, 4, 6, 7, 12, 13, 14, 18}));
  EXPECT_EQ(tape_of("[1, 22,333]"), (std::vector<uint32_t>{0, 1, 2, 4, 6, 7, 10}));
  // A bare run is one entry however long; a space splits it in two, and a bare run glued to a
  // closing quote starts its own entry, here at 3.
  EXPECT_EQ(tape_of("truefalse"), (std::vector<uint32_t>{0}));
  EXPECT_EQ(tape_of("true false"), (std::vector<uint32_t>{0, 5}));
  EXPECT_EQ(tape_of("\"x\"y"), (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(tape_of("\"a\\\"b\""), (std::vector<uint32_t>{0, 5}));
}

TEST(Stage1, Failures) {
  // Empty and whitespace-only texts fail with an empty tape; an unterminated string fails but
  // keeps its opening quote at 0.
  EXPECT_EQ(stage1(""), (ScanResult{false, {}}));
  EXPECT_EQ(stage1(" \n\t\r "), (ScanResult{false, {}}));
  EXPECT_EQ(stage1("\"abc"), (ScanResult{false, {0}}));
  EXPECT_FALSE(stage1("\"ab\\").ok);  // ends with an escape pending

  // A raw tab in the partial second window fails; wholly inside a clean
  // first window it passes stage 1.
  std::string tab_late = "[" + std::string(30, ' ') + "\"abcdef\tg\"]";
  ASSERT_EQ(tab_late.size(), 42u);
  // The tab sits at offset 38, in the window starting at 32 that holds only 10 bytes.
  EXPECT_FALSE(stage1(tab_late.substr(0, 40) + "\"]").ok);
  // Here the tab is at offset 4, inside the first full 32 bytes.
  std::string tab_early = "[\"ab\tc\"," + std::string(32, ' ') + "1]";
  EXPECT_TRUE(stage1(tab_early).ok);
}

TEST(Stage1, StaticTapeFillsUpAndStops) {
  uint32_t entries[3];
  tovrel_tape_t tape;
  tovrel_tape_init_static(&tape, entries, 3);
  // "[1,2]" needs five entries, one per byte, so the three-entry static tape fills and the build
  // fails with count left at 3.
  EXPECT_FALSE(tovrel_stage1_build_tape("[1,2]", 5, &tape));
  EXPECT_EQ(tape.count, 3u);
  tovrel_tape_free(&tape);  // releases nothing
}

TEST(Stage1, TapeGrowthThroughHooksAndFailure) {
  CountingAllocator counting;
  std::string many = "[";
  for (int i = 0; i < 300; i++) many += "1,";
  many += "1]";
  tovrel_tape_t tape;
  ASSERT_TRUE(tovrel_tape_init(&tape, 0, &counting.hooks));
  // 603 bytes, each a structural byte or a one-byte bare run, give 603 entries.
  ASSERT_TRUE(tovrel_stage1_build_tape(many.data(), many.size(), &tape));
  EXPECT_EQ(tape.count, 603u);
  EXPECT_EQ(tape.capacity, 1024u);  // 64, 128, ... doubling
  tovrel_tape_free(&tape);
  EXPECT_EQ(counting.live_blocks(), 0u);

  ASSERT_TRUE(tovrel_tape_init(&tape, 64, &counting.hooks));
  counting.attempts = 0;
  // An allocation through the hooks is set to fail, so the build stops once the 64 preallocated
  // entries are full; live_blocks then checks that freeing the tape released its block.
  counting.fail_at = 1;
  EXPECT_FALSE(tovrel_stage1_build_tape(many.data(), many.size(), &tape));
  EXPECT_EQ(tape.count, 64u);
  tovrel_tape_free(&tape);
  EXPECT_EQ(counting.live_blocks(), 0u);
}

TEST(Stage1, InputsOf4GiBAreRefused) {
  tovrel_tape_t tape;
  ASSERT_TRUE(tovrel_tape_init(&tape, 4, nullptr));
  EXPECT_FALSE(tovrel_stage1_build_tape("1", size_t{1} << 32, &tape));  // nothing is read
  // A refused length leaves the tape untouched.
  EXPECT_EQ(tape.count, 0u);
  tovrel_tape_free(&tape);
}

TEST(Stage1, StringAcrossWindowsRecordsOnlyItsQuotes) {
  std::string inner = std::string(20, 'x') + "{}[]:, 12 true" + std::string(70, 'y');
  std::string text = "[\"" + inner + "\"]";
  // text is 108 bytes, so the string spans four 32-byte windows; the brackets, colon, comma,
  // digits and literal inside it are not recorded, leaving 0, 1, 106 and 107.
  EXPECT_EQ(tape_of(text), (std::vector<uint32_t>{0, 1, (uint32_t)text.size() - 2, (uint32_t)text.size() - 1}));
}

// Texts of JSON-ish pieces chosen to hit window edges: escapes, escaped
// backslashes, quotes glued to bare runs, control bytes in strings.
TEST(Stage1, DifferentialAgainstReference) {
  const char *pieces[] = {"\"",  "\\",  "\\\\", "\\\"", "{",    "}",   "[",    "]",     ":",
                          ",",   " ",   "\n",   "\t",   "\r",   "1",   "22",   "true",  "-0.5e3",
                          "ab",  "\x01", "\x1f", "\xc3\xa9", "\x7f", "\xff", "\"k\":", "  ",  "x"};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  size_t checked = 0;
  for (int round = 0; round < 20000; round++) {
    size_t target = rng() % 300;
    // Lengths around multiples of 32 are the interesting ones.
    if (round % 3 == 0) target = (rng() % 10) * 32 + (rng() % 5) + 30;  // 30..34 past a multiple
    std::string s;
    while (s.size() < target) s += pieces[pick(rng)];
    // Cutting to the exact target can split an escape, a UTF-8 pair or a quoted key, which stage 1
    // must judge the way the reference does.
    if (round % 3 == 0 && s.size() > target) s.resize(target);
    ScanResult expected = reference_scan(s);
    ScanResult actual = stage1(s);
    // On failure only the verdict is compared here; the escape-heavy test below also compares the
    // entries pushed before it.
    ASSERT_EQ(actual.ok, expected.ok) << "round " << round << " text [" << s << "]";
    if (expected.ok) {
      ASSERT_EQ(actual.tape, expected.tape) << "round " << round << " text [" << s << "]";
    }
    checked++;
  }
  EXPECT_EQ(checked, 20000u);
}

TEST(Stage1, EveryLengthAroundWindowEdges) {
  // Lengths 0 through 200 cross six window edges, each with four repeating patterns that may end
  // mid-escape or mid-string.
  for (size_t len = 0; len <= 200; len++) {
    for (int variant = 0; variant < 4; variant++) {
      std::string s;
      for (size_t i = 0; i < len; i++) {
        // Patterns: a string ending in an escaped backslash, bare numbers, a string holding only
        // an escaped quote, and bracket runs.
        static const char *fills[] = {"\"a\\\\\",", "1 ", "\"\\\"\" ", "[{}],"};
        s += fills[variant][i % std::strlen(fills[variant])];
      }
      ScanResult expected = reference_scan(s);
      ScanResult actual = stage1(s);
      ASSERT_EQ(actual.ok, expected.ok) << len << " " << variant;
      if (expected.ok) {
        ASSERT_EQ(actual.tape, expected.tape) << len << " " << variant;
      }
    }
  }
}

// Well-formed strings full of escapes, so that windows with backslashes are
// classified by the vector code rather than handed to the byte-wise walk;
// now and then a raw control byte or a stray backslash outside a string.
TEST(Stage1, DifferentialOnEscapeHeavyStrings) {
  const char *inside[] = {"\\\\", "\\\"", "\\n", "\\u00e9", "\\\\\\\"", "ab", "x", "{}[]:,", " ", "\\/",
                          "\\\\\\\\", "\xc3\xa9"};
  std::mt19937 rng(4242);
  for (int round = 0; round < 20000; round++) {
    std::string s = "[";
    size_t strings = 1 + rng() % 12;
    for (size_t k = 0; k < strings; k++) {
      if (k) s += rng() % 3 ? "," : ", ";
      s += '"';
      size_t pieces = rng() % 12;
      for (size_t j = 0; j < pieces; j++) s += inside[rng() % std::size(inside)];
      // Roughly one string in 40 gets a raw tab inside and one in 60 a backslash after its closing
      // quote.
      if (rng() % 40 == 0) s += '\t';
      s += '"';
      if (rng() % 60 == 0) s += "\\";
    }
    s += "]";
    // Trailing spaces on odd rounds move the text's end across window edges.
    if (round % 2) s += std::string(rng() % 40, ' ');
    ScanResult expected = reference_scan(s);
    ScanResult actual = stage1(s);
    ASSERT_EQ(actual.ok, expected.ok) << "round " << round << " text [" << s << "]";
    if (expected.ok) {
      ASSERT_EQ(actual.tape, expected.tape) << "round " << round << " text [" << s << "]";
    } else {
      // Failed texts must also agree on the entries pushed before the failure, which stage1 keeps.
      ASSERT_EQ(actual.tape, expected.tape) << "entries pushed before a failure, round " << round;
    }
  }
}
