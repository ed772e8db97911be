// The user-message module: per-thread lists of catalogue messages that the
// runtime leaves for its caller, and the default console handlers.
//
// Each thread has its own list; Msg_Append and Msg_Reset touch only the
// calling thread's. Any thread may call every function.
#ifndef KYX_LIB_MISC_MSG_CATALOG_H_
#define KYX_LIB_MISC_MSG_CATALOG_H_

#include <cstdint>

#include "lib/misc/msg_list.h"

struct Dictionary;

// The calling thread's record: its messages in the order they were added.
struct MsgThreadState {
  MsgList* head;
  MsgList** tail;  // where the next message is linked (&head while empty)
};

// Adds one catalogue message (arguments captured now) at the end of the
// calling thread's list.
void Msg_Append(const char* catalogueText, ...) __attribute__((format(printf, 1, 2)));

// Frees the calling thread's list; nothing when it has none.
void Msg_Reset(bool log = false);

// The calling thread's record, or null when it has none and create is false.
MsgThreadState* MsgGetThreadState(bool create);

// The text to show for a catalogue string: dict's string for its id when one
// is given and defines it, else the English text. idBuf (when not null, 128
// bytes) receives the id. An id over 127 bytes stops the process.
const char* Msg_GetString(const char* catalogueText, Dictionary* dict, char* idBuf);

// Default handlers. Posting shows a message box (Win32U_MessageBox: standard
// error here); the others talk on the console.
void MsgPostDefault(int32_t kind, const char* unused, const char* message);
int MsgQuestionDefault(const char* const* buttons, int32_t unusedDefault, int32_t unusedCancel,
                       const char* message);
int MsgProgressDefault(const char* unused, const char* message, int32_t percentage);
int MsgHintDefault(int32_t kind, const char* unused, const char* message);

// The process's four handlers, in this order: post, question, progress,
// hint; the defaults above until set. Nothing in the service invokes them:
// they are there for a program that shows the runtime's messages its own way.
struct MsgCallbacks {
  void (*post)(int32_t kind, const char* unused, const char* message);
  int (*question)(const char* const* buttons, int32_t defaultAnswer, int32_t cancelAnswer,
                  const char* message);
  int (*progress)(const char* unused, const char* message, int32_t percentage);
  int (*hint)(int32_t kind, const char* unused, const char* message);
};
// Copies the handlers out.
void Msg_GetCallbacks(MsgCallbacks* callbacks);
// Installs the handlers (copied); null puts the defaults back.
void Msg_SetCallbacks(const MsgCallbacks* callbacks);

#endif  // KYX_LIB_MISC_MSG_CATALOG_H_
