// Catalogue messages, message lists and positional formatting (modules
// `msgList` and `msgfmt`).
//
// A catalogue string is the marker "@&!*@*@(", a dotted message id, ')' and
// the English printf format, for example
// "@&!*@*@(msg.dictionary.notBoolean)Value \"%s\" ...". A text without the
// marker is carried as "@&!*@*@(msg.literal)%s" with the text as argument.
//
// A MsgList collects messages together with a copy of their arguments, taken
// when the message is raised, so that the message can be shown later. The
// newest message comes first. Lists are owned by their caller; any thread
// may use its own list.
#ifndef KYX_LIB_MISC_MSG_LIST_H_
#define KYX_LIB_MISC_MSG_LIST_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>

inline constexpr char MSG_MAGIC[] = "@&!*@*@";  // 7 bytes, then '('
inline constexpr size_t MSG_MAGIC_LEN = 7;

// Argument types of a captured argument.
enum MsgFmtArgType : int32_t {
  MSGFMT_ARG_INVALID = 0,  // a gap: no directive uses this number
  MSGFMT_ARG_INT32 = 1,
  MSGFMT_ARG_INT64 = 2,
  MSGFMT_ARG_PTR32 = 3,
  MSGFMT_ARG_PTR64 = 4,
  MSGFMT_ARG_FLOAT64 = 5,
  MSGFMT_ARG_STRING8 = 6,
  MSGFMT_ARG_STRING16 = 7,
  MSGFMT_ARG_STRING32 = 8,
  MSGFMT_ARG_ERRNO = 9,  // an error text; errorKind 2, errorCode the code
};

struct MsgFmt_Arg {
  int32_t type;
  union {
    int32_t signed32;
    uint32_t unsigned32;
    int64_t signed64;
    uint64_t unsigned64;
    double float64;
    char* string8;
    char16_t* string16;
    void* ptr;
  } v;
  int32_t errorKind;
  uint32_t errorCode;
  // The string precision while arguments are collected; null afterwards.
  // A text here at rendering time is printed instead of the value.
  const char* attached;
};
static_assert(sizeof(MsgFmt_Arg) == 32);

struct MsgList {
  MsgList* next;
  char* id;      // the message id, e.g. "msg.dictionary.notBoolean"
  char* format;  // the English format
  MsgFmt_Arg* args;
  int32_t numArgs;
};

// True when text is a catalogue string (marker, '(' and a later ')').
bool Msg_HasMsgID(const char* text);

// The English text after the id of a catalogue string, or text itself when
// it is not one.
const char* Msg_StripMSGID(const char* text);

// Adds one message in front of *list (nothing when list is null). Arguments
// are captured now. A format that cannot be captured (a bad directive,
// one argument used with two types, a gap) is a programming error: it is
// logged and the process stops.
void MsgList_Append(MsgList** list, const char* catalogueText, ...)
    __attribute__((format(printf, 2, 3)));
void MsgList_VAppend(MsgList** list, const char* catalogueText, va_list args)
    __attribute__((format(printf, 2, 0)));

// A new one-message list.
MsgList* MsgList_VCreate(const char* catalogueText, va_list args)
    __attribute__((format(printf, 1, 0)));

// Frees every node of list (null allowed).
void MsgList_Free(MsgList* list);

// Logs each message, first node first, as "[id] text" through TOVA_Log.
void MsgList_Log(const MsgList* list);

// The rendered English text of one message (caller frees), or null.
char* MsgList_Render(const MsgList* message);

// Number of messages in list.
int MsgList_Count(const MsgList* list);

// --- Positional formatting ---

using MsgFmtLitFn = int (*)(void* clientData, const char* text, int length);
using MsgFmtSpecFn = int (*)(void* clientData, const char* pos, unsigned int posLen,
                             const char* directive, unsigned int directiveLen);

// Splits format into literal text and directives; 0, or -2 for a bad
// format, or the first negative callback result.
int MsgFmt_WalkFormat(MsgFmtLitFn litFn, MsgFmtSpecFn specFn, void* clientData, const char* format);

// Splits one directive. Returns 0 or -2.
int MsgFmtSplitSpec(const char* pos, unsigned int posLen, const char* directive,
                    unsigned int directiveLen, int* position, int* flags, int* width,
                    int* precision, char* lengthMod, char* conversion);

// Captures the arguments that format uses from args. On success returns true
// with the array in *argsOut (caller frees with MsgFmt_FreeArgs) and the count
// in *numArgs (either may be null: the array is then dropped) and *error null.
// On failure returns false with a new error text in *error (caller frees).
// This build does not support the caller-buffer form (buf must be null).
bool MsgFmt_GetArgs(const char* format, va_list args, MsgFmt_Arg** argsOut, int* numArgs,
                    char** error, char* buf = nullptr, size_t* bufSize = nullptr);

void MsgFmt_FreeArgs(MsgFmt_Arg* args, int numArgs);

// Renders format with captured arguments; a new string (caller frees) or null
// when a conversion does not fit its argument or memory runs out.
char* MsgFmt_Asprintf(size_t* length, const char* format, const MsgFmt_Arg* args, int numArgs);

#endif  // KYX_LIB_MISC_MSG_LIST_H_
