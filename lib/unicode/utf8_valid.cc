// Well-formed UTF-8 by a table-driven automaton: each byte falls into one of
// 12 classes, and 9 states track how many continuation bytes (of which
// range) must follow. State 0 accepts, state 1 is the rejecting sink.

#include <cstdint>
#include <cstring>

#include "lib/unicode/unicode.h"

namespace {

enum : uint8_t {
  kAccept = 0,
  kReject = 1,
};

// Byte classes: 0 00-7F; 1 80-8F; 2 90-9F; 3 A0-BF; 4 C0-C1 and F5-FF;
// 5 C2-DF; 6 E0; 7 E1-EC and EE-EF; 8 ED; 9 F0; 10 F1-F3; 11 F4.
constexpr uint8_t ClassOf(unsigned b) {
  if (b < 0x80) return 0;
  if (b < 0x90) return 1;
  if (b < 0xA0) return 2;
  if (b < 0xC0) return 3;
  if (b < 0xC2) return 4;
  if (b < 0xE0) return 5;
  if (b == 0xE0) return 6;
  if (b == 0xED) return 8;
  if (b < 0xF0) return 7;
  if (b == 0xF0) return 9;
  if (b < 0xF4) return 10;
  if (b == 0xF4) return 11;
  return 4;
}

struct ClassTable {
  uint8_t c[256];
  constexpr ClassTable() : c() {
    for (unsigned b = 0; b < 256; ++b) c[b] = ClassOf(b);
  }
};
constexpr ClassTable kClasses;

// States: 2 one continuation left; 3 two left; 4 after E0 (A0-BF, then one);
// 5 after ED (80-9F, then one); 6 after F0 (90-BF, then two); 7 after F1-F3
// (three left); 8 after F4 (80-8F, then two).
constexpr uint8_t kTransitions[9][12] = {
    // 0     1  2  3  4  5  6  7  8  9 10 11
    {kAccept, 1, 1, 1, 1, 2, 4, 3, 5, 6, 7, 8},  // 0
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},        // 1
    {1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1},        // 2
    {1, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1},        // 3
    {1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1},        // 4
    {1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1},        // 5
    {1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},        // 6
    {1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},        // 7
    {1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},        // 8
};

}  // namespace

bool UTF8IsValidWithLength(const char* buf, size_t length) {
  uint8_t state = kAccept;
  const auto* p = reinterpret_cast<const unsigned char*>(buf);
  for (size_t i = 0; i < length; ++i) {
    state = kTransitions[state][kClasses.c[p[i]]];
    if (state == kReject) return false;
  }
  return state == kAccept;
}

bool UTF8IsValid(const char* str) {
  return UTF8IsValidWithLength(str, strlen(str));
}
