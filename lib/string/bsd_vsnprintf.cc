// The formatting engine. Its shape follows the BSD printf family: a pre-scan
// of the whole format records the type of every argument number, the
// arguments are then read from the va_list once in number order, and the
// main loop formats each conversion from that table. Output is gathered as
// pieces (pointer, length) and copied into the buffer eight at a time.

#include "lib/string/bsd_vsnprintf.h"

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "lib/misc/panic.h"
#include "lib/string/float_digits.h"
#include "lib/string/str.h"

namespace {

// Flags of one conversion.
enum : uint32_t {
  // The bits are independent, and both passes combine them in one word. The size bits decide how
  // an argument is read and narrowed, the others how the result is laid out.
  ALT = 0x001,
  LADJUST = 0x004,
  LONGDBL = 0x008,
  LONGINT = 0x010,
  LLONGINT = 0x020,
  SHORTINT = 0x040,
  ZEROPAD = 0x080,
  FPT = 0x100,
  GROUPING = 0x200,
  CHARINT = 0x400,
  INTMAXT = 0x800,
  PTRDIFFT = 0x1000,
  SIZET = 0x2000,
};
// The sizes whose arguments are read as 64 bits. LONGINT is absent, so a value printed with "%ld"
// is narrowed to 32 bits like a plain "%d".
constexpr uint32_t INTMAX_SIZE = INTMAXT | SIZET | PTRDIFFT | LLONGINT;

// Argument types recorded by the pre-scan.
enum ArgType : uint8_t {
  // Must stay 0-like in meaning for the whole table: the constructor and Grow fill new slots with
  // it, and ScanArguments takes it as "this conversion needs no argument".
  T_UNUSED = 0,
  TP_SHORT,
  T_INT,
  T_U_INT,
  TP_INT,
  T_LONG,
  T_U_LONG,
  TP_LONG,
  T_LLONG,
  T_U_LLONG,
  TP_LLONG,
  T_PTRDIFFT,
  TP_PTRDIFFT,
  T_SIZET,
  TP_SIZET,
  T_INTMAXT,
  T_UINTMAXT,
  TP_INTMAXT,
  TP_VOID,
  TP_CHAR,
  TP_SCHAR,
  T_DOUBLE,
  T_LONG_DOUBLE,
  T_WINT,
  TP_WCHAR,
};

// One argument, read from the va_list by its recorded type.
union ArgSlot {
  // The member read later must fit the type the slot was filled with: i for signed integers, u for
  // unsigned ones and wide characters, p for pointers, d for both floating types.
  int64_t i;
  uint64_t u;
  const void* p;
  double d;
};
static_assert(sizeof(ArgSlot) == 8);

constexpr int kMaxArgNumber = 65535;  // a higher "%n$" is a format error
// The table index is the argument number itself and slot 0 stays unused, so eight entries cover
// arguments 1 to 7 without an allocation.
constexpr int kInlineTypes = 8;
constexpr int kInlineArgs = 8;  // argument numbers up to 7
// The longest thousands separator taken whole (a UTF-8 one has at most 4
// bytes); a longer one turns grouping off.
constexpr size_t kMaxSeparator = 8;
// Integer digits with separators: 20 digits and up to 19 separators.
constexpr int kDigitArea = 20 + 19 * static_cast<int>(kMaxSeparator);
constexpr int kMaxPieces = 8;
constexpr size_t kFloatScratch = 400;  // digits of common floats need no allocation
// Output::Pad emits these two strings in chunks of up to 16 bytes, so neither may be shorter than
// that.
constexpr char kBlanks[16 + 1] = "                ";
constexpr char kZeroes[16 + 1] = "0000000000000000";
constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";
// A group size of 127 tells Grouper that no separator follows, so callers need no separate test
// for a locale without grouping.
constexpr char kNoGrouping[] = "\x7f";
// The two digits of a number v below 100 start at index 2 * v: for 45 they are at 90 and 91.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Parses a decimal number at *fmt (which points at its first digit); returns
// false when it does not fit an int.
bool ParseNumber(const char** fmt, int* value) {
  // With 64 bits the sum cannot overflow: n is multiplied only while it is at most INT_MAX. Later
  // digits of a too long number are still skipped, so *fmt ends after the whole number. With no
  // digit at all the result is 0 and true, which makes "%.d" mean precision 0.
  int64_t n = 0;
  const char* p = *fmt;
  bool ok = true;
  while (IsDigit(*p)) {
    if (n <= INT_MAX) n = n * 10 + (*p - '0');
    if (n > INT_MAX) ok = false;
    ++p;
  }
  *fmt = p;
  *value = ok ? static_cast<int>(n) : INT_MAX;
  return ok;
}

// The type table of the pre-scan: one type per argument number.
class TypeTable {
 public:
  TypeTable() { memset(inline_, T_UNUSED, sizeof inline_); }
  ~TypeTable() {
    if (types_ != inline_) free(types_);
  }
  TypeTable(const TypeTable&) = delete;
  TypeTable& operator=(const TypeTable&) = delete;

  // Recording the same number twice keeps the later type, which is the one ReadArguments uses for
  // its single read of that argument.
  void Set(int n, ArgType type) {
    if (n >= size_) Grow(n);
    types_[n] = type;
    if (n > max_) max_ = n;
  }
  ArgType Get(int n) const { return types_[n]; }
  int max() const { return max_; }

 private:
  // Doubles the table, or jumps straight to n + 1 entries when that is larger: from 8 entries,
  // number 8 gives 16 and number 100 gives 101. An ArgType is one byte, so entry counts serve as
  // byte counts here.
  void Grow(int n) {
    int newSize = 2 * size_ > n + 1 ? 2 * size_ : n + 1;
    ArgType* grown = static_cast<ArgType*>(Util_SafeMalloc(static_cast<size_t>(newSize)));
    memcpy(grown, types_, static_cast<size_t>(size_));
    // Numbers the format never names must read as T_UNUSED, since ReadArguments walks through all
    // of them up to the maximum.
    memset(grown + size_, T_UNUSED, static_cast<size_t>(newSize - size_));
    // The inline array is part of the object and must not be freed; the destructor makes the same
    // test.
    if (types_ != inline_) free(types_);
    types_ = grown;
    size_ = newSize;
  }

  ArgType inline_[kInlineTypes];
  ArgType* types_ = inline_;
  int size_ = kInlineTypes;
  int max_ = 0;
};

// The type an integer conversion takes under the size flags.
ArgType IntType(uint32_t flags, bool isSigned) {
  if (flags & INTMAXT) return isSigned ? T_INTMAXT : T_UINTMAXT;
  if (flags & SIZET) return T_SIZET;
  if (flags & PTRDIFFT) return T_PTRDIFFT;
  if (flags & LLONGINT) return isSigned ? T_LLONG : T_U_LLONG;
  if (flags & LONGINT) return isSigned ? T_LONG : T_U_LONG;
  return isSigned ? T_INT : T_U_INT;
}

// The distinct types all make ReadOne fetch one pointer. The width written through it is chosen in
// Format from the same flags.
ArgType CountPointerType(uint32_t flags) {
  if (flags & INTMAXT) return TP_INTMAXT;
  if (flags & SIZET) return TP_SIZET;
  if (flags & PTRDIFFT) return TP_PTRDIFFT;
  if (flags & LLONGINT) return TP_LLONG;
  if (flags & LONGINT) return TP_LONG;
  if (flags & SHORTINT) return TP_SHORT;
  if (flags & CHARINT) return TP_SCHAR;
  return TP_INT;
}

// Parses the size modifiers shared by the pre-scan and the main loop. Returns
// true (and advances *fmt past the modifier) when ch was one.
inline __attribute__((always_inline)) bool ParseModifier(char ch, const char** fmt,
                                                         uint32_t* flags) {
  // Both passes must consume exactly the same characters and set the same flags, or the type
  // recorded for an argument would differ from the one the main loop formats.
  switch (ch) {
    case 'h':
      // A second 'h' turns short into char, so "%hhd" leaves only CHARINT set. The 'l' case works
      // the same way for "%lld".
      if (*flags & SHORTINT) {
        *flags &= ~SHORTINT;
        *flags |= CHARINT;
      } else {
        *flags |= SHORTINT;
      }
      return true;
    case 'j':
      *flags |= INTMAXT;
      return true;
    case 'I':
      // "I64" means 64 bits, "I32" leaves the default 32 bits, and a bare 'I' means the size of
      // size_t. The second character is looked at only when the first one matched, so the
      // terminator is never passed.
      if ((*fmt)[0] == '6' && (*fmt)[1] == '4') {
        *fmt += 2;
        *flags |= LLONGINT;
      } else if ((*fmt)[0] == '3' && (*fmt)[1] == '2') {
        *fmt += 2;
      } else {
        *flags |= SIZET;
      }
      return true;
    case 'l':
      if (*flags & LONGINT) {
        *flags &= ~LONGINT;
        *flags |= LLONGINT;
      } else {
        *flags |= LONGINT;
      }
      return true;
    // Sets both bits because the letter serves two kinds of conversion: "%Lf" takes the long
    // double path and "%Ld" a 64-bit integer.
    case 'L':
      *flags |= LONGDBL | LLONGINT;
      return true;
    case 'q':
      *flags |= LLONGINT;
      return true;
    case 't':
      *flags |= PTRDIFFT;
      return true;
    case 'z':
    case 'Z':
      *flags |= SIZET;
      return true;
    default:
      return false;
  }
}

// Records a '*' width or precision at *fmt (just past the '*'): an int for
// the argument named by "n$", else for the next sequential one.
bool ScanAster(const char** fmt, int* nextarg, TypeTable* types) {
  // Works on a copy of the position, because digits not followed by '$' belong to the caller's
  // loop and must stay unread.
  const char* cp = *fmt;
  int n = 0;
  bool ok = ParseNumber(&cp, &n);
  if (*cp == '$') {
    // With no digits, as in "*$", ParseNumber gives 0, so the lower bound rejects that form as
    // well.
    if (!ok || n < 1 || n > kMaxArgNumber) return false;
    types->Set(n, T_INT);
    *fmt = cp + 1;
  } else {
    if (*nextarg > kMaxArgNumber) return false;
    // A width or precision takes its number before the value it applies to: in "%*d" the width is
    // argument 1 and the value argument 2.
    types->Set((*nextarg)++, T_INT);
  }
  return true;
}

// The pre-scan: the type of every argument number the format uses. False for
// a format error (an argument number out of range).
bool ScanArguments(const char* fmt, TypeTable* types) {
  // Counts exactly as nextarg does in Format. The two must advance at the same points, or the main
  // loop would fetch slots recorded for other conversions.
  int nextarg = 1;
  for (;;) {
    while (*fmt != '\0' && *fmt != '%') ++fmt;
    if (*fmt == '\0') return true;
    ++fmt;
    uint32_t flags = 0;
    for (;;) {
      char ch = *fmt++;
    reswitch:
      // Also reached through reswitch: the character that ended a number may itself be a size
      // modifier, as the 'l' in "%5ld".
      if (ParseModifier(ch, &fmt, &flags)) continue;
      ArgType type = T_UNUSED;
      switch (ch) {
        case ' ':
        case '#':
        case '-':
        case '+':
        case '\'':
        case '0':
          continue;
        case '*':
          if (!ScanAster(&fmt, &nextarg, types)) return false;
          continue;
        case '.':
          // The digits of a precision are skipped here without a range check; Format parses them
          // again and reports one that does not fit an int.
          if ((ch = *fmt++) == '*') {
            if (!ScanAster(&fmt, &nextarg, types)) return false;
            continue;
          }
          while (IsDigit(ch)) ch = *fmt++;
          goto reswitch;
        // '0' is taken as a flag above, so a number that starts here is at least 1 and needs only
        // the upper bound.
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
          --fmt;
          int n = 0;
          bool ok = ParseNumber(&fmt, &n);
          ch = *fmt++;
          if (ch == '$') {
            if (!ok || n > kMaxArgNumber) return false;
            // Later arguments of the same conversion count on from n: in "%2$*d" the width is
            // argument 2 and the value argument 3.
            nextarg = n;
            continue;
          }
          // A plain width. Its overflow is left for Format to report, so ok is not tested on this
          // path.
          goto reswitch;
        }
        case 'C':
          flags |= LONGINT;
          [[fallthrough]];
        case 'c':
          type = (flags & LONGINT) ? T_WINT : T_INT;
          break;
        case 'D':
          flags |= LONGINT;
          [[fallthrough]];
        case 'd':
        case 'i':
          type = IntType(flags, true);
          break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          // 'L' sets both bits, but "%llf" sets only LLONGINT, and it selects the long double type
          // too.
          type = (flags & (LONGDBL | LLONGINT)) ? T_LONG_DOUBLE : T_DOUBLE;
          break;
        case 'n':
          type = CountPointerType(flags);
          break;
        case 'O':
        case 'U':
          flags |= LONGINT;
          [[fallthrough]];
        case 'o':
        case 'u':
        case 'x':
        case 'X':
          type = IntType(flags, false);
          break;
        case 'p':
          type = TP_VOID;
          break;
        case 'S':
          flags |= LONGINT;
          [[fallthrough]];
        case 's':
          type = (flags & LONGINT) ? TP_WCHAR : TP_CHAR;
          break;
        case '\0':
          // The format ended inside a conversion. fmt already stands past the terminator, so
          // scanning must stop here.
          return true;
        default:
          break;  // printed as itself, takes no argument
      }
      if (type != T_UNUSED) {
        if (nextarg > kMaxArgNumber) return false;
        types->Set(nextarg++, type);
      }
      break;
    }
  }
}

// Reads one argument of the given type from the va_list.
ArgSlot ReadOne(va_list* ap, ArgType type) {
  ArgSlot s;
  switch (type) {
    // A number that the format skips is still read, as an int, to reach the ones behind it: "%3$d"
    // alone reads three ints. The long types are read as int as well, which gives "%ld" a 32-bit
    // argument.
    case T_UNUSED:
    case T_INT:
    case T_LONG:
      s.i = va_arg(*ap, int);
      break;
    case T_U_INT:
    case T_U_LONG:
      s.u = va_arg(*ap, unsigned int);
      break;
    case T_WINT:
      // A wide character is one 16-bit unit; the higher bits of the promoted int are dropped.
      s.u = static_cast<uint16_t>(va_arg(*ap, int));
      break;
    case T_LLONG:
    case T_PTRDIFFT:
    case T_INTMAXT:
      s.i = va_arg(*ap, long long);
      break;
    case T_U_LLONG:
    case T_SIZET:
    case T_UINTMAXT:
      s.u = va_arg(*ap, unsigned long long);
      break;
    case T_DOUBLE:
    // A long double argument is fetched as a double, so callers must pass one of that size for
    // "%Lf".
    case T_LONG_DOUBLE:
      s.d = va_arg(*ap, double);
      break;
    default:  // every pointer
      s.p = va_arg(*ap, const void*);
      break;
  }
  return s;
}

// Reads the arguments from the va_list once, in number order.
void ReadArguments(const TypeTable& types, ArgSlot* slots, va_list* ap) {
  // The order is fixed by the va_list, not by the format: "%2$s %1$d" still reads the int first
  // and the string second.
  for (int n = 1; n <= types.max(); ++n) slots[n] = ReadOne(ap, types.Get(n));
}

// Where the main loop takes its arguments: the table the pre-scan filled
// (formats with positional arguments), or straight from the va_list in order,
// which gives the same values when no conversion names its argument.
class ArgSource {
 public:
  explicit ArgSource(const ArgSlot* table) : table_(table) {}
  explicit ArgSource(va_list* ap) : ap_(ap) {}
  // With a table only n matters, with a va_list only the type does. In the second case each call
  // moves the list on, so an argument can be fetched just once.
  ArgSlot Get(int n, ArgType type) { return table_ != nullptr ? table_[n] : ReadOne(ap_, type); }

 private:
  const ArgSlot* table_ = nullptr;
  va_list* ap_ = nullptr;
};

// The output: a caller's buffer (bounded) or one the engine grows.
class Output {
 public:
  Output(char* buf, size_t capacity, bool allocating)
      : buf_(buf), capacity_(capacity), allocating_(allocating) {}

  // Adds a piece; it must stay valid until the next Flush.
  void Emit(const char* p, size_t n) {
    // After an error everything is ignored, so callers can emit several parts in a row and test
    // error() once at the end.
    if (n == 0 || error_) return;
    // The total is returned as an int and therefore may not pass INT_MAX. The test subtracts
    // instead of adding so that it cannot wrap.
    if (n > static_cast<size_t>(INT_MAX) - total_) {
      error_ = true;
      return;
    }
    // Counts the full piece before any truncation, which gives the length the complete text would
    // have. With a capacity of 4, emitting "hello" stores "hel" but adds 5.
    total_ += n;
    if (!allocating_) {
      // The caller's buffer never moves: copy at once, as much as fits.
      if (stored_ + 1 >= capacity_) return;  // full: only count
      // One byte is kept back for the terminator. The test above has already returned for
      // capacities 0 and 1, so the subtraction cannot go below zero.
      size_t room = capacity_ - stored_ - 1;
      if (n > room) n = room;
      if (n == 1) {
        buf_[stored_] = *p;
      } else {
        memcpy(buf_ + stored_, p, n);
      }
      stored_ += n;
      return;
    }
    // The growing buffer gathers pieces and grows once for several.
    pieces_[count_].p = p;
    pieces_[count_].n = n;
    pendingBytes_ += n;
    // pieces_ has room for kMaxPieces entries, so it must be emptied as soon as the last one is
    // used.
    if (++count_ == kMaxPieces) Flush();
  }

  void Pad(int64_t howMany, const char* with) {
    // Callers pass differences such as width minus length without testing them; zero or less means
    // that no padding is needed.
    if (howMany <= 0) return;
    while (howMany > 16) {
      // Keeps a huge width cheap with a small buffer: once it is full, the remainder is added to
      // the total without looping over it in steps of 16.
      if (!allocating_ && stored_ + pendingBytes_ + 1 >= capacity_) {
        CountOnly(static_cast<size_t>(howMany));  // full: count the rest at once
        return;
      }
      Emit(with, 16);
      howMany -= 16;
    }
    Emit(with, static_cast<size_t>(howMany));
  }

  void Flush() {
    if (error_) {
      count_ = 0;
      pendingBytes_ = 0;
      return;
    }
    if (allocating_) {
      // Always includes the terminator, so Terminate can store it after its flush without growing
      // again.
      size_t need = stored_ + pendingBytes_ + 1;
      if (need > capacity_) {
        // Grows to the next multiple of the present capacity that holds everything: with 64 bytes
        // and a need of 130 this is (130 + 63) / 64 = 3, so 192 bytes. The capacity must not be 0
        // here; bsd_vsnprintf starts with at least 1.
        size_t multiple = (need + capacity_ - 1) / capacity_;
        size_t grown = capacity_ * multiple;
        char* p = static_cast<char*>(realloc(buf_, grown));
        if (p == nullptr) {
          // A failed realloc leaves the old block valid and still in buf_, where bsd_vsnprintf
          // finds it through buffer() and frees it.
          error_ = true;
          count_ = 0;
          pendingBytes_ = 0;
          return;
        }
        buf_ = p;
        capacity_ = grown;
      }
    }
    for (int i = 0; i < count_; ++i) {
      size_t n = pieces_[i].n;
      if (!allocating_) {
        size_t room = capacity_ == 0 ? 0 : capacity_ - stored_ - 1;
        if (n > room) n = room;
      }
      if (n > 0) {
        memcpy(buf_ + stored_, pieces_[i].p, n);
        stored_ += n;
      }
    }
    count_ = 0;
    pendingBytes_ = 0;
  }

  void Terminate() {
    Flush();
    // A caller's buffer of size 0 gets nothing, not even the terminator.
    if (!error_ && capacity_ != 0) buf_[stored_] = '\0';
  }

  void SetError() { error_ = true; }
  bool error() const { return error_; }
  size_t total() const { return total_; }
  char* buffer() const { return buf_; }

 private:
  // Applies the same INT_MAX limit as Emit, so a text that is only counted fails at the same
  // length as one that is stored.
  void CountOnly(size_t n) {
    if (error_) return;
    if (n > static_cast<size_t>(INT_MAX) - total_) {
      error_ = true;
      return;
    }
    total_ += n;
  }

  struct Piece {
    const char* p;
    size_t n;
  };
  char* buf_;
  size_t capacity_;
  size_t stored_ = 0;
  size_t total_ = 0;
  bool allocating_;
  bool error_ = false;
  Piece pieces_[kMaxPieces];
  int count_ = 0;
  size_t pendingBytes_ = 0;
};

// The locale values read at each call.
struct LocaleValues {
  char decimalPoint;
  // The whole separator: in many UTF-8 locales it is one character of
  // several bytes (fr_FR.UTF-8: U+202F), and its first byte alone is not
  // UTF-8.
  const char* thousandsSep;
  size_t sepLength;
  const char* grouping;
};

// The strings belong to the C library and may change with a later setlocale or localeconv call, so
// the values are used for one call only and not kept.
LocaleValues ReadLocale() {
  const lconv* lc = localeconv();
  LocaleValues v;
  v.decimalPoint =
      (lc->decimal_point != nullptr && lc->decimal_point[0] != '\0') ? lc->decimal_point[0] : '.';
  v.thousandsSep = lc->thousands_sep != nullptr ? lc->thousands_sep : "";
  // Looks one byte past the limit: a result of kMaxSeparator + 1 means the separator is too long,
  // and the test below then turns grouping off.
  v.sepLength = strnlen(v.thousandsSep, kMaxSeparator + 1);
  // No separator means no grouping (a NUL byte must not land in the text).
  v.grouping = (lc->grouping != nullptr && lc->grouping[0] != '\0' && v.sepLength != 0 &&
                v.sepLength <= kMaxSeparator)
                   ? lc->grouping
                   : kNoGrouping;
  return v;
}

// Walks the grouping text: the size of the current group, advancing at each
// separator.
class Grouper {
 public:
  explicit Grouper(const char* grouping) : grp_(grouping) {}
  // True when a separator goes before the next digit, given how many digits
  // of the current group have been produced and that more digits follow.
  bool SeparatorDue(int digitsInGroup) {
    // Each byte of the grouping text is a group size, starting at the right. "\3" gives 1,234,567;
    // "\3\2" moves on to size 2 after the first separator and gives 12,34,567; "\3\x7f" stops
    // after one and gives 1234,567.
    if (done_) return false;
    unsigned char size = static_cast<unsigned char>(*grp_);
    if (size == 127 || size == 0 || digitsInGroup != size) return false;
    if (grp_[1] == '\0') {
      // the last size repeats
    } else if (static_cast<unsigned char>(grp_[1]) == 127) {
      done_ = true;
    } else {
      ++grp_;
    }
    return true;
  }

 private:
  const char* grp_;
  bool done_ = false;
};

// Integer digits right to left ending at `end`; returns the first digit.
char* IntegerDigits(uint64_t value, char* end, int base, bool octZero, const char* xdigs,
                    bool group, const LocaleValues& loc) {
  // Nothing checks the space before `end`; kDigitArea is sized for the longest result, 20 decimal
  // digits with their separators. Octal needs at most 22 digits and a leading zero.
  char* cp = end;
  Grouper grouper(loc.grouping);
  int inGroup = 0;
  switch (base) {
    case 10:
      if (value < 10 && !group) {
        *--cp = static_cast<char>('0' + value);
        break;
      }
      if (value <= UINT32_MAX && !group) {
        // The common case: 32 bits, two digits at a time.
        uint32_t v = static_cast<uint32_t>(value);
        // For 12345 the loop writes "45", then "23", and leaves 1, which is written below as a
        // single digit.
        while (v >= 100) {
          uint32_t pair = (v % 100) * 2;
          v /= 100;
          *--cp = kDigitPairs[pair + 1];
          *--cp = kDigitPairs[pair];
        }
        if (v >= 10) {
          *--cp = kDigitPairs[v * 2 + 1];
          *--cp = kDigitPairs[v * 2];
        } else {
          *--cp = static_cast<char>('0' + v);
        }
      } else if (value <= UINT32_MAX) {
        uint32_t v = static_cast<uint32_t>(value);
        do {
          // Asks before each digit except the first, so a separator is placed only when another
          // digit follows and never leads the number.
          if (group && inGroup > 0 && grouper.SeparatorDue(inGroup)) {
            cp -= loc.sepLength;
            memcpy(cp, loc.thousandsSep, loc.sepLength);
            inGroup = 0;
          }
          *--cp = static_cast<char>('0' + v % 10);
          ++inGroup;
          v /= 10;
        } while (v != 0);
      } else {
        do {
          if (group && inGroup > 0 && grouper.SeparatorDue(inGroup)) {
            cp -= loc.sepLength;
            memcpy(cp, loc.thousandsSep, loc.sepLength);
            inGroup = 0;
          }
          *--cp = static_cast<char>('0' + value % 10);
          ++inGroup;
          value /= 10;
        } while (value != 0);
      }
      break;
    case 8:
      do {
        *--cp = static_cast<char>('0' + (value & 7));
        value >>= 3;
      } while (value != 0);
      // The '#' flag asks for a leading zero, not an extra one: 8 becomes "010", while 0 stays
      // "0".
      if (octZero && *cp != '0') *--cp = '0';
      break;
    default:  // 16
      do {
        *--cp = xdigs[value & 15];
        value >>= 4;
      } while (value != 0);
      break;
  }
  return cp;
}

// The integer part of a fixed-form float (`count` digits, the available
// `digits` first, zeros after) with separators, into out; returns its length.
size_t GroupedIntegerPart(const char* digits, size_t ndig, size_t count, const LocaleValues& loc,
                          char* out) {
  // Produce right to left into the end of out.
  size_t cap = count * (1 + loc.sepLength) + 1;
  // `out` must hold cap bytes; Format allocates with the same expression. It allows one separator
  // per digit, more than any grouping can need.
  char* end = out + cap;
  char* cp = end;
  Grouper grouper(loc.grouping);
  int inGroup = 0;
  // i is the digit's position from the left. For a value such as 1e20 the digits can be fewer than
  // the places, and positions from ndig on are filled with '0'.
  for (size_t i = count; i-- > 0;) {
    if (inGroup > 0 && grouper.SeparatorDue(inGroup)) {
      cp -= loc.sepLength;
      memcpy(cp, loc.thousandsSep, loc.sepLength);
      inGroup = 0;
    }
    *--cp = i < ndig ? digits[i] : '0';
    ++inGroup;
  }
  size_t n = static_cast<size_t>(end - cp);
  // Source and target lie in the same buffer and can overlap, so memcpy would not do.
  memmove(out, cp, n);
  return n;
}

// UTF-16 to UTF-8 with a byte limit (-1: none): whole characters only.
char* WideToUtf8(const char16_t* s, int precision, size_t* lengthOut) {
  // Looks for the terminator even when a precision is given, so the text must end with a zero unit
  // in any case.
  size_t units = 0;
  while (s[units] != 0) ++units;
  if (units > (SIZE_MAX - 8) / 3) return nullptr;
  // Three bytes per unit are enough: one unit encodes to at most three, and a surrogate pair uses
  // two units for four bytes.
  size_t capacity = units * 3;
  if (precision >= 0 && static_cast<size_t>(precision) < capacity) {
    capacity = static_cast<size_t>(precision);
  }
  char* out = static_cast<char*>(malloc(capacity + 1));
  if (out == nullptr) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == units) break;  // a lead unit at the end is dropped
      uint32_t next = s[i + 1];
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Joins the ten low bits of each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        // A unit that has no partner keeps its own value and takes the three-byte form below.
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
    }
    char enc[4];
    size_t len;
    if (c < 0x80) {
      enc[0] = static_cast<char>(c);
      len = 1;
    } else if (c < 0x800) {
      enc[0] = static_cast<char>(0xC0 | (c >> 6));
      enc[1] = static_cast<char>(0x80 | (c & 0x3F));
      len = 2;
    } else if (c < 0x10000) {
      enc[0] = static_cast<char>(0xE0 | (c >> 12));
      enc[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      enc[2] = static_cast<char>(0x80 | (c & 0x3F));
      len = 3;
    } else {
      enc[0] = static_cast<char>(0xF0 | (c >> 18));
      enc[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      enc[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      enc[3] = static_cast<char>(0x80 | (c & 0x3F));
      len = 4;
    }
    // With a limit of 4 bytes, two characters of three bytes each give only the first one, so the
    // result has 3 bytes.
    if (n + len > capacity) break;  // stops at a character boundary
    memcpy(out + n, enc, len);
    n += len;
  }
  out[n] = '\0';
  if (lengthOut != nullptr) *lengthOut = n;
  return out;
}

// The exponent text: 'e' or 'E', the sign, at least two digits.
int ExponentText(char* out, int exp, char expchar) {
  char* p = out;
  *p++ = expchar;
  if (exp < 0) {
    exp = -exp;
    *p++ = '-';
  } else {
    *p++ = '+';
  }
  char digits[12];
  int n = 0;
  // Collects the digits in reverse. 5 yields '5' and the added '0', which come out as "05"; 300
  // keeps its three digits.
  do {
    digits[n++] = static_cast<char>('0' + exp % 10);
    exp /= 10;
  } while (exp != 0);
  if (n < 2) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return static_cast<int>(p - out);
}

// Frees what a conversion allocated once its pieces are copied.
struct ConversionScratch {
  // An instance lives for one turn of Format's loop, so the buffers are freed after the flush at
  // the end of that turn and also on an early return.
  ~ConversionScratch() {
    if (wide != nullptr) free(wide);
    if (digits != nullptr) free(digits);
    if (grouped != nullptr) free(grouped);
  }
  char* wide = nullptr;
  char* digits = nullptr;
  char* grouped = nullptr;
};

// Handles one conversion per turn: literal text, then flags and sizes, then the argument turned
// into cp and size, then the shared layout step. Returns the full length, which can exceed what
// was stored, or -1.
int Format(Output* out, const char* fmt, ArgSource* args, const LocaleValues& loc) {
  int nextarg = 1;
  auto getArg = [&](ArgType type) -> ArgSlot { return args->Get(nextarg++, type); };
  // A '*' width or precision at fmt (just past the '*').
  auto getAster = [&]() -> int {
    const char* cp = fmt;
    int n = 0;
    // The result can be ignored: a '$' in the format means ScanArguments has run and rejected
    // numbers that are out of range.
    ParseNumber(&cp, &n);
    if (*cp == '$') {
      fmt = cp + 1;
      return static_cast<int>(args->Get(n, T_INT).i);
    }
    return static_cast<int>(getArg(T_INT).i);
  };

  for (;;) {
    const char* literal = fmt;
    while (*fmt != '\0' && *fmt != '%') ++fmt;
    if (fmt != literal) out->Emit(literal, static_cast<size_t>(fmt - literal));
    // Stops before another argument is fetched once the text has become too long or memory has run
    // out.
    if (*fmt == '\0' || out->error()) break;
    ++fmt;

    uint32_t flags = 0;
    int width = 0;
    int prec = -1;
    // The minimum number of integer digits. Other conversions leave it 0, which makes the zero
    // padding in the layout step do nothing for them.
    int dprec = 0;
    char sign = '\0';
    char ox[2] = {'0', '\0'};
    char expchar = '\0';
    int expsize = 0;
    char expstr[16];
    int ndig = 0;
    int expt = 0;
    size_t groupedLength = 0;
    // Bytes of multi-byte separators in a grouped float beyond one each: the
    // C library pads floats by characters, so a separator counts as one.
    int64_t extraSeparatorBytes = 0;
    const char* cp = nullptr;
    int64_t size = 0;
    char buf[kDigitArea];
    char* const bufEnd = buf + kDigitArea;
    char floatScratch[kFloatScratch];
    ConversionScratch scratch;
    uint64_t ujval = 0;
    int base = 10;
    const char* xdigs = kLowerDigits;
    char ch;

    for (;;) {
      ch = *fmt++;
    reswitch:
      if (ParseModifier(ch, &fmt, &flags)) continue;
      switch (ch) {
        case ' ':
          // '+' wins over a blank whichever comes first: the blank is stored only when no sign is
          // set, while '+' overwrites it.
          if (sign == '\0') sign = ' ';
          continue;
        case '#':
          flags |= ALT;
          continue;
        case '*':
          width = getAster();
          if (width >= 0) continue;
          // INT_MIN has no positive counterpart in an int, so negating it would overflow. Other
          // negative widths mean left-adjusted: -8 acts like "-8" in the format.
          if (width == INT_MIN) {
            out->SetError();
            return -1;
          }
          width = -width;
          flags |= LADJUST;
          continue;
        case '-':
          flags |= LADJUST;
          continue;
        case '+':
          sign = '+';
          continue;
        case '\'':
          flags |= GROUPING;
          continue;
        case '.':
          if ((ch = *fmt++) == '*') {
            prec = getAster();
            // A negative precision from an argument counts as not given, so the default of the
            // conversion applies.
            if (prec < 0) prec = -1;
            continue;
          }
          // Steps back because the character was consumed to test for '*', and ParseNumber needs
          // to start at the first digit.
          --fmt;
          if (!ParseNumber(&fmt, &prec)) {
            out->SetError();
            return -1;
          }
          ch = *fmt++;
          goto reswitch;
        case '0':
          flags |= ZEROPAD;
          continue;
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
          --fmt;
          int n = 0;
          bool ok = ParseNumber(&fmt, &n);
          ch = *fmt++;
          if (ch == '$') {
            // The next fetch uses this number. It was checked by the pre-scan, which runs for
            // every format that contains '$'.
            nextarg = n;
            continue;
          }
          if (!ok) {
            out->SetError();
            return -1;
          }
          width = n;
          goto reswitch;
        }
        default:
          break;
      }
      break;
    }

    switch (ch) {
      case 'C':
        flags |= LONGINT;
        [[fallthrough]];
      case 'c':
        if (flags & LONGINT) {
          mbstate_t mbs;
          // A zeroed state makes each wide character convert on its own, with nothing carried over
          // from an earlier one.
          memset(&mbs, 0, sizeof mbs);
          char mb[MB_LEN_MAX];
          size_t n = wcrtomb(mb, static_cast<wchar_t>(getArg(T_WINT).u), &mbs);
          if (n == static_cast<size_t>(-1) || n > sizeof buf) {
            out->SetError();
            return -1;
          }
          memcpy(buf, mb, n);
          size = static_cast<int64_t>(n);
        } else {
          buf[0] = static_cast<char>(getArg(T_INT).i);
          // The length is set rather than measured, so "%c" with 0 puts one NUL byte into the
          // output.
          size = 1;
        }
        cp = buf;
        sign = '\0';
        break;
      case 'D':
        flags |= LONGINT;
        [[fallthrough]];
      case 'd':
      case 'i': {
        int64_t v;
        const ArgSlot a = getArg(IntType(flags, true));
        // Narrows to the size the format names: "%hd" with 65537 prints 1. A value with only
        // LONGINT set falls to the last branch and is taken as 32 bits.
        if (flags & INTMAX_SIZE) {
          v = a.i;
        } else if (flags & SHORTINT) {
          v = static_cast<int16_t>(a.i);
        } else if (flags & CHARINT) {
          v = static_cast<int8_t>(a.i);
        } else {
          v = static_cast<int32_t>(a.i);
        }
        if (v < 0) {
          // Negating as unsigned is defined for the smallest 64-bit value too, where -v would
          // overflow.
          ujval = 0 - static_cast<uint64_t>(v);
          sign = '-';
        } else {
          ujval = static_cast<uint64_t>(v);
        }
        base = 10;
        goto number;
      }
      case 'e':
      case 'E':
        expchar = ch;
        // From here on the precision counts significant digits: the one before the point plus
        // those after it, so the default of 6 becomes 7.
        prec = prec < 0 ? 7 : prec + 1;
        goto fp_begin;
      case 'f':
      case 'F':
        expchar = '\0';
        goto fp_begin;
      case 'g':
      case 'G':
        // Moves two letters back, turning 'g' into 'e' and 'G' into 'E'. The expchar set here
        // makes the digits be produced by significant count and is cleared later if the fixed form
        // is chosen.
        expchar = static_cast<char>(ch - ('g' - 'e'));
        if (prec == 0) prec = 1;
      fp_begin : {
        if (prec < 0) prec = 6;
        double value = getArg((flags & (LONGDBL | LLONGINT)) ? T_LONG_DOUBLE : T_DOUBLE).d;
        // Tests the sign bit, not the value, so that -0.0 keeps its minus. The digits are then
        // made from the absolute value.
        if (std::signbit(value)) sign = '-';
        if (std::isinf(value) || std::isnan(value)) {
          bool upper = ch >= 'A' && ch <= 'Z';
          cp = std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
          size = 3;
          // Zeros in front of "inf" or "nan" would be misleading, so the width is filled with
          // blanks. FPT is not set either, and the text is printed as it stands.
          flags &= ~ZEROPAD;
          break;
        }
        FloatDigits fd;
        bool ok = expchar != '\0' ? FloatDigits_Significant(std::fabs(value), prec, floatScratch,
                                                            sizeof floatScratch, &fd)
                                  : FloatDigits_Fixed(std::fabs(value), prec, floatScratch,
                                                      sizeof floatScratch, &fd);
        if (!ok) {
          out->SetError();
          return -1;
        }
        if (fd.owned) scratch.digits = fd.digits;
        cp = fd.digits;
        ndig = static_cast<int>(fd.count);
        // The number of digits before the decimal point: 4 for 1234.5, and 0 or less for a value
        // below 0.1 or one that starts right after the point.
        expt = fd.decimalPosition;
        flags |= FPT;
        if (ch == 'g' || ch == 'G') {
          // The printed exponent would be expt - 1, so this is the C rule of an exponent from -4
          // up to below the precision. 0.0001 has expt -3 and stays fixed.
          if (expt > -4 && expt <= prec) {
            // The fixed form suits this value.
            expchar = '\0';
            if (flags & ALT) {
              prec -= expt;
            } else {
              // Keeps only the digits that exist: digits "15" with expt 1 give one decimal, "1.5".
              // Digits "1" with expt 6 give -5, raised to 0 below, for "100000". With '#', the
              // full precision is kept instead.
              prec = ndig - expt;
            }
            if (prec < 0) prec = 0;
          } else if (!(flags & ALT)) {
            prec = ndig;
          }
        }
        if (expchar != '\0') {
          // The exponent form has one digit before the point, hence one less than the decimal
          // position: 1234.5 has expt 4 and prints "e+03".
          expsize = ExponentText(expstr, expt - 1, expchar);
          size = expsize + static_cast<int64_t>(prec);
          if (prec > 1 || (flags & ALT)) ++size;
        } else {
          // A value without integer digits still shows a "0" before the point.
          size = expt > 0 ? expt : 1;
          if (prec != 0 || (flags & ALT)) size += static_cast<int64_t>(prec) + 1;
          if ((flags & GROUPING) && expt > 0) {
            scratch.grouped = static_cast<char*>(
                Util_SafeMalloc(static_cast<size_t>(expt) * (1 + loc.sepLength) + 1));
            groupedLength = GroupedIntegerPart(cp, static_cast<size_t>(ndig),
                                               static_cast<size_t>(expt), loc, scratch.grouped);
            size += static_cast<int64_t>(groupedLength) - expt;
            if (loc.sepLength > 1) {
              // Each inserted separator adds sepLength bytes. With a 3-byte separator 1234567
              // becomes 13 bytes: (13 - 7) / 3 = 2 separators and 2 * 2 = 4 extra bytes. Integer
              // conversions leave this at 0 and are padded by bytes.
              const int64_t separators = (static_cast<int64_t>(groupedLength) - expt) /
                                         static_cast<int64_t>(loc.sepLength);
              extraSeparatorBytes = separators * static_cast<int64_t>(loc.sepLength - 1);
            }
          }
        }
        break;
      }
      case 'n': {
        // The count includes text that did not fit into the caller's buffer.
        int64_t count = static_cast<int64_t>(out->total());
        void* p = const_cast<void*>(getArg(CountPointerType(flags)).p);
        if (flags & (LLONGINT | INTMAXT | SIZET | PTRDIFFT)) {
          *static_cast<int64_t*>(p) = count;
        } else if (flags & SHORTINT) {
          *static_cast<int16_t*>(p) = static_cast<int16_t>(count);
        } else if (flags & CHARINT) {
          *static_cast<int8_t*>(p) = static_cast<int8_t>(count);
        } else {
          *static_cast<int32_t*>(p) = static_cast<int32_t>(count);
        }
        continue;  // prints nothing
      }
      case 'O':
        flags |= LONGINT;
        [[fallthrough]];
      case 'o':
        base = 8;
        goto nosign;
      case 'p':
        ujval = reinterpret_cast<uintptr_t>(getArg(TP_VOID).p);
        base = 16;
        xdigs = kUpperDigits;
        // Jumps past the prefix step, so a pointer prints as bare upper-case digits even with '#':
        // 0xbeef gives "BEEF", and a null pointer gives "0".
        flags = (flags & ~(GROUPING | INTMAX_SIZE)) | INTMAXT;
        sign = '\0';
        goto number;
      case 'S':
        flags |= LONGINT;
        [[fallthrough]];
      case 's': {
        const void* p = getArg((flags & LONGINT) ? TP_WCHAR : TP_CHAR).p;
        size_t length;
        if (p == nullptr) {
          cp = "(null)";
          // The precision cuts the replacement text too: "%.3s" with a null pointer prints "(nu".
          length = prec >= 0 ? strnlen(cp, static_cast<size_t>(prec)) : 6;
        } else if (flags & LONGINT) {
          scratch.wide = WideToUtf8(static_cast<const char16_t*>(p), prec, &length);
          if (scratch.wide == nullptr) {
            out->SetError();
            return -1;
          }
          cp = scratch.wide;
        } else {
          cp = static_cast<const char*>(p);
          // With a precision at most that many bytes are looked at, so the text needs no
          // terminator if it is at least that long.
          length = prec >= 0 ? strnlen(cp, static_cast<size_t>(prec)) : strlen(cp);
        }
        // Applies only when a precision is given; otherwise the text is printed at its full
        // length.
        if (prec >= 0 && length > 0) length = StrUtf8CutPosition(cp, length);
        if (length > static_cast<size_t>(INT_MAX)) {
          out->SetError();
          return -1;
        }
        size = static_cast<int64_t>(length);
        sign = '\0';
        break;
      }
      case 'U':
        flags |= LONGINT;
        [[fallthrough]];
      case 'u':
        base = 10;
        goto nosign;
      case 'X':
        xdigs = kUpperDigits;
        goto hex;
      case 'x':
        xdigs = kLowerDigits;
      hex:
        base = 16;
        flags &= ~GROUPING;
        goto nosign;
      nosign : {
        const ArgSlot a = getArg(IntType(flags, false));
        if (flags & INTMAX_SIZE) {
          ujval = a.u;
        } else if (flags & SHORTINT) {
          ujval = static_cast<uint16_t>(a.u);
        } else if (flags & CHARINT) {
          ujval = static_cast<uint8_t>(a.u);
        } else {
          ujval = static_cast<uint32_t>(a.u);
        }
        // Zero gets no "0x", as in C. The conversion letter becomes the second prefix character,
        // so "%#X" prints "0X".
        if (base == 16 && (flags & ALT) && ujval != 0) ox[1] = ch;
        if (base == 8) flags &= ~GROUPING;
        sign = '\0';
      }
      number:
        // An explicit precision sets the number of digits itself and cancels the '0' flag, so
        // "%08.3d" is filled with blanks.
        if ((dprec = prec) >= 0) flags &= ~ZEROPAD;
        cp = bufEnd;
        // Zero with precision 0 prints no digits at all, except for "%#.0o", which still shows its
        // "0".
        if (ujval != 0 || prec != 0 || ((flags & ALT) && base == 8)) {
          cp = IntegerDigits(ujval, bufEnd, base, (flags & ALT) != 0, xdigs,
                             base == 10 && (flags & GROUPING) != 0, loc);
        }
        size = bufEnd - cp;
        break;
      case '\0':
        goto done;
      default:
        // Anything else prints as itself and takes no argument.
        buf[0] = ch;
        cp = buf;
        size = 1;
        sign = '\0';
        break;
    }

    {
      // The width covers sign, prefix and digits together. For "%8.3d" with -5, size is 1, dprec 3
      // and realsz 4: four blanks, the '-', two zeros and the '5' give "    -005".
      int64_t realsz = dprec > size ? dprec : size;
      if (sign != '\0') ++realsz;
      if (ox[1] != '\0') realsz += 2;
      realsz -= extraSeparatorBytes;  // as shown, for the padding
      int64_t prsize = (width > realsz ? width : realsz) + extraSeparatorBytes;
      // Checked before any part is emitted, so a conversion that would take the text past INT_MAX
      // fails as a whole, without first writing its padding.
      if (prsize > static_cast<int64_t>(INT_MAX) - static_cast<int64_t>(out->total())) {
        out->SetError();
        return -1;
      }
      if ((flags & (LADJUST | ZEROPAD)) == 0) out->Pad(width - realsz, kBlanks);
      if (sign != '\0') out->Emit(&sign, 1);
      if (ox[1] != '\0') out->Emit(ox, 2);
      // Zeros go between the prefix and the digits: "%#08x" with 255 gives "0x0000ff". Left
      // adjustment wins over the '0' flag, as both of these tests need LADJUST to be clear.
      if ((flags & (LADJUST | ZEROPAD)) == ZEROPAD) out->Pad(width - realsz, kZeroes);
      out->Pad(dprec - size, kZeroes);

      if ((flags & FPT) == 0) {
        out->Emit(cp, static_cast<size_t>(size));
      } else if (expchar == '\0') {
        // Fixed form.
        const char* dend = cp + ndig;
        auto printAndPad = [&](const char* p, int64_t len) {
          // Prints the digits that exist from p on and fills up to len with zeros. This lets the
          // precision exceed the digits held in fd without storing the zeros.
          int64_t avail = dend - p;
          if (avail < 0) avail = 0;
          int64_t n = avail < len ? avail : len;
          if (n > 0) out->Emit(p, static_cast<size_t>(n));
          out->Pad(len - (n > 0 ? n : 0), kZeroes);
        };
        if (expt <= 0) {
          out->Emit(kZeroes, 1);
          if (prec != 0 || (flags & ALT)) out->Emit(&loc.decimalPoint, 1);
          int64_t lead = -static_cast<int64_t>(expt);
          // For 0.00012 with "%.2f" the three zeros after the point exceed the precision and are
          // cut to two, giving "0.00". For 0.0012 with "%.4f" they are "00", followed by "12".
          if (lead > prec) lead = prec;
          out->Pad(lead, kZeroes);
          printAndPad(cp, prec - lead);
        } else {
          if (scratch.grouped != nullptr) {
            out->Emit(scratch.grouped, groupedLength);
          } else {
            printAndPad(cp, expt);
          }
          // When the integer part uses up the digits, cp + expt would lie beyond them; starting at
          // dend makes the decimals all zeros.
          const char* rest = ndig > expt ? cp + expt : dend;
          if (prec != 0 || (flags & ALT)) out->Emit(&loc.decimalPoint, 1);
          printAndPad(rest, prec);
        }
      } else {
        // Exponent form.
        if (prec > 1 || (flags & ALT)) {
          out->Emit(cp, 1);
          out->Emit(&loc.decimalPoint, 1);
          out->Emit(cp + 1, static_cast<size_t>(ndig - 1));
          // Digits "15" with precision 4 print as "1.5" and two zeros, so the length matches the
          // size computed earlier.
          out->Pad(static_cast<int64_t>(prec) - ndig, kZeroes);
        } else {
          out->Emit(cp, 1);
        }
        out->Emit(expstr, static_cast<size_t>(expsize));
      }
      if (flags & LADJUST) out->Pad(width - realsz, kBlanks);
      out->Flush();  // the pieces may point into this conversion's storage
    }
    if (out->error()) break;
  }
done:
  return out->error() ? -1 : static_cast<int>(out->total());
}

}  // namespace

// A null *outbuf asks for a buffer made here, which the caller frees with free(); `size` is then
// ignored. Otherwise at most `size` bytes are written, terminator included, and a return value of
// `size` or more means the text was cut. Returns -1 on failure.
int bsd_vsnprintf(char** outbuf, size_t size, const char* format, va_list ap) {
  LocaleValues loc = ReadLocale();

  va_list copy;
  // The arguments are read from a copy, so the caller's ap stays where it was. Each way out from
  // here must end the copy.
  va_copy(copy, ap);
  // Only a format that names argument numbers needs the pre-scan's table.
  bool positional = strchr(format, '$') != nullptr;
  TypeTable types;
  ArgSlot inlineArgs[kInlineArgs];
  ArgSlot* table = nullptr;
  // A '$' in plain text, as in "$%d", also leads here. That only costs the extra pass, as the
  // arguments keep their order.
  if (positional) {
    if (!ScanArguments(format, &types)) {
      va_end(copy);
      return -1;
    }
    table = inlineArgs;
    // Numbers start at 1, so the table needs one entry more than the highest number: argument 8 no
    // longer fits the eight inline slots.
    if (types.max() >= kInlineArgs) {
      table = static_cast<ArgSlot*>(
          Util_SafeMalloc(sizeof(ArgSlot) * (static_cast<size_t>(types.max()) + 1)));
    }
    ReadArguments(types, table, &copy);
  }
  ArgSource args = positional ? ArgSource(table) : ArgSource(&copy);

  bool allocating = *outbuf == nullptr;
  char* buf = *outbuf;
  size_t capacity = size;
  int result = -1;
  if (allocating) {
    capacity = strlen(format) + 1;
    // Rounds up to blocks of 64 bytes so that short results rarely need to grow: "abc" starts with
    // 64 and a format of 64 characters with 128. An empty format keeps its single byte.
    if (capacity > 1) capacity = (capacity + 63) / 64 * 64;
    buf = static_cast<char*>(malloc(capacity));
  }
  if (buf != nullptr || !allocating) {
    Output out(buf, capacity, allocating);
    result = Format(&out, format, &args, loc);
    if (result >= 0) {
      out.Terminate();
      // The last flush may have to grow the buffer and can fail even after every conversion
      // succeeded.
      if (out.error()) result = -1;
    } else {
      out.Flush();
    }
    if (allocating) {
      if (result < 0) {
        // Uses out.buffer() because growth may have moved the block and buf can be stale. *outbuf
        // stays null on failure, so the caller has nothing to free.
        free(out.buffer());
      } else {
        *outbuf = out.buffer();
      }
    }
  }
  if (table != nullptr && table != inlineArgs) free(table);
  va_end(copy);
  return result;
}

// The result comes from malloc and belongs to the caller. It is null when memory runs out or the
// text is too long to size.
char* BsdWideToUtf8(const char16_t* s, int precision) {
  return WideToUtf8(s, precision, nullptr);
}
