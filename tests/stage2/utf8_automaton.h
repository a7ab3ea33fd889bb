// The byte-at-a-time UTF-8 automaton: byte classes, then one transition per
// byte. The reference the block validator is checked against.
#ifndef TOVREL_TESTS_UTF8_AUTOMATON_H
#define TOVREL_TESTS_UTF8_AUTOMATON_H

#include <array>
#include <cstdint>

// States: 0 accepts, 1 rejects for good; the others wait for continuation
// bytes: 2 one more (any 80..BF), 3 two more, 4 after E0 (A0..BF first),
// 5 after ED (80..9F first), 6 after F0 (90..BF first), 7 three more,
// 8 after F4 (80..8F first).
enum : uint32_t { TOVREL_UTF8_ACCEPT = 0, TOVREL_UTF8_REJECT = 1 };

// Byte classes: 0 ASCII; 1 80..8F; 9 90..9F; 7 A0..BF; 8 never valid
// (C0, C1, F5..FF); 2 C2..DF; 10 E0; 3 E1..EC and EE..EF; 4 ED; 11 F0;
// 6 F1..F3; 5 F4.
constexpr uint8_t tovrel_utf8_class(unsigned b) {
  if (b < 0x80) return 0;
  if (b < 0x90) return 1;
  if (b < 0xA0) return 9;
  if (b < 0xC0) return 7;
  if (b < 0xC2) return 8;
  if (b < 0xE0) return 2;
  if (b == 0xE0) return 10;
  if (b == 0xED) return 4;
  if (b < 0xF0) return 3;
  if (b == 0xF0) return 11;
  if (b < 0xF4) return 6;
  if (b == 0xF4) return 5;
  return 8;
}

// Next state from `state` on a byte of class `cls`.
constexpr uint8_t tovrel_utf8_step(unsigned state, unsigned cls) {
  const bool continuation = cls == 1 || cls == 7 || cls == 9;  // 80..BF
  switch (state) {
    case 0:
      switch (cls) {
        case 0: return 0;
        case 2: return 2;
        case 3: return 3;
        case 4: return 5;
        case 5: return 8;
        case 6: return 7;
        case 10: return 4;
        case 11: return 6;
        default: return 1;
      }
    case 2: return continuation ? 0 : 1;
    case 3: return continuation ? 2 : 1;
    case 4: return cls == 7 ? 2 : 1;
    case 5: return cls == 1 || cls == 9 ? 2 : 1;
    case 6: return cls == 7 || cls == 9 ? 3 : 1;
    case 7: return continuation ? 3 : 1;
    case 8: return cls == 1 ? 3 : 1;
    default: return 1;
  }
}

// 256 class entries, then 9 rows of 16 transitions (one row per state).
constexpr std::array<uint8_t, 400> tovrel_make_utf8d() {
  std::array<uint8_t, 400> t{};
  for (unsigned b = 0; b < 256; b++) t[b] = tovrel_utf8_class(b);
  for (unsigned s = 0; s < 9; s++) {
    for (unsigned c = 0; c < 16; c++) t[256 + s * 16 + c] = tovrel_utf8_step(s, c);
  }
  return t;
}

inline constexpr std::array<uint8_t, 400> tovrel_utf8d = tovrel_make_utf8d();

// One step of the automaton; `codep` accumulates the code point's bits.
static inline uint32_t tovrel_utf8_decode(uint32_t *state, uint32_t *codep, uint32_t byte) {
  uint32_t type = tovrel_utf8d[byte];
  *codep = (*state != TOVREL_UTF8_ACCEPT) ? (byte & 0x3Fu) | (*codep << 6) : (0xFFu >> type) & byte;
  *state = tovrel_utf8d[256 + *state * 16 + type];
  return *state;
}

#endif
