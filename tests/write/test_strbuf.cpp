// The output buffer's growth and failure state, and string escaping checked
// against a byte-by-byte reference escaper.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "test_support.h"
#include "write/strbuf.h"

namespace {

// The plain reading of the escaping rules, one byte at a time.
std::string reference_literal(const std::string &s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A buffer on the given hooks that releases its block when done.
struct Buffer {
  tovrel_strbuf_t sb{};
  tovrel_allocator_t *alloc;
  explicit Buffer(tovrel_allocator_t *hooks = nullptr) : alloc(hooks) { sb.alloc = hooks; }
  ~Buffer() { tovrel_free_bytes(alloc, sb.buf); }
  std::string text() const { return std::string(sb.buf ? sb.buf : "", sb.len); }
};

// The literal of `s` when written after `prefix` bytes of filler, so that a
// growth can fall anywhere inside the string. `s` lies in a block of exactly
// its size, so any read past it is caught under AddressSanitizer.
std::string literal_after(const std::string &s, size_t prefix) {
  Buffer b;
  std::string filler(prefix, '.');
  tovrel_strbuf_append(&b.sb, filler.data(), filler.size());
  ExactBuffer exact(s);
  tovrel_stringify_string(&b.sb, exact.data(), exact.size());
  EXPECT_FALSE(b.sb.oom);
  EXPECT_LT(b.sb.len, b.sb.cap);
  return b.text().substr(prefix);
}

}  // namespace

TEST(Strbuf, FirstGrowthGives2048AndRunsBeyondDoublingGetSlack) {
  CountingAllocator counting;
  Buffer b(&counting.hooks);
  tovrel_strbuf_append_c(&b.sb, 'x');
  EXPECT_EQ(b.sb.cap, 2048u);
  Buffer runs(&counting.hooks);
  tovrel_strbuf_append(&runs.sb, "abc", 3);
  EXPECT_EQ(runs.sb.cap, 2048u);
  std::string big(5000, 'y');
  tovrel_strbuf_append(&runs.sb, big.data(), big.size());
  EXPECT_EQ(runs.sb.cap, 5003u + 1024u);  // twice 2048 is not enough
  tovrel_strbuf_append(&runs.sb, "z", 1);
  EXPECT_EQ(runs.sb.cap, 5003u + 1024u);
  EXPECT_EQ(runs.text(), "abc" + big + "z");
}

TEST(Strbuf, AppendKeepsOneSpareByte) {
  Buffer b;
  std::string run(2047, 'a');
  tovrel_strbuf_append(&b.sb, run.data(), run.size());
  EXPECT_EQ(b.sb.cap, 2048u);
  tovrel_strbuf_append_c(&b.sb, 'b');  // len + 1 == cap: grows first
  EXPECT_EQ(b.sb.cap, 4096u);
  EXPECT_EQ(b.sb.len, 2048u);
}

TEST(Strbuf, RefusedGrowthIsStickyAndKeepsTheText) {
  CountingAllocator counting;
  Buffer b(&counting.hooks);
  tovrel_strbuf_append(&b.sb, "hello", 5);
  std::string big(4000, 'x');
  counting.attempts = 0;
  counting.fail_at = 1;
  tovrel_strbuf_append(&b.sb, big.data(), big.size());
  EXPECT_TRUE(b.sb.oom);
  counting.fail_at = 0;
  tovrel_strbuf_append(&b.sb, "more", 4);
  tovrel_strbuf_append_c(&b.sb, '!');
  tovrel_stringify_string(&b.sb, "s", 1);
  EXPECT_EQ(b.text(), "hello");
  EXPECT_EQ(b.sb.cap, 2048u);
  EXPECT_EQ(counting.live_blocks(), 1u);  // the old block is still the buffer's
}

TEST(Strbuf, LengthThatWouldWrapFails) {
  Buffer b;
  tovrel_strbuf_append(&b.sb, "ab", 2);
  volatile size_t huge = SIZE_MAX - 1;  // not a constant, or the compiler flags the copy it can never reach
  tovrel_strbuf_append(&b.sb, "", huge);
  EXPECT_TRUE(b.sb.oom);
  EXPECT_EQ(b.text(), "ab");
}

TEST(Escaping, SpecialByteAtEveryPositionOfShortAndWordStrings) {
  const unsigned char special[] = {0x00, 0x01, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1F, '"', '\\'};
  const unsigned char plain[] = {0x20, 0x21, 0x23, '/', 0x5B, 0x5D, 0x7F, 0x80, 0xC3, 0xFF};
  for (size_t len = 0; len <= 40; len++) {
    std::string base(len, 'a');
    ASSERT_EQ(literal_after(base, 0), reference_literal(base));
    for (size_t pos = 0; pos < len; pos++) {
      for (unsigned char c : special) {
        std::string s = base;
        s[pos] = static_cast<char>(c);
        ASSERT_EQ(literal_after(s, 0), reference_literal(s)) << "len " << len << " pos " << pos << " byte " << +c;
      }
      for (unsigned char c : plain) {
        std::string s = base;
        s[pos] = static_cast<char>(c);
        ASSERT_EQ(literal_after(s, 0), '"' + s + '"') << "len " << len << " pos " << pos << " byte " << +c;
      }
    }
  }
}

TEST(Escaping, WorkedCases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {std::string("abcdefg\""), "\"abcdefg\\\"\""},
      {std::string("abcdefgh\n"), "\"abcdefgh\\n\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"\"\"\"", "\"\\\"\\\"\\\"\""},
      {"\x1f\x0b", "\"\\u001f\\u000b\""},
      {"\x7f/\xff\x80", "\"\x7f/\xff\x80\""},
  };
  for (const Case &c : cases) EXPECT_EQ(literal_after(c.in, 0), c.out);
}

TEST(Escaping, EmptyStringDoesNotReadThePointer) {
  Buffer b;
  tovrel_stringify_string(&b.sb, nullptr, 0);
  EXPECT_EQ(b.text(), "\"\"");
}

TEST(Escaping, NoReadPastTheEndOfAPage) {
  for (size_t len = 1; len <= 80; len++) {
    for (bool clean : {true, false}) {
      std::string s(len, 'q');
      if (!clean) s[len - 1] = '\t';
      GuardedBuffer guarded(s);
      Buffer b;
      tovrel_stringify_string(&b.sb, guarded.data(), len);
      EXPECT_EQ(b.text(), reference_literal(s));
    }
  }
}

// Short strings are tested as one 32-byte block, which may run past their
// end: bytes there that would need escaping belong to the next string, not
// to this one.
TEST(Escaping, BytesPastTheEndDoNotCount) {
  for (size_t len = 1; len <= 33; len++) {
    for (size_t dirty = 0; dirty <= len; dirty++) {
      std::string s(len, 'q');
      if (dirty < len) s[dirty] = '"';
      std::string memory = s + std::string(64, '\\') + std::string(32, '\x01');
      Buffer b;
      tovrel_stringify_string(&b.sb, memory.data(), len);
      EXPECT_EQ(b.text(), reference_literal(s)) << len << " " << dirty;
    }
  }
}

TEST(Escaping, RandomStringsAcrossGrowthPoints) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 3000; round++) {
    size_t len = rng() % 3000;
    int special_rate = static_cast<int>(rng() % 4);  // none, rare, frequent, dense
    std::string s(len, '\0');
    for (char &c : s) {
      uint64_t r = rng();
      bool special = special_rate == 0 ? false : (r % (special_rate == 1 ? 200 : special_rate == 2 ? 8 : 2)) == 0;
      c = static_cast<char>(special ? "\"\\\n\x01\x1f\t"[(r >> 8) % 6] : 0x20 + (r >> 8) % 224);
    }
    size_t prefix = 2048 - 1 - rng() % 64;  // the growth falls inside the literal
    ASSERT_EQ(literal_after(s, prefix), reference_literal(s)) << round;
  }
}
