/*
 * Keeps named values in a hash index over separately allocated entries, fills them from a file or
 * from "name=value" text, and converts text to a number or flag on the first typed read. A load
 * runs DictionaryLoad, DictionaryReadLines and DictionaryParseReadLine in turn. The last of these
 * adds entries, while DictionarySetEncoding settles how the raw bytes become UTF-8, either at a
 * declaration or once reading ends. dict->fileName and dict->lineNumber are shared state during a
 * load and decide the form AddLocated gives a message. Text buffers go through WipeFree, and
 * ownership of the strings moves between the functions, so each exit path has to account for them.
 */
#include "lib/dict/dictionary.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/dict/dict_line.h"
#include "lib/misc/err.h"
#include "lib/misc/escape.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/misc/win32u.h"

namespace {

// Value storage of an entry: 8 bytes whose meaning follows the type.
union DictValue {
  char* string;  // DICT_ANY and DICT_STRING
  bool boolean;
  int32_t integer;  // DICT_LONG and DICT_TRISTATE
  double floating;
  int64_t integer64;
};
// Members of a union share one address, so Dictionary_Get can return a pointer to the whole value
// and the caller can read it as the type it asked for.
static_assert(sizeof(DictValue) == 8);

// Shared answers for trivial defaults; nothing writes them.
DictValue gSharedZero{};
DictValue gSharedTrue{.boolean = true};
DictValue gSharedMinusOne{.integer = -1};

// Every string the dictionary frees may be a secret (dict_line.h).
void WipeFree(char* s) {
  DictLL_WipeFree(s);
}

// Owns its name and, for the two text types, its string. The type says which union member is live,
// so type and value have to change together.
struct Entry {
  char* name = nullptr;
  int32_t type = DICT_ANY;
  DictValue value{};
  bool isDefault = false;
  ~Entry() {
    WipeFree(name);
    // For the other types these bytes are a number or a flag, and freeing them as a pointer would
    // corrupt the heap.
    if (type == DICT_ANY || type == DICT_STRING) WipeFree(value.string);
  }
};

// One kept source line. The text belongs to the dictionary and is freed by ClearLines; entry is a
// borrowed pointer, null for blank lines, comments and rejected duplicates.
struct Line {
  char* text;
  Entry* entry;
};

// The index is keyed by views of the entries' own names, so no copy of a
// name is made to look one up.
struct CaseHash {
  size_t operator()(std::string_view s) const {
    size_t h = 5381;
    // Names that CaseEqual treats as the same must hash alike, so each byte is lowercased before
    // it is mixed in: "Key" and "KEY" land in one bucket. The loop variable is unsigned because
    // tolower is undefined for negative values other than EOF.
    for (unsigned char c : s) h = h * 33 + static_cast<size_t>(tolower(c));
    return h;
  }
};
struct CaseEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    // The sizes are compared first, so "ab" does not match the start of "abc" and strncasecmp
    // stays within both views, which need not end in a zero byte.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
  }
};

bool IsAsciiName(const char* name) {
  // Read as unsigned bytes: where char is signed, 0xC3 would be negative and the test against 0x80
  // would miss it.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; p++) {
    if (*p >= 0x80) return false;
  }
  return true;
}

}  // namespace

// Entries are held by pointer so that their addresses survive growth of the vector; the index, the
// lines and the callers of Dictionary_Get all point at them. The index is declared after entries
// and is therefore destroyed first, while the names it views still exist.
struct Dictionary {
  std::vector<std::unique_ptr<Entry>> entries;  // creation order
  std::unordered_map<std::string_view, Entry*, CaseHash, CaseEqual> index;
  std::vector<Line> lines;
  // While this is unknown, values read from a file are still its raw bytes. Once it is set, those
  // values have been converted to UTF-8 and later lines are converted as they arrive.
  StringEncoding encoding = STRING_ENCODING_UNKNOWN;
  const char* fileName = nullptr;  // while a load runs
  int lineNumber = 0;

  ~Dictionary() { ClearLines(); }
  void ClearLines() {
    // The vector holds plain pointers, so dropping its elements alone would leak the texts.
    for (Line& l : lines) WipeFree(l.text);
    lines.clear();
  }
  Entry* Find(std::string_view name) {
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
  }
  // Call only after Find returned null: emplace does not replace an existing key, so a second
  // entry of the same name would exist but could not be found. The value starts zeroed and the
  // caller fills it in.
  Entry* Add(std::string_view name, int32_t type) {
    auto entry = std::make_unique<Entry>();
    // Copied by length, since a view need not be zero-terminated.
    entry->name = Util_SafeStrndup(name.data(), name.size());
    entry->type = type;
    Entry* raw = entry.get();
    entries.push_back(std::move(entry));
    // The key must view the entry's own copy of the name. DictionaryParseReadLine and
    // Dictionary_SetFromString release the name they passed in, which would leave a key built from
    // it dangling.
    index.emplace(raw->name, raw);
    return raw;
  }
};

namespace {

// Values are read from the file as bytes and end in a single zero byte, so
// they are measured as bytes even where the file's encoding has wider units;
// a zero-unit scan would read past the value.
ssize_t ByteLength(const char* value) {
  return static_cast<ssize_t>(strlen(value));
}

// Adds the full, NoLine or NoFile form of a located message.
#define DICT_ID(id) "@&!*@*@(msg.dictionary." id ")"

void AddLocated(Dictionary* dict, MsgList** messages, const char* full, const char* noLine,
                const char* noFile, const char* a1, const char* a2 = nullptr,
                const char* a3 = nullptr) {
  // Callers pass three formats that consume a1 to a3 in the same order, which lets the choice of
  // form depend only on whether a file name and a line number are set.
  if (messages == nullptr) return;
  // The three forms take the file (and line) first, then the same texts.
  if (dict->fileName == nullptr) {
    MsgList_Append(messages, noFile, a1, a2, a3);
  } else if (dict->lineNumber == 0) {
    MsgList_Append(messages, noLine, dict->fileName, a1, a2, a3);
  } else {
    MsgList_Append(messages, full, dict->fileName, dict->lineNumber, a1, a2, a3);
  }
}

// Replaces *value, valid in `encoding`, by its UTF-8 text. A value in UTF-8
// or ASCII already is that text and stays as it is: converting it would only
// copy it through buffers of the code-set layer that are freed unzeroed.
void ToUtf8(char** value, StringEncoding encoding) {
  // Resolved first so that the default encoding also takes the shortcut when it turns out to be
  // UTF-8 or ASCII.
  const StringEncoding resolved = Unicode_ResolveEncoding(encoding);
  if (resolved == STRING_ENCODING_UTF8 || resolved == STRING_ENCODING_US_ASCII) return;
  char* converted = Unicode_AllocWithLength(*value, ByteLength(*value), encoding);
  // The old text is the input of the conversion, so it can be released only after the new one
  // exists.
  WipeFree(*value);
  *value = converted;
}

// Whether a value read from the file is valid in `encoding`; adds the
// located message when it is not.
bool CheckValueEncoding(Dictionary* dict, MsgList** messages, const char* value,
                        const char* variable, StringEncoding encoding) {
  // Runs before ToUtf8, so that a bad value is reported and left as it is rather than put through
  // a conversion.
  if (Unicode_IsBufferValid(value, ByteLength(value), encoding)) return true;
  AddLocated(dict, messages,
             DICT_ID("badEncodedInput") "File \"%s\" line %d: Value \"%s\" for variable "
                                        "\"%s\" is not valid in encoding \"%s\".\n",
             DICT_ID("badEncodedInputNoLine") "File \"%s\": Value \"%s\" for variable \"%s\" "
                                          "is not valid in encoding \"%s\".\n",
             DICT_ID("badEncodedInputNoFile") "Value \"%s\" for variable \"%s\" is not valid "
                                          "in encoding \"%s\".\n",
             value, variable, Unicode_EncodingEnumToName(encoding));
  return false;
}

void AddMessage(MsgList** messages, const char* format, ...) {
  // For messages that need no choice between located forms; a null list drops them before the
  // arguments are touched.
  if (messages == nullptr) return;
  va_list ap;
  va_start(ap, format);
  MsgList_VAppend(messages, format, ap);
  va_end(ap);
}

enum class WordValue { kTrue, kFalse, kDefault, kInvalid };

// Sorts a word into true, false, default or invalid, ignoring letter case. The digits match only
// as the exact texts "1" and "0", so "01" is invalid.
WordValue ParseWord(const char* text, bool allowDefault) {
  static const char* const kTrueWords[] = {"true", "t", "yes", "y", "on"};
  static const char* const kFalseWords[] = {"false", "f", "no", "n", "off"};
  static const char* const kDefaultWords[] = {"default", "dontcare", "auto"};
  // Empty text counts as true, which makes a bare name work as a switch: setting "flag" without
  // '=' stores "" and reads back as true.
  if (text[0] == '\0' || strcmp(text, "1") == 0) return WordValue::kTrue;
  if (strcmp(text, "0") == 0) return WordValue::kFalse;
  for (const char* w : kTrueWords) {
    if (strcasecmp(text, w) == 0) return WordValue::kTrue;
  }
  for (const char* w : kFalseWords) {
    if (strcasecmp(text, w) == 0) return WordValue::kFalse;
  }
  // Only a tristate can hold the third state; for a boolean, "auto" is an invalid word and yields
  // the caller's default.
  if (allowDefault) {
    for (const char* w : kDefaultWords) {
      if (strcasecmp(text, w) == 0) return WordValue::kDefault;
    }
  }
  return WordValue::kInvalid;
}

// Converts text to type into *out. def is the caller's default (or null).
// Returns false when the text did not convert (then *out holds the default).
bool Convert(const char* name, const char* text, int32_t type, const DictValue* def, DictValue* out,
             MsgList** messages) {
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      // The copy belongs to the caller of Convert, who has to store it or wipe it.
      out->string = Util_SafeStrdup(text);
      return true;
    case DICT_BOOL: {
      WordValue w = ParseWord(text, false);
      if (w == WordValue::kInvalid) {
        out->boolean = def != nullptr && def->boolean;
        AddMessage(messages,
                   DICT_ID("notBoolean") "Value \"%s\" for variable \"%s\" is not a valid boolean "
                                         "value. Using value \"%s\".\n",
                   text, name, out->boolean ? "TRUE" : "FALSE");
        return false;
      }
      out->boolean = w == WordValue::kTrue;
      return true;
    }
    case DICT_TRISTATE: {
      WordValue w = ParseWord(text, true);
      if (w == WordValue::kInvalid) {
        // The default is passed through unchecked, so a caller who gives 5 gets 5 back for an
        // invalid word; the message then shows it as "default".
        out->integer = def != nullptr ? def->integer : 0;
        AddMessage(messages,
                   DICT_ID("notTristate") "Value \"%s\" for variable \"%s\" is not a valid "
                                          "tristate value. Using value \"%s\".\n",
                   text, name,
                   out->integer == 1 ? "TRUE" : (out->integer == 0 ? "FALSE" : "default"));
        return false;
      }
      out->integer = w == WordValue::kTrue ? 1 : (w == WordValue::kFalse ? 0 : -1);
      return true;
    }
    case DICT_LONG: {
      int32_t fallback = def != nullptr ? def->integer : 0;
      // Empty text is a valid zero here and does not fall back to the default: "none =" read with
      // default 42 gives 0.
      if (text[0] == '\0') {
        out->integer = 0;
        return true;
      }
      char* end = nullptr;
      errno = 0;
      // Base 0 lets the prefix choose the radix: "0x10" is 16, "010" is 8 and "10" is 10.
      long v = strtol(text, &end, 0);
      bool ok = true;
      // Covers both widths of long: a 32-bit long reports ERANGE, a 64-bit one returns a value
      // outside the int32 range. The text gets a second chance as an unsigned 32-bit number before
      // it is refused.
      if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) {
        errno = 0;
        unsigned long u = strtoul(text, &end, 0);
        // The sign is tested as well because strtoul negates instead of failing:
        // "-18446744073709551615" would wrap to 1 where long has 64 bits and pass the size check.
        if (errno == ERANGE || u > UINT32_MAX || text[strspn(text, " \t")] == '-') {
          out->integer = fallback;
          AddMessage(messages,
                     DICT_ID("integerOutOfRange") "Value \"%s\" for variable \"%s\" is out of "
                                                  "range. Using value \"%d\".\n",
                     text, name, out->integer);
          return false;
        }
        // Keeps the 32-bit pattern, so "4294967295" becomes -1 and "0x80000000" becomes the
        // smallest int32.
        v = static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(u)));
      }
      // No digits at all leaves end at the start of the text, and trailing characters leave it
      // before the terminator, as in "12abc". Both count as invalid.
      if (errno == EINVAL || end == text || *end != '\0') ok = false;
      if (!ok) {
        out->integer = fallback;
        AddMessage(messages,
                   DICT_ID("notInteger") "Value \"%s\" for variable \"%s\" is not a valid integer "
                                         "value. Using value \"%d\".\n",
                   text, name, out->integer);
        return false;
      }
      out->integer = static_cast<int32_t>(v);
      return true;
    }
    case DICT_DOUBLE: {
      char* end = nullptr;
      errno = 0;
      double v = strtod(text, &end);
      if (errno == ERANGE) {
        out->floating = def != nullptr ? def->floating : 0.0;
        AddMessage(messages,
                   DICT_ID("doubleOutOfRange") "Value \"%s\" for variable \"%s\" is out of range. "
                                               "Using value \"%f\".\n",
                   text, name, out->floating);
        return false;
      }
      // Unlike the integer types, empty text is refused here: strtod consumes nothing, end equals
      // text, and the default is used.
      if (end == text || *end != '\0') {
        out->floating = def != nullptr ? def->floating : 0.0;
        AddMessage(messages,
                   DICT_ID("notFloat") "Value \"%s\" for variable \"%s\" is not a valid floating "
                                       "point value. Using value \"%f\".\n",
                   text, name, out->floating);
        return false;
      }
      out->floating = v;
      return true;
    }
    case DICT_INT64: {
      char* end = nullptr;
      errno = 0;
      // A leading minus is accepted and wraps modulo 2^64, and the cast below turns it back: "-5"
      // is read as 18446744073709551611 and stored as -5. Positive texts above the signed maximum
      // come out negative in the same way.
      unsigned long long v = strtoull(text, &end, 0);
      if (errno == ERANGE) {
        out->integer64 = def != nullptr ? def->integer64 : 0;
        AddMessage(messages,
                   DICT_ID("integer64OutOfRange") "Value \"%s\" for variable \"%s\" is out of "
                                                  "range. Using value \"%I64d\".\n",
                   text, name, static_cast<long long>(out->integer64));
        return false;
      }
      // Empty text passes this test with v at 0, matching DICT_LONG; text without digits or with a
      // tail does not.
      if (errno == EINVAL || (end == text && text[0] != '\0') || *end != '\0') {
        out->integer64 = def != nullptr ? def->integer64 : 0;
        AddMessage(messages,
                   DICT_ID("notInteger64") "Value \"%s\" for variable \"%s\" is not a valid "
                                           "integer value. Using value \"%I64d\".\n",
                   text, name, static_cast<long long>(out->integer64));
        return false;
      }
      out->integer64 = static_cast<int64_t>(v);
      return true;
    }
    default:
      NOT_IMPLEMENTED();
  }
}

// The default as a DictValue of type, or null when absent.
bool ReadDefault(const void* def, int32_t type, DictValue* out) {
  // With no default, out is left as it was, and the false result tells the caller to use zero
  // values.
  if (def == nullptr) return false;
  *out = DictValue{};
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      // Strings have one more level: def points to the caller's char pointer. The result only
      // borrows that string, so Dictionary_Get copies it before storing it in an entry.
      out->string = *static_cast<char* const*>(def);
      break;
    case DICT_BOOL:
      out->boolean = *static_cast<const bool*>(def);
      break;
    case DICT_LONG:
    case DICT_TRISTATE:
      out->integer = *static_cast<const int32_t*>(def);
      break;
    case DICT_DOUBLE:
      out->floating = *static_cast<const double*>(def);
      break;
    case DICT_INT64:
      out->integer64 = *static_cast<const int64_t*>(def);
      break;
    default:
      NOT_IMPLEMENTED();
  }
  return true;
}

// Marks control characters, 0x7F and above, and the backslash for escaping, so a rejected line
// stays on one log line and a literal backslash cannot be mistaken for an escape. The caller
// releases the result.
char* EscapeForLog(const char* text) {
  int32_t table[256] = {};
  for (int b = 0; b < 0x20; b++) table[b] = 1;
  for (int b = 0x7F; b < 256; b++) table[b] = 1;
  table[static_cast<unsigned char>('\\')] = 1;
  char* escaped = Escape_DoString("\\x", table, text, strlen(text), nullptr);
  // Callers log and release the result without a check, so a failed escape yields an empty string
  // instead of null.
  return escaped != nullptr ? escaped : Util_SafeStrdup("");
}

// Settles the encoding: by name, or by number when name is null.
bool DictionarySetEncoding(Dictionary* dict, const char* name, StringEncoding encoding,
                           MsgList** messages) {
  // A default that does not resolve is reported under the name "default".
  const char* label = name;
  // When a name is given, the encoding argument is overwritten and has no effect.
  if (name != nullptr) {
    encoding = Unicode_EncodingNameToEnum(name);
  } else {
    encoding = Unicode_ResolveEncoding(encoding);
    label = "default";
  }
  if (encoding == STRING_ENCODING_UNKNOWN) {
    AddLocated(dict, messages,
               DICT_ID("unknownEncoding") "File \"%s\" (line %d) specifies a character encoding "
                                          "(%s) that is not supported.\n",
               DICT_ID("unknownEncodingNoLine") "File \"%s\": Character encoding \"%s\" is not "
                                                "supported.\n",
               DICT_ID("unknownEncodingNoFile") "Character encoding \"%s\" is not supported.\n",
               label);
    return false;
  }
  // A dictionary has one encoding until it is cleared. Repeating the same one is accepted; a
  // different one is refused, also when it is the default of a second load that did not clear.
  if (dict->encoding != STRING_ENCODING_UNKNOWN) {
    if (dict->encoding == encoding) {
      // Values are UTF-8 already; converting them again would garble them.
      return true;
    }
    const char* current = Unicode_EncodingEnumToName(dict->encoding);
    AddLocated(dict, messages,
               DICT_ID("hasEncoding") "File \"%s\" (line %d) already has encoding \"%s\".\n",
               DICT_ID("hasEncodingNoLine") "File \"%s\" already has encoding \"%s\".\n",
               DICT_ID("hasEncodingNoFile") "The dictionary already has encoding \"%s\".\n",
               current);
    return false;
  }
  // All values are checked before the first is converted. With a single pass, a bad third value
  // would leave two values in UTF-8 and the rest in the file's encoding.
  for (auto& e : dict->entries) {
    if ((e->type == DICT_ANY || e->type == DICT_STRING) && e->value.string != nullptr &&
        !CheckValueEncoding(dict, messages, e->value.string, e->name, encoding)) {
      return false;
    }
  }
  for (auto& e : dict->entries) {
    // Entries already converted to a number or flag have no text left to convert.
    if ((e->type == DICT_ANY || e->type == DICT_STRING) && e->value.string != nullptr) {
      ToUtf8(&e->value.string, encoding);
    }
  }
  // Set last, so a refused encoding leaves the dictionary as undecided as it was, and another one
  // can be tried.
  dict->encoding = encoding;
  return true;
}

// The three names, in any letter case, that make a file line a declaration of the encoding; such a
// line does not become an entry.
bool IsEncodingName(const char* name) {
  return strcasecmp(name, ".encoding") == 0 || strcasecmp(name, "config.encoding") == 0 ||
         strcasecmp(name, "preferences.encoding") == 0;
}

// 0 accepted, 1 rejected (reading goes on), 2 fatal.
int DictionaryParseReadLine(Dictionary* dict, char* line, char* name, char* value,
                            MsgList** messages) {
  // Counted before anything can fail, so messages number lines from 1 and zero stays free to mean
  // "no line". The function takes over the strings passed in: a path that returns either stores
  // them in the dictionary or wipes them.
  dict->lineNumber++;
  // A line without a name is either blank, a comment or a syntax error; the first two are kept so
  // that Dictionary_GetLines can give them back.
  if (name == nullptr) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\0' || *p == '#') {
      dict->lines.push_back({line, nullptr});
      return 0;
    }
    char* escaped = EscapeForLog(line);
    TOVA_Log("%s: syntax error with line, \"%s\".\n", "DictionaryParseReadLine", escaped);
    WipeFree(escaped);
    WipeFree(line);
    if (messages != nullptr) {
      if (dict->fileName == nullptr) {
        MsgList_Append(messages, DICT_ID("read.syntaxErrorNoFile") "Syntax error.\n");
      } else {
        MsgList_Append(messages, DICT_ID("read.syntaxError") "File \"%s\" line %d: Syntax error.\n",
                       dict->fileName, dict->lineNumber);
      }
    }
    return 2;
  }
  // Tested before the check for a leading dot, since ".encoding" would otherwise be dropped as an
  // unrecognized metavariable.
  if (IsEncodingName(name)) {
    WipeFree(line);
    bool ok = DictionarySetEncoding(dict, value, STRING_ENCODING_UNKNOWN, messages);
    WipeFree(name);
    WipeFree(value);
    // A refused declaration counts like a duplicate: reading goes on, but the load ends up
    // returning false.
    return ok ? 0 : 1;
  }
  if (name[0] == '.') {
    TOVA_Log("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n", "DictionaryParseReadLine",
             dict->fileName != nullptr ? dict->fileName : "", dict->lineNumber, name);
    WipeFree(line);
    WipeFree(name);
    WipeFree(value);
    // Reported as accepted, so an unknown dotted name is logged without making the load fail.
    return 0;
  }
  // The first definition wins: after "Key = 1" and "key = 2" the value is 1. The second line is
  // still kept as text, without an entry.
  if (dict->Find(name) != nullptr) {
    AddLocated(dict, messages,
               DICT_ID("alreadyDefined") "File \"%s\" line %d: Variable \"%s\" is already "
                                         "defined.\n",
               DICT_ID("alreadyDefinedNoLine") "File \"%s\": Variable \"%s\" is already defined.\n",
               DICT_ID("alreadyDefinedNoFile") "Variable \"%s\" is already defined.\n", name);
    dict->lines.push_back({line, nullptr});
    WipeFree(name);
    WipeFree(value);
    return 1;
  }
  if (!IsAsciiName(name)) {
    if (messages != nullptr) {
      MsgList_Append(messages,
                     DICT_ID("nameNotASCII") "File \"%s\" line %d: Variable \"%s\" is not valid "
                                             "ASCII.\n",
                     dict->fileName != nullptr ? dict->fileName : "", dict->lineNumber, name);
    }
    WipeFree(line);
    WipeFree(name);
    WipeFree(value);
    return 2;
  }
  // With the encoding known, the value is checked and converted before it is stored. While it is
  // unknown, the raw bytes are stored and DictionarySetEncoding deals with them later.
  if (dict->encoding != STRING_ENCODING_UNKNOWN) {
    if (!CheckValueEncoding(dict, messages, value, name, dict->encoding)) {
      WipeFree(line);
      WipeFree(name);
      WipeFree(value);
      return 2;
    }
    ToUtf8(&value, dict->encoding);
  }
  Entry* entry = dict->Add(name, DICT_ANY);
  // The entry takes over the value buffer itself, so only the name, which Add copied, is wiped
  // below.
  entry->value.string = value;
  dict->lines.push_back({line, entry});
  WipeFree(name);
  return 0;
}

// Reads every line of stream; false when the load fails.
bool DictionaryReadLines(Dictionary* dict, FILE* stream, bool* declaredEncoding,
                         MsgList** messages) {
  int rejected = 0;
  StringEncoding before = dict->encoding;
  for (;;) {
    char* line = nullptr;
    char* name = nullptr;
    char* value = nullptr;
    int r = DictLL_ReadLine(stream, &line, &name, &value);
    // A result of 1 ends the input and 0 is a read error; anything else goes on to be parsed as a
    // line.
    if (r == 1) break;
    if (r == 0) {
      if (messages != nullptr) {
        MsgList_Append(messages, DICT_ID("read.readError") "File \"%s\" line %d: %s.\n",
                       dict->fileName, dict->lineNumber, Err_LastErrorString());
      }
      return false;
    }
    // Must be worked out before the call below, which wipes the name.
    bool isEncodingLine = name != nullptr && IsEncodingName(name);
    int result = DictionaryParseReadLine(dict, line, name, value, messages);
    if (isEncodingLine) *declaredEncoding = true;
    if (result == 2) return false;
    // The count is raised before the comparison, so 100 rejected lines are read past and the 101st
    // stops the load.
    if (result == 1 && ++rejected > 100) {
      TOVA_Log("%s: \"%s\" line %d: too many duplicate entries in dictionary, quitting.\n",
               "DictionaryReadLines", dict->fileName, dict->lineNumber);
      return false;
    }
  }
  (void)before;
  // Entries from a file with rejected lines stay in the dictionary, but the caller still learns
  // that it was not read cleanly.
  return rejected == 0;
}

}  // namespace

Dictionary* Dictionary_Create() {
  return new Dictionary();
}

void Dictionary_Free(Dictionary* dict) {
  if (dict == nullptr) return;
  Dictionary_Clear(dict);
  delete dict;
}

void Dictionary_Clear(Dictionary* dict) {
  // The index goes first, because its keys are views of names that are freed with the entries.
  // Pointers handed out earlier by Dictionary_Get into entries are dead after this.
  dict->index.clear();
  dict->entries.clear();
  dict->ClearLines();
  dict->encoding = STRING_ENCODING_UNKNOWN;
}

StringEncoding Dictionary_GetEncoding(const Dictionary* dict) {
  return dict->encoding;
}

char* Dictionary_GetLines(const Dictionary* dict) {
  DynBuf out;
  DynBuf_Init(&out);
  // One block of the final size: the lines hold the values.
  size_t total = 1;
  // Adds one byte per line for its newline, on top of the one for the terminator: lines "a = 1"
  // and "" need 1 + 6 + 1 = 8 bytes.
  for (const Line& l : dict->lines) total += strlen(l.text) + 1;
  if (!DynBuf_Enlarge(&out, total)) Panic("Failed to marshal lines (%zu bytes)\n", total);
  for (const Line& l : dict->lines) {
    if (!DictLL_MarshalLine(&out, nullptr, l.text)) {
      Panic("Failed to marshal line: %s\n", l.text);
    }
  }
  // Appends the terminating zero byte, so that the detached block is a C string.
  DynBuf_Append(&out, "", 1);
  return static_cast<char*>(DynBuf_Detach(&out));
}

bool Dictionary_Load(Dictionary* dict, const char* path, MsgList** messages) {
  return DictionaryLoad(dict, path, true, STRING_ENCODING_DEFAULT, messages);
}

bool DictionaryLoad(Dictionary* dict, const char* path, bool clear, StringEncoding defaultEncoding,
                    MsgList** messages) {
  FILE* stream = nullptr;
  bool isStdin = false;
  const char* fileName = path;
  // The stream reads through this buffer instead of one the C library
  // would free with the file's bytes in it; zeroed once the file is closed.
  struct StreamBuffer {
    // Must outlive the stream that uses it, which is why each return after a successful open
    // closes the stream first.
    char bytes[BUFSIZ];
    // explicit_bzero is used because a plain memset on memory about to go out of scope may be
    // optimised away.
    ~StreamBuffer() { explicit_bzero(bytes, sizeof(bytes)); }
  } streamBuffer;
  if (path != nullptr) {
    if (strcmp(path, "-") == 0) {
      stream = stdin;
      isStdin = true;
      fileName = "<stdin>";
    } else {
      stream = Win32U_fopen(path, "rb");
      if (stream == nullptr) {
        // Fetched before logging, since the calls that follow may change the error it describes.
        const char* why = Err_LastErrorString();
        TOVA_Log("%s: Cannot open file \"%s\": %s.\n", "DictionaryLoad", path, why);
        AddMessage(messages, DICT_ID("load.openFailed") "Cannot open file \"%s\": %s.\n", path,
                   why);
        return false;
      }
      // setvbuf has to come before the first read from the stream.
      setvbuf(stream, streamBuffer.bytes, _IOFBF, sizeof(streamBuffer.bytes));
      struct stat st;
      // Opening a directory for reading can succeed on POSIX systems, so success of the open is
      // not enough. Asking the open stream rather than the path examines the very file that will
      // be read.
      if (fstat(fileno(stream), &st) != 0) {
        const char* why = Err_LastErrorString();
        TOVA_Log("%s: Unable to get information about file \"%s\": %s.\n", "DictionaryLoad", path,
                 why);
        AddMessage(messages,
                   DICT_ID("load.statFailed") "Unable to get information about file \"%s\": %s.\n",
                   path, why);
        fclose(stream);
        return false;
      }
      if (S_ISDIR(st.st_mode)) {
        TOVA_Log("%s: \"%s\" is a directory.\n", "DictionaryLoad", path);
        AddMessage(messages, DICT_ID("load.isDirectory") "\"%s\" is a directory.\n", path);
        fclose(stream);
        return false;
      }
    }
  }
  // Clearing waits until the file has been opened and checked, so a missing file leaves the old
  // contents in place.
  if (clear) Dictionary_Clear(dict);
  if (path == nullptr) return true;

  dict->fileName = fileName;
  dict->lineNumber = 0;
  bool hadMark = false;
  // Standard input may be a pipe, which cannot be rewound, so only a named file is probed for a
  // UTF-8 byte-order mark.
  if (!isStdin) {
    unsigned char mark[3];
    size_t n = fread(mark, 1, 3, stream);
    if (n == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) {
      hadMark = true;
    } else {
      // Returns the probed bytes to the reader. In a file shorter than three bytes the probe also
      // set the end-of-file flag, which rewind clears.
      rewind(stream);
    }
  }
  bool declared = false;
  bool ok = DictionaryReadLines(dict, stream, &declared, messages);
  // Reading is over, so complaints about the encoding now belong to the file as a whole and take
  // the form without a line.
  dict->lineNumber = 0;
  if (ok && !declared) {
    bool settled = false;
    // The mark is a strong hint but not binding: UTF-8 is tried first, and if a value is invalid
    // in it the default gets its turn. When the default is UTF-8 already, one attempt below is
    // enough.
    if (hadMark && Unicode_ResolveEncoding(defaultEncoding) != STRING_ENCODING_UTF8) {
      // Drop only what this attempt said: earlier messages stay the caller's.
      MsgList* mark = messages != nullptr ? *messages : nullptr;
      settled = DictionarySetEncoding(dict, nullptr, STRING_ENCODING_UTF8, messages);
      if (!settled && messages != nullptr) {
        // New messages are put at the head of the list, so removing nodes until the remembered
        // head returns takes away those of the failed attempt.
        while (*messages != mark) {
          MsgList* node = *messages;
          *messages = node->next;
          // Cut loose before it is freed, so that freeing the node does not take the rest of the
          // list with it.
          node->next = nullptr;
          MsgList_Free(node);
        }
      }
    }
    if (!settled && !DictionarySetEncoding(dict, nullptr, defaultEncoding, messages)) {
      AddMessage(messages,
                 DICT_ID("badDefaultEncoding") "An error occurred while decoding file \"%s\" "
                                               "using the default character encoding.\n",
                 fileName);
      ok = false;
    }
  }
  // The name belongs to the caller and may be gone after this call; null also makes later messages
  // use the form without a file.
  dict->fileName = nullptr;
  if (!isStdin) fclose(stream);
  return ok;
}

void* Dictionary_Get(Dictionary* dict, const void* defaultValue, int32_t type, const char* name) {
  DictValue def{};
  // Reads the caller's default once, as the requested type; a default of another type would be
  // misread.
  bool hasDefault = ReadDefault(defaultValue, type, &def);
  Entry* entry = dict->Find(name);
  if (entry != nullptr) {
    // The first typed read fixes the type. Later reads return the stored value without converting
    // it again, so a name should be read with one type throughout.
    if (entry->type == DICT_ANY && type != DICT_ANY) {
      DictValue converted{};
      const char* text = entry->value.string != nullptr ? entry->value.string : "";
      // The outcome is stored even when the text is invalid: "12abc" read with default 42 turns
      // the entry into 42 for good. No message list is passed, so this goes unreported.
      Convert(name, text, type, hasDefault ? &def : nullptr, &converted, nullptr);
      if (type == DICT_STRING) {
        // The text itself becomes the string value.
        WipeFree(converted.string);
      } else {
        // The text has to be released before the assignment below, which overwrites the only
        // pointer to it.
        WipeFree(entry->value.string);
        entry->value = converted;
      }
      entry->type = type;
    }
    return &entry->value;
  }
  // Trivial defaults answer with shared constants and create nothing.
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      if (!hasDefault || def.string == nullptr) return &gSharedZero;
      break;
    case DICT_BOOL:
      // Both possible answers are shared constants, so asking for an absent boolean does not
      // create an entry.
      return (hasDefault && def.boolean) ? &gSharedTrue : &gSharedZero;
    case DICT_LONG:
    case DICT_TRISTATE:
      if (!hasDefault || def.integer == 0) return &gSharedZero;
      if (def.integer == -1) return &gSharedMinusOne;
      break;
    case DICT_DOUBLE:
      if (!hasDefault || def.floating == 0.0) return &gSharedZero;
      break;
    case DICT_INT64:
      if (!hasDefault || def.integer64 == 0) return &gSharedZero;
      break;
    default:
      NOT_IMPLEMENTED();
  }
  // Any other default needs storage that outlives the call, so it becomes an entry. Later reads of
  // that name then return this value, even if they bring a different default.
  Entry* created = dict->Add(name, type);
  created->value = def;
  if (type == DICT_ANY || type == DICT_STRING) {
    // The entry frees its string on destruction, so it needs a copy and must not keep the caller's
    // pointer.
    created->value.string = Util_SafeStrdup(def.string);
  }
  created->isDefault = true;
  return &created->value;
}

int32_t Dictionary_GetEntryType(Dictionary* dict, const char* name) {
  Entry* entry = dict->Find(name);
  return entry != nullptr ? entry->type : -1;
}

bool Dictionary_IsDefined(Dictionary* dict, const char* name) {
  return dict->Find(name) != nullptr;
}

bool Dictionary_NotSet(Dictionary* dict, const char* name) {
  Entry* entry = dict->Find(name);
  return entry == nullptr || entry->isDefault;
}

void Dictionary_SetFromString(Dictionary* dict, const char* text, bool reportDuplicate,
                              MsgList** messages) {
  const char* eq = strchr(text, '=');
  // The name as a string of its own for the messages, zeroed when it goes.
  std::unique_ptr<char, void (*)(void*)> nameCopy(
      eq != nullptr ? Util_SafeStrndup(text, static_cast<size_t>(eq - text))
                    : Util_SafeStrdup(text),
      &DictLL_WipeFree);
  const char* name = nameCopy.get();
  // Without '=' the whole text is the name and the value is empty, which later reads as true for a
  // boolean and as 0 for an integer.
  const char* value = eq != nullptr ? eq + 1 : "";
  Entry* entry = dict->Find(name);
  if (entry == nullptr) {
    Entry* created = dict->Add(name, DICT_ANY);
    created->value.string = Util_SafeStrdup(value);
    return;
  }
  if (reportDuplicate) {
    AddMessage(messages, DICT_ID("alreadyDefined.string") "Variable \"%s\" is already defined.\n",
               name);
    return;
  }
  if (entry->type == DICT_ANY || entry->type == DICT_STRING) {
    // Setting the same text again leaves the buffer alone, so a string pointer read earlier stays
    // valid; a different text replaces the buffer.
    if (entry->value.string == nullptr || strcmp(entry->value.string, value) != 0) {
      WipeFree(entry->value.string);
      entry->value.string = Util_SafeStrdup(value);
    }
  } else {
    // A text that does not convert keeps the value the entry had; the
    // message names that value.
    DictValue converted{};
    // Passed as the default, so that on failure Convert names the current value in its message.
    DictValue old = entry->value;
    if (Convert(name, value, entry->type, &old, &converted, messages)) {
      entry->value = converted;
    }
  }
  entry->isDefault = false;
}
