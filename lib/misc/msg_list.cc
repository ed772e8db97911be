/*
 * Parses printf-style formats, captures their arguments and renders them later, and builds linked
 * lists of catalogue messages on top of that. One walker splits a format into literals and
 * specifiers and hands them to callbacks. Capturing walks the format once to learn each argument's
 * type, then reads the values in position order and copies the strings; rendering walks a format
 * again and looks each argument up by position. A message node owns its id, format and captured
 * arguments, so it can be rendered after the caller's strings are gone. Negative statuses stop a
 * walk and are passed back to its caller.
 */
#include "lib/misc/msg_list.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/err.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/string/bsd_vsnprintf.h"
#include "lib/string/str.h"

namespace {

// Carries a text that has no id of its own as a plain string argument.
constexpr char kLiteralFormat[] = "@&!*@*@(msg.literal)%s";
constexpr char kConversions[] = "ACEFGSXacdefginopsux";
// Bytes allowed between '%' and the conversion. '*' is not among them, so a width or precision
// taken from an argument is refused.
constexpr char kSpecBytes[] = " #'+-.0123456789ILZhjlqtz";

bool IsConversion(char c) {
  // strchr also finds the terminator, so '\0' has to be excluded first.
  return c != '\0' && strchr(kConversions, c) != nullptr;
}

}  // namespace

// The tests run in this order so that the bytes after the marker are read only once the marker has
// matched. A marker without a closing parenthesis does not count as an id.
bool Msg_HasMsgID(const char* text) {
  return text != nullptr && strncmp(text, MSG_MAGIC, MSG_MAGIC_LEN) == 0 &&
         text[MSG_MAGIC_LEN] == '(' && strchr(text + MSG_MAGIC_LEN + 1, ')') != nullptr;
}

const char* Msg_StripMSGID(const char* text) {
  if (!Msg_HasMsgID(text)) {
    return text;
  }
  // The result points into text, so it lives only as long as text does and must not be freed
  // separately.
  return strchr(text + MSG_MAGIC_LEN + 1, ')') + 1;
}

// Calls back in text order, with the literal before each specifier first. litFn may be null when
// only the specifiers matter; specFn is required. Literals are passed as pointer and length, are
// not terminated and may be empty. The result is 0, -2 for a malformed format, or the first
// negative value a callback returns.
int MsgFmt_WalkFormat(MsgFmtLitFn litFn, MsgFmtSpecFn specFn, void* clientData,
                      const char* format) {
  // The first specifier fixes the mode for the whole format.
  enum { kUnknown, kPositional, kSequential } mode = kUnknown;
  int ordinal = 0;
  const char* lit = format;
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      p++;
      continue;
    }
    if (p[1] == '%') {
      // "%%": the literal runs up to the first '%'; the next starts at the second.
      if (litFn != nullptr) {
        int r = litFn(clientData, lit, static_cast<int>(p - lit));
        if (r < 0) return r;
      }
      // The second '%' becomes ordinary text: "50%% off" gives the literals "50" and "% off".
      lit = p + 1;
      p += 2;
      continue;
    }
    const char* specStart = p + 1;
    const char* q = specStart;
    const char* pos = nullptr;
    unsigned int posLen = 0;
    // Leading digits may be a position or a width, and only a following '$' decides. "%2$s" has
    // position 2 and directive "s"; "%10d" keeps "10d" as its directive.
    if (*q >= '1' && *q <= '9') {
      const char* d = q;
      while (*d >= '0' && *d <= '9') d++;
      if (*d == '$') {
        pos = q;
        posLen = static_cast<unsigned int>(d - q);
        specStart = d + 1;
        q = specStart;
      }
    }
    // Runs to the first conversion letter. An unlisted byte, or the end of the text, makes the
    // format malformed.
    while (*q != '\0' && !IsConversion(*q)) {
      if (strchr(kSpecBytes, *q) == nullptr) return -2;
      q++;
    }
    if (*q == '\0') return -2;
    bool positional = pos != nullptr;
    // Numbered and unnumbered specifiers cannot be mixed: "%1$s %s" ends with -2.
    if (mode == kUnknown) {
      mode = positional ? kPositional : kSequential;
    } else if ((mode == kPositional) != positional) {
      return -2;
    }
    char ordinalText[16];
    // Unnumbered specifiers get the positions 1, 2, 3 as text, so callbacks see one form. The
    // buffer belongs to this pass of the loop, so a callback must not keep the pointer.
    if (!positional) {
      int n = snprintf(ordinalText, sizeof ordinalText, "%d", ++ordinal);
      pos = ordinalText;
      posLen = static_cast<unsigned int>(n);
    }
    if (litFn != nullptr) {
      int r = litFn(clientData, lit, static_cast<int>(p - lit));
      if (r < 0) return r;
    }
    // The directive's length includes the conversion letter: "%5.2f" passes "5.2f" and 4.
    int r =
        specFn(clientData, pos, posLen, specStart, static_cast<unsigned int>(q + 1 - specStart));
    if (r < 0) return r;
    p = q + 1;
    lit = p;
  }
  // The text after the last specifier; nothing is sent when the format ends with one.
  if (litFn != nullptr && p > lit) {
    int r = litFn(clientData, lit, static_cast<int>(p - lit));
    if (r < 0) return r;
  }
  return 0;
}

namespace {

// Reads digits up to end, which need not be a terminator. No digits gives 0 and succeeds. A value
// above INT_MAX fails and leaves *p and *out unchanged.
bool ParseDecimal(const char** p, const char* end, int* out) {
  int64_t v = 0;
  const char* q = *p;
  while (q < end && *q >= '0' && *q <= '9') {
    v = v * 10 + (*q - '0');
    if (v > INT_MAX) return false;
    q++;
  }
  *p = q;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

// Takes the parts in a fixed order: flags, width, precision, length modifier, conversion.
// "-08.3lld" gives flags 6, width 8, precision 3, modifier 'L' and conversion 'd'. An absent width
// or precision is -1. On -2 some of the outputs may already have been written, so callers must not
// use them.
int MsgFmtSplitSpec(const char* pos, unsigned int posLen, const char* directive,
                    unsigned int directiveLen, int* position, int* flags, int* width,
                    int* precision, char* lengthMod, char* conversion) {
  if (posLen == 0) return -2;
  int64_t v = 0;
  for (unsigned int i = 0; i < posLen; i++) {
    if (pos[i] < '0' || pos[i] > '9') return -2;
    v = v * 10 + (pos[i] - '0');
    if (v > INT_MAX) return -2;
  }
  // Positions count from 1; a 0 would index before the argument array.
  if (v < 1) return -2;
  *position = static_cast<int>(v);
  const char* p = directive;
  const char* end = directive + directiveLen;
  *flags = 0;
  // A flag's bit is its place in the string: '#' is 1, '0' 2, '-' 4, space 8, '+' 16 and the quote
  // 32. Repeating a flag changes nothing.
  while (p < end && strchr("#0- +'", *p) != nullptr) {
    *flags |= 1 << (strchr("#0- +'", *p) - "#0- +'");
    p++;
  }
  *width = -1;
  if (p < end && *p >= '1' && *p <= '9') {
    if (!ParseDecimal(&p, end, width)) return -2;
  }
  *precision = -1;
  // A '.' without digits means precision 0, which differs from no precision at all.
  if (p < end && *p == '.') {
    p++;
    *precision = 0;
    if (!ParseDecimal(&p, end, precision)) return -2;
  }
  // Spellings of the same size are folded into one letter: "ll", "q", "L" and "I64" become 'L',
  // "hh" becomes 'H', "Z" and a bare "I" become 'z', and "I32" leaves no modifier.
  char mod = '\0';
  if (p < end) {
    switch (*p) {
      case 'h':
        if (p + 1 < end && p[1] == 'h') {
          mod = 'H';
          p += 2;
        } else {
          mod = 'h';
          p++;
        }
        break;
      case 'l':
        if (p + 1 < end && p[1] == 'l') {
          mod = 'L';
          p += 2;
        } else {
          mod = 'l';
          p++;
        }
        break;
      case 'q':
      case 'L':
        mod = 'L';
        p++;
        break;
      case 'j':
      case 't':
      case 'z':
        mod = *p++;
        break;
      case 'Z':
        mod = 'z';
        p++;
        break;
      case 'I':
        // The remaining length is tested before the two digits are looked at, and the longer forms
        // before the bare "I".
        if (end - p >= 3 && p[1] == '6' && p[2] == '4') {
          mod = 'L';
          p += 3;
        } else if (end - p >= 3 && p[1] == '3' && p[2] == '2') {
          p += 3;
        } else {
          mod = 'z';
          p++;
        }
        break;
      default:
        break;
    }
  }
  // Exactly one byte must remain and it must be a conversion, so parts in the wrong order are
  // refused here.
  if (p + 1 != end || !IsConversion(*p)) return -2;
  *lengthMod = mod;
  *conversion = *p;
  return 0;
}

namespace {

// What the first pass collects. The array belongs to this state until MsgFmt_GetArgs hands it on
// or SetError frees it.
struct GetArgsState {
  MsgFmt_Arg* args = nullptr;
  int numArgs = 0;  // highest position seen
  int allocated = 0;
  char* error = nullptr;
};

void SetError(GetArgsState* state, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Drops the argument array and records a message, unless there is one already. The first, most
// exact message therefore survives the general one that MsgFmt_GetArgs sets afterwards. Only the
// array is freed, so strings already copied into it must be released beforehand.
void SetError(GetArgsState* state, const char* format, ...) {
  free(state->args);
  state->args = nullptr;
  state->numArgs = 0;
  state->allocated = 0;
  if (state->error != nullptr) return;
  va_list ap;
  va_start(ap, format);
  state->error = Str_Vasprintf(nullptr, format, ap);
  va_end(ap);
  VERIFY(state->error != nullptr);
}

// Notes the type that one specifier demands for its position. No value is read yet, because
// numbered specifiers may come in any order while a va_list can only be read from first to last.
int MsgFmtGetArg1(void* clientData, const char* pos, unsigned int posLen, const char* directive,
                  unsigned int directiveLen) {
  auto* state = static_cast<GetArgsState*>(clientData);
  int position, flags, width, precision;
  char mod, conv;
  int status = MsgFmtSplitSpec(pos, posLen, directive, directiveLen, &position, &flags, &width,
                               &precision, &mod, &conv);
  if (status < 0) {
    SetError(state, "MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", type \"%.*s\"", status,
             static_cast<int>(posLen), pos, static_cast<int>(directiveLen), directive);
    return status;
  }
  if (position > state->allocated) {
    // The sum is taken wide: a position near the top of the range after an
    // earlier one would overflow an int, and no array of that size can be
    // counted anyway.
    int64_t want = static_cast<int64_t>(position) + state->allocated;
    // Growing by the old size at least doubles the array: position 1 allocates 4 entries, and
    // position 5 then gives 5 + 4 = 9.
    if (want < 4) want = 4;
    auto* grown = want > INT32_MAX
                      ? nullptr
                      : static_cast<MsgFmt_Arg*>(
                            realloc(state->args, static_cast<size_t>(want) * sizeof(MsgFmt_Arg)));
    if (grown == nullptr) {
      SetError(state, "MsgFmtGetArg1: out of memory at arg %d", position);
      return -1;
    }
    // realloc leaves the added part undefined. It is zeroed so that a position no specifier has
    // named still reads as MSGFMT_ARG_INVALID.
    memset(grown + state->allocated, 0,
           static_cast<size_t>(want - state->allocated) * sizeof(MsgFmt_Arg));
    state->args = grown;
    state->allocated = static_cast<int>(want);
  }
  if (position > state->numArgs) state->numArgs = position;
  int32_t type = MSGFMT_ARG_INVALID;
  bool wide64 = mod == 'L' || mod == 'j' || mod == 't' || mod == 'z';
  switch (conv) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      type = wide64 ? MSGFMT_ARG_INT64 : MSGFMT_ARG_INT32;
      break;
    case 'c':
    case 'C':
      type = MSGFMT_ARG_INT32;
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      // A floating argument is later read as a double, so the modifiers for a wider type are
      // refused.
      if (mod == 'L' || mod == 'j') {
        SetError(state, "MsgFmtGetArg1: %%%c%c not supported, pos \"%.*s\", type \"%.*s\"", mod,
                 conv, static_cast<int>(posLen), pos, static_cast<int>(directiveLen), directive);
        return -2;
      }
      type = MSGFMT_ARG_FLOAT64;
      break;
    case 's':
      type = (mod == 'l' || mod == 'L' || mod == 'j') ? MSGFMT_ARG_STRING16 : MSGFMT_ARG_STRING8;
      break;
    case 'S':
      type = MSGFMT_ARG_STRING16;
      break;
    case 'p':
      type = MSGFMT_ARG_PTR64;
      break;
    // %n would write through an argument instead of printing it, so it is refused along with
    // anything unlisted.
    case 'n':
    default:
      SetError(state, "MsgFmtGetArg1: %%n not supported, pos \"%.*s\", type \"%.*s\"",
               static_cast<int>(posLen), pos, static_cast<int>(directiveLen), directive);
      return -2;
  }
  MsgFmt_Arg* arg = &state->args[position - 1];
  // A position may be used twice only with the same type: "%1$d %1$x" passes, as both are 32-bit
  // integers, and "%1$d %1$s" fails.
  if (arg->type != MSGFMT_ARG_INVALID && arg->type != type) {
    SetError(state,
             "MsgFmtGetArg1: incompatible specifiers for argument %d, old type %d, new type %d, "
             "pos \"%.*s\", type \"%.*s\"",
             position, arg->type, type, static_cast<int>(posLen), pos,
             static_cast<int>(directiveLen), directive);
    return -2;
  }
  arg->type = type;
  if (type == MSGFMT_ARG_STRING8 || type == MSGFMT_ARG_STRING16) {
    // The precision rides in the attached field until the values are read;
    // -1 (none) is kept as a null field.
    arg->attached = reinterpret_cast<const char*>(static_cast<intptr_t>(precision + 1));
  }
  return 0;
}

}  // namespace

// Two passes: the walk settles count and types, then the loop reads the values. On success *error
// is null and the caller owns the array; on failure *error is an allocated message and *argsOut is
// not written.
bool MsgFmt_GetArgs(const char* format, va_list va, MsgFmt_Arg** argsOut, int* numArgs,
                    char** error, char* buf, size_t* bufSize) {
  (void)bufSize;
  GetArgsState state;
  if (buf != nullptr) {
    SetError(&state, "MsgFmt_GetArgs: caller buffers are not supported");
    *error = state.error;
    return false;
  }
  int status = MsgFmt_WalkFormat(nullptr, MsgFmtGetArg1, &state, format);
  if (status < 0) {
    // The callback has often set an exact message already, in which case these calls keep it. They
    // matter for errors the walker finds itself.
    if (status == -2) {
      SetError(&state, "MsgFmt_GetArgs: error in format string");
    } else if (status == -1) {
      SetError(&state, "MsgFmt_GetArgs: out of memory");
    } else {
      SetError(&state, "MsgFmt_GetArgs: error %d", status);
    }
    *error = state.error;
    return false;
  }
  va_list args;
  // Reads from a copy, so the caller's va_list stays where it was.
  va_copy(args, va);
  for (int i = 0; i < state.numArgs; i++) {
    MsgFmt_Arg* arg = &state.args[i];
    switch (arg->type) {
      // A position that no specifier names has no known type, so neither it nor anything after it
      // could be read. "%2$d" alone fails at position 1.
      case MSGFMT_ARG_INVALID:
        va_end(args);
        // Only the entries before i hold copied strings; those from i on have types but no values
        // yet.
        for (int j = 0; j < i; j++) {
          if (state.args[j].type == MSGFMT_ARG_STRING8 || state.args[j].type == MSGFMT_ARG_ERRNO) {
            free(state.args[j].v.string8);
          } else if (state.args[j].type == MSGFMT_ARG_STRING16) {
            free(state.args[j].v.string16);
          }
        }
        SetError(&state, "MsgFmt_GetArgs: gap in arguments at position %d", i + 1);
        *error = state.error;
        return false;
      case MSGFMT_ARG_INT32:
        arg->v.unsigned32 = va_arg(args, uint32_t);
        break;
      case MSGFMT_ARG_INT64:
        arg->v.unsigned64 = va_arg(args, uint64_t);
        break;
      case MSGFMT_ARG_PTR32:
      case MSGFMT_ARG_PTR64:
        arg->v.ptr = va_arg(args, void*);
        break;
      case MSGFMT_ARG_FLOAT64:
        arg->v.float64 = va_arg(args, double);
        break;
      case MSGFMT_ARG_STRING8: {
        const char* s = va_arg(args, const char*);
        // Undoes the shift by one: a stored 0 becomes -1, no limit, and the 4 stored for "%.3s"
        // becomes 3.
        intptr_t precision = reinterpret_cast<intptr_t>(arg->attached) - 1;
        if (s != nullptr) {
          // With a precision, no more than that many bytes are kept: "%.3s" with "abcdef" stores
          // "abc".
          size_t n = precision >= 0 ? strnlen(s, static_cast<size_t>(precision)) : strlen(s);
          arg->v.string8 = Util_SafeStrndup(s, n);
          Err_Number code = Err_StringToCode(s);
          // A string recognised as an error text keeps its copy in v.string8 and gains the code
          // beside it. Rendering and freeing must therefore treat this type as a string too.
          if (code != ERR_INVALID) {
            arg->type = MSGFMT_ARG_ERRNO;
            arg->errorKind = 2;
            arg->errorCode = code;
          }
        } else {
          arg->v.string8 = nullptr;
        }
        break;
      }
      case MSGFMT_ARG_STRING16: {
        const char16_t* s = va_arg(args, const char16_t*);
        intptr_t precision = reinterpret_cast<intptr_t>(arg->attached) - 1;
        if (s != nullptr) {
          size_t n = 0;
          while (s[n] != 0 && (precision < 0 || n < static_cast<size_t>(precision))) n++;
          // One extra unit is allocated for the terminator, since a precision may have cut the
          // text short.
          auto* copy = static_cast<char16_t*>(Util_SafeMalloc((n + 1) * sizeof(char16_t)));
          memcpy(copy, s, n * sizeof(char16_t));
          copy[n] = 0;
          arg->v.string16 = copy;
        } else {
          arg->v.string16 = nullptr;
        }
        break;
      }
      default:
        break;
    }
    // The field may still hold the encoded precision, which is no address. RenderSpec prefers a
    // non-null attached text, so it must be cleared before anyone renders.
    arg->attached = nullptr;
  }
  va_end(args);
  *error = nullptr;
  if (argsOut != nullptr) {
    *argsOut = state.args;
    if (numArgs != nullptr) *numArgs = state.numArgs;
  } else {
    // Without argsOut the call still checks the format against the argument rules, and the values
    // are released at once.
    MsgFmt_FreeArgs(state.args, state.numArgs);
    if (numArgs != nullptr) *numArgs = 0;
  }
  return true;
}

// Accepts null. The union holds an owned string only for these types; a plain pointer argument
// belongs to the caller and is left alone.
void MsgFmt_FreeArgs(MsgFmt_Arg* args, int numArgs) {
  if (args == nullptr) return;
  for (int i = 0; i < numArgs; i++) {
    switch (args[i].type) {
      case MSGFMT_ARG_STRING8:
      case MSGFMT_ARG_ERRNO:
        free(args[i].v.string8);
        break;
      case MSGFMT_ARG_STRING16:
      case MSGFMT_ARG_STRING32:
        free(args[i].v.ptr);
        break;
      default:
        break;
    }
  }
  free(args);
}

namespace {

// Borrows the arguments for the length of one walk and gathers the text.
struct RenderState {
  const MsgFmt_Arg* args;
  int numArgs;
  std::string out;
};

// Formats with the engine; the format is built from a checked directive.
std::string FormatOne(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* text = nullptr;
  int n = bsd_vsnprintf(&text, 0, format, ap);
  va_end(ap);
  // A failure becomes an exception so that callers can append the result directly; RenderSpec
  // turns it back into a status.
  if (n < 0 || text == nullptr) {
    free(text);
    throw std::bad_alloc();
  }
  std::string result(text, static_cast<size_t>(n));
  free(text);
  return result;
}

// "%", the flags, width and precision of directive, without modifier and conversion.
std::string SpecPrefix(const char* directive, unsigned int directiveLen) {
  std::string text(directive, directiveLen - 1);
  // "I64" and "I32" go as a unit, because the loop below would stop at their digits. Both "-8I64d"
  // and "-8lld" give "%-8".
  if (text.size() >= 3 && (text.ends_with("I64") || text.ends_with("I32"))) {
    text.resize(text.size() - 3);
  }
  while (!text.empty() && strchr("hlLqjtzZI", text.back()) != nullptr) text.pop_back();
  return "%" + text;
}

int RenderLiteral(void* clientData, const char* text, int length) {
  static_cast<RenderState*>(clientData)->out.append(text, static_cast<size_t>(length));
  return 0;
}

// Formats one argument by its position. The format need not be the one the arguments were captured
// with, so each conversion checks the stored type before touching the union. A mismatch, or a
// position past the last argument, returns -1 and ends the rendering.
int RenderSpec(void* clientData, const char* pos, unsigned int posLen, const char* directive,
               unsigned int directiveLen) {
  auto* state = static_cast<RenderState*>(clientData);
  int position, flags, width, precision;
  char mod, conv;
  if (MsgFmtSplitSpec(pos, posLen, directive, directiveLen, &position, &flags, &width, &precision,
                      &mod, &conv) < 0 ||
      position > state->numArgs) {
    return -1;
  }
  const MsgFmt_Arg& arg = state->args[position - 1];
  // The directive without its position, as the engine reads it.
  std::string fmt = "%" + std::string(directive, directiveLen);
  try {
    switch (conv) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        if (mod == 'L' || mod == 'j') {
          if (arg.type != MSGFMT_ARG_INT64) return -1;
          state->out += FormatOne(fmt.c_str(), arg.v.signed64);
        } else if (mod == 'l' || mod == 'z' || mod == 't') {
          if (arg.type == MSGFMT_ARG_INT64) {
            // The stored value is 64 bits wide, so the modifier is rewritten to match it: "5zu" is
            // formatted as "%5llu".
            state->out += FormatOne((SpecPrefix(directive, directiveLen) + "ll" + conv).c_str(),
                                    arg.v.signed64);
          } else if (arg.type == MSGFMT_ARG_INT32) {
            state->out += FormatOne(fmt.c_str(), arg.v.signed32);
          } else {
            return -1;
          }
        } else {
          if (arg.type != MSGFMT_ARG_INT32) return -1;
          state->out += FormatOne(fmt.c_str(), arg.v.signed32);
        }
        break;
      case 'c':
      case 'C':
        if (arg.type != MSGFMT_ARG_INT32) return -1;
        state->out += FormatOne(fmt.c_str(), arg.v.signed32);
        break;
      case 'p':
        if (arg.type != MSGFMT_ARG_PTR32 && arg.type != MSGFMT_ARG_PTR64) return -1;
        state->out += FormatOne(fmt.c_str(), arg.v.ptr);
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (arg.type != MSGFMT_ARG_FLOAT64 || mod == 'L') return -1;
        state->out += FormatOne(fmt.c_str(), arg.v.float64);
        break;
      case 's':
        if (mod == 'l' || mod == 'L' || mod == 'j') {
          if (arg.type != MSGFMT_ARG_STRING16) return -1;
          state->out += FormatOne(fmt.c_str(), arg.v.string16);
        } else {
          if (arg.type != MSGFMT_ARG_STRING8 && arg.type != MSGFMT_ARG_ERRNO) return -1;
          // An attached text takes the place of the captured one.
          const char* s = arg.attached != nullptr ? arg.attached : arg.v.string8;
          if (s == nullptr) s = "(null)";
          // An argument may itself be a catalogue string; only the text after its id is shown.
          s = Msg_StripMSGID(s);
          // The precision counts bytes here, with no character-boundary cut.
          std::string value = precision >= 0
                                  ? std::string(s, strnlen(s, static_cast<size_t>(precision)))
                                  : std::string(s);
          // value is already cut, so the precision is left out and the engine applies only flags
          // and width. "-8.3s" with "abcdef" formats "abc" with "%-8s", which pads it to eight
          // columns.
          std::string noPrecision = "%";
          for (unsigned int i = 0; i < directiveLen; i++) {
            if (directive[i] == '.') {
              while (i + 1 < directiveLen && directive[i + 1] >= '0' && directive[i + 1] <= '9')
                i++;
              continue;
            }
            noPrecision += directive[i];
          }
          state->out += FormatOne(noPrecision.c_str(), value.c_str());
        }
        break;
      case 'S':
        if (arg.type != MSGFMT_ARG_STRING16) return -1;
        state->out += FormatOne(fmt.c_str(), arg.v.string16);
        break;
      default:
        return -1;
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

}  // namespace

// Returns a string the caller frees, or null when the format, the arguments or memory fail.
// *length is written only on success and may be null.
char* MsgFmt_Asprintf(size_t* length, const char* format, const MsgFmt_Arg* args, int numArgs) {
  RenderState state{args, numArgs, {}};
  try {
    if (MsgFmt_WalkFormat(RenderLiteral, RenderSpec, &state, format) < 0) {
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (state.out.size() > INT_MAX) return nullptr;
  char* result = strdup(state.out.c_str());
  if (result != nullptr && length != nullptr) *length = state.out.size();
  return result;
}

// Captures the arguments into a new node placed at the front of *list, so the newest message comes
// first: adding "a" and then "b" gives b, a.
void MsgList_VAppend(MsgList** list, const char* text, va_list args) {
  if (!Msg_HasMsgID(text)) {
    // A text without an id is passed as the argument of the literal format, so a '%' in it is not
    // interpreted. That format has an id, so the nested call does not come back here.
    MsgList_Append(list, kLiteralFormat, text);
    return;
  }
  if (list == nullptr) return;
  const char* idStart = text + MSG_MAGIC_LEN + 1;
  const char* idEnd = strchr(idStart, ')');
  auto* node = static_cast<MsgList*>(Util_SafeCalloc(1, sizeof(MsgList)));
  // The node gets its own copies of id and format, which MsgList_Free releases.
  node->id = Util_SafeStrndup(idStart, static_cast<size_t>(idEnd - idStart));
  node->format = Util_SafeStrdup(idEnd + 1);
  char* error = nullptr;
  // A format that cannot be captured stops the process; the reason is logged first, since Panic is
  // given only the place.
  if (!MsgFmt_GetArgs(node->format, args, &node->args, &node->numArgs, &error)) {
    TOVA_Log("%s error: %s\nformat <%s>\n", "MsgList_VAppend", error, node->format);
    Panic("PANIC %s:%d\n", __FILE__, __LINE__);
  }
  node->next = *list;
  *list = node;
}

void MsgList_Append(MsgList** list, const char* text, ...) {
  va_list args;
  va_start(args, text);
  MsgList_VAppend(list, text, args);
  va_end(args);
}

// Starts from an empty list, so the result is one node whose next is null. Msg_Append relies on
// that when it links the node at its tail.
MsgList* MsgList_VCreate(const char* text, va_list args) {
  MsgList* list = nullptr;
  MsgList_VAppend(&list, text, args);
  return list;
}

void MsgList_Free(MsgList* list) {
  while (list != nullptr) {
    // The link is read before its node is freed.
    MsgList* next = list->next;
    free(list->format);
    free(list->id);
    MsgFmt_FreeArgs(list->args, list->numArgs);
    free(list);
    list = next;
  }
}

// The caller frees the result, which is null when rendering fails.
char* MsgList_Render(const MsgList* message) {
  return MsgFmt_Asprintf(nullptr, message->format, message->args, message->numArgs);
}

void MsgList_Log(const MsgList* list) {
  for (; list != nullptr; list = list->next) {
    char* text = MsgList_Render(list);
    // A message that cannot be rendered is logged as its raw format, so it is not lost.
    const char* shown = text != nullptr ? text : list->format;
    size_t n = strlen(shown);
    // A newline is added only where the text lacks one. The length test keeps an empty text from
    // being read at index -1.
    TOVA_Log("[%s] %s%s", list->id, shown, (n > 0 && shown[n - 1] == '\n') ? "" : "\n");
    free(text);
  }
}

int MsgList_Count(const MsgList* list) {
  int n = 0;
  for (; list != nullptr; list = list->next) n++;
  return n;
}
