// Dictionaries: variable names mapped to typed values, filled from
// dictionary files (lines "name = value", see dict_line.h).
//
// Values read from a file stay untyped text (UTF-8 once the file's encoding
// is known) until the first typed read converts them in place. Names compare
// without regard to ASCII letter case. A dictionary has no lock: its owner
// serialises every call. Messages go to a MsgList (null drops them).
#ifndef KYX_LIB_DICT_DICTIONARY_H_
#define KYX_LIB_DICT_DICTIONARY_H_

#include <cstdint>

#include "lib/misc/msg_list.h"
#include "lib/unicode/unicode.h"

struct Dictionary;

// Value types.
enum DictionaryType : int32_t {
  DICT_ANY = 0,  // untyped text
  DICT_STRING = 1,
  DICT_BOOL = 2,
  DICT_LONG = 3,  // signed 32-bit
  DICT_DOUBLE = 4,
  DICT_TRISTATE = 5,  // 1 true, 0 false, -1 default
  DICT_INT64 = 6,
};

// A new empty dictionary (encoding unknown); out of memory stops the process.
Dictionary* Dictionary_Create();
// Empties and frees dict (null allowed).
void Dictionary_Free(Dictionary* dict);
// Removes every entry and line; the encoding becomes unknown again.
void Dictionary_Clear(Dictionary* dict);

// DictionaryLoad with the clear flag and the default encoding.
bool Dictionary_Load(Dictionary* dict, const char* path, MsgList** messages);

// Reads path (null reads nothing, "-" standard input) into dict, emptying it
// first when clear. defaultEncoding settles the encoding of a file that
// declares none (-1: the current code page). True when the file was read
// without errors; entries read before an error stay.
bool DictionaryLoad(Dictionary* dict, const char* path, bool clear, StringEncoding defaultEncoding,
                    MsgList** messages);

// The value of name as type (see DictionaryType): a pointer into the entry,
// to a shared constant, or to a new default entry. defaultValue points to a
// value of that type (char* for strings) or is null.
void* Dictionary_Get(Dictionary* dict, const void* defaultValue, int32_t type, const char* name);

// True when an entry of that name exists (stored defaults included).
bool Dictionary_IsDefined(Dictionary* dict, const char* name);
// True when no entry exists or it holds a stored default.
bool Dictionary_NotSet(Dictionary* dict, const char* name);

// Sets from "name=value" (split at the first '=', nothing trimmed). An
// existing entry: with reportDuplicate an "already defined" message and no
// change, else it takes the value. Otherwise a new untyped entry.
void Dictionary_SetFromString(Dictionary* dict, const char* text, bool reportDuplicate,
                              MsgList** messages);

// The type of the entry of that name, or -1 when there is none.
int32_t Dictionary_GetEntryType(Dictionary* dict, const char* name);

// The dictionary's encoding, or -2 while unknown.
StringEncoding Dictionary_GetEncoding(const Dictionary* dict);

// The lines kept from the files loaded, each followed by '\n' (caller frees),
// i.e. the loaded files with comments and blank lines, in order.
char* Dictionary_GetLines(const Dictionary* dict);

#endif  // KYX_LIB_DICT_DICTIONARY_H_
