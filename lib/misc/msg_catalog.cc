/*
 * Keeps a list of catalogue messages for each thread and supplies default handlers that show
 * messages to a user. The lists hang in one hash table keyed by thread id. Appending finds or
 * creates the calling thread's record and links at its tail; resetting swaps the record for null,
 * which makes the table free it. The message lock covers creation of the table, the handler slots
 * and the building of a message-box caption, while the progress handler has a lock of its own.
 * Questions and hints share one prompt loop that reads a number from standard input.
 */
#include "lib/misc/msg_catalog.h"

#include "lib/dict/dictionary.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/app_data.h"
#include "lib/misc/hash_table.h"
#include "lib/misc/panic.h"
#include "lib/misc/win32u.h"
#include "lib/user/userlock.h"
#include "platform/thread.h"

namespace {

// The process-wide message state: the per-thread table and its lock. Built
// once and kept for the life of the process.
std::atomic<MXUserRecLock*> gMsgLock{nullptr};
std::atomic<HashTable*> gThreadTable{nullptr};

// Callers all pass the same slot to the create-once call, so no set-up call has to come first.
MXUserRecLock* MsgLock() {
  return MXUser_CreateRecLockOnce(&gMsgLock, "msgLock", 0xFEFFFFFF);
}

// The table calls this for values it drops. Null must be accepted, because that is what Msg_Reset
// leaves under a key. The list is freed first, since its head is read from the record.
void MsgThreadStateFree(void* value) {
  auto* state = static_cast<MsgThreadState*>(value);
  if (state == nullptr) return;
  MsgList_Free(state->head);
  free(state);
}

HashTable* ThreadTable() {
  // Once the table exists, this load is the whole cost and no lock is taken. Acquire order is
  // needed so that a thread that sees the pointer can also see the table built behind it.
  HashTable* table = gThreadTable.load(std::memory_order_acquire);
  if (table != nullptr) return table;
  MXUserRecLock* lock = MsgLock();
  MXUser_AcquireRecLock(lock);
  table =
      HashTable_AllocOnce(&gThreadTable, 128, HASH_INT_KEY | HASH_FLAG_ATOMIC, MsgThreadStateFree);
  MXUser_ReleaseRecLock(lock);
  VERIFY(table != nullptr);
  return table;
}

// The id itself, widened to pointer size, is the key. It is never dereferenced; the table is
// created with integer keys.
const void* ThreadKey() {
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(kyx::platform::CurrentThreadId()));
}

}  // namespace

namespace {

// The four handler slots, under the message lock.
MsgCallbacks gCallbacks = {&MsgPostDefault, &MsgQuestionDefault, &MsgProgressDefault,
                           &MsgHintDefault};

}  // namespace

void Msg_GetCallbacks(MsgCallbacks* callbacks) {
  MXUserRecLock* lock = MsgLock();
  MXUser_AcquireRecLock(lock);
  *callbacks = gCallbacks;
  MXUser_ReleaseRecLock(lock);
}

void Msg_SetCallbacks(const MsgCallbacks* callbacks) {
  MXUserRecLock* lock = MsgLock();
  MXUser_AcquireRecLock(lock);
  // The four pointers are replaced together under the lock, so Msg_GetCallbacks cannot copy out a
  // mixture of two sets.
  gCallbacks = callbacks != nullptr ? *callbacks
                                    : MsgCallbacks{&MsgPostDefault, &MsgQuestionDefault,
                                                   &MsgProgressDefault, &MsgHintDefault};
  MXUser_ReleaseRecLock(lock);
}

MsgThreadState* MsgGetThreadState(bool create) {
  HashTable* table = ThreadTable();
  void* value = nullptr;
  bool present = HashTable_Lookup(table, ThreadKey(), &value);
  if (value != nullptr || !create) return static_cast<MsgThreadState*>(value);
  auto* state = static_cast<MsgThreadState*>(Util_SafeCalloc(1, sizeof(MsgThreadState)));
  // An empty list's tail points into the record itself, so the first append sets head without a
  // special case. For the same reason a record must not be copied or moved.
  state->tail = &state->head;
  // After a reset the key is still present with a null value, so the new record replaces that
  // null; a thread seen for the first time gets an insertion. Other threads use other keys, so
  // neither call should fail, and a failure stops the process.
  bool ok = present ? HashTable_ReplaceIfEqual(table, ThreadKey(), nullptr, state)
                    : HashTable_Insert(table, ThreadKey(), state);
  VERIFY(ok);
  return state;
}

void Msg_Append(const char* catalogueText, ...) {
  va_list args;
  va_start(args, catalogueText);
  MsgList* message = MsgList_VCreate(catalogueText, args);
  va_end(args);
  MsgThreadState* state = MsgGetThreadState(true);
  *state->tail = message;
  // This must follow the store through the old tail. The new message is a list of one, so its next
  // field is the free link.
  state->tail = &message->next;
}

void Msg_Reset(bool) {
  HashTable* table = ThreadTable();
  void* value = nullptr;
  if (!HashTable_Lookup(table, ThreadKey(), &value) || value == nullptr) return;
  // Only this thread replaces its own value, so the compare cannot lose; the
  // table's free function releases the record and its list.
  HashTable_ReplaceIfEqual(table, ThreadKey(), value, nullptr);
}

// The English result points into text and is not a copy. For "@&!*@*@(button.ok)OK" the id is
// "button.ok" and the result "OK".
const char* Msg_GetString(const char* text, Dictionary* dict, char* idBuf) {
  VERIFY(Msg_HasMsgID(text));
  const char* idStart = text + MSG_MAGIC_LEN + 1;
  const char* idEnd = strchr(idStart, ')');
  const char* english = idEnd + 1;
  // With neither a dictionary nor a buffer the id is not copied, so its length is not checked
  // either.
  if (dict == nullptr && idBuf == nullptr) return english;
  size_t idLength = static_cast<size_t>(idEnd - idStart);
  // 127 bytes and the terminator exactly fill the 128-byte buffers.
  VERIFY(idLength <= 127);
  char local[128];
  char* id = idBuf != nullptr ? idBuf : local;
  memcpy(id, idStart, idLength);
  id[idLength] = '\0';
  if (dict != nullptr) {
    // The default is null, so an id the dictionary lacks falls through to the English text.
    char* none = nullptr;
    char* const* value = static_cast<char* const*>(Dictionary_Get(dict, &none, DICT_STRING, id));
    if (value != nullptr && *value != nullptr) return *value;
  }
  return english;
}

void MsgPostDefault(int32_t kind, const char*, const char* message) {
  const char* title;
  switch (kind) {
    case 2:
      title = "@&!*@*@(msg.msg.warning)Warning";
      break;
    case 3:
      title = "@&!*@*@(msg.msg.error)Error";
      break;
    case 4:
      title = "@&!*@*@(msg.msg.configEditor)Configuration editor";
      break;
    case 8:
      title = "@&!*@*@(msg.msg.homePageInfo)Home page information";
      break;
    default:
      title = "@&!*@*@(msg.msg.info)Information";
      break;
  }
  MXUserRecLock* lock = MsgLock();
  MXUser_AcquireRecLock(lock);
  std::string caption =
      std::string(ProductState_GetName()) + " " + Msg_GetString(title, nullptr, nullptr);
  // Released before the box is shown, so that a slow display does not hold up other users of the
  // message lock.
  MXUser_ReleaseRecLock(lock);
  Win32U_MessageBox(nullptr, message, caption.c_str(), 0);
}

namespace {

// Reads a line and its number: true when the line is a number below limit
// followed by blanks only.
bool ReadChoice(int limit, int* choice, bool* ended) {
  char line[1024];
  if (fgets(line, sizeof line, stdin) == nullptr) {
    *ended = true;
    return false;
  }
  printf("\n");
  const char* p = line;
  uint64_t value = 0;
  // A digit must come first, which refuses an empty line, leading blanks and "-1".
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the line is.
    if (value > 0xFFFFFFFFu) return false;
    p++;
  }
  while (*p == '\t' || *p == '\r' || *p == ' ') p++;
  // The newline must follow the blanks, so "1x" is refused. With limit 3, "2" followed by blanks
  // gives 2, and "3" is refused.
  if (*p != '\n' || value >= static_cast<uint64_t>(limit)) return false;
  *choice = static_cast<int>(value);
  return true;
}

int AskNumber(int count) {
  // The text is used as a printf format, so its one %d must stay. Three buttons show the range
  // 0-2.
  const char* prompt =
      Msg_GetString("@&!*@*@(msg.msg.chooseNumber)Select a number from 0-%d: ", nullptr, nullptr);
  for (;;) {
    printf(prompt, count - 1);
    fflush(stdout);
    int choice = 0;
    bool ended = false;
    if (ReadChoice(count, &choice, &ended)) return choice;
    if (ended) {
      // Nobody can answer any more; the first button is the only safe choice
      // rather than asking for ever.
      printf("\n\n");
      return 0;
    }
  }
}

}  // namespace

int MsgQuestionDefault(const char* const* buttons, int32_t, int32_t, const char* message) {
  printf("\n\n%s %s:\n%s\n", ProductState_GetName(),
         Msg_GetString("@&!*@*@(msg.msg.question)Question", nullptr, nullptr), message);
  fflush(stdout);
  int count = 0;
  for (; buttons[count] != nullptr; count++) {
    printf("%d) %s\n", count, Msg_StripMSGID(buttons[count]));
  }
  printf("\n");
  // Without buttons no number could be below the limit, and the prompt would repeat until input
  // ended.
  if (count == 0) return 0;
  return AskNumber(count);
}

int MsgProgressDefault(const char*, const char* message, int32_t percentage) {
  // One line that each report overwrites; the kept text is the process's.
  static char kept[80];
  static std::atomic<MXUserRecLock*> progressLock{nullptr};
  MXUserRecLock* lock = MXUser_CreateRecLockOnce(&progressLock, "msgProgressLock", 0xFEFFFFFF);
  MXUser_AcquireRecLock(lock);
  // A negative percentage stores a new text; other reports ignore message and reuse the stored
  // one. "Copying" with -1 and then 40 ends in "Copying (40%)".
  if (percentage < 0) {
    snprintf(kept, sizeof kept, "%.79s", message != nullptr ? message : "");
  }
  char line[80];
  // 64 bytes of text plus at most 15 for the suffix, as in " (-2147483648%)", make 79, which
  // leaves room for the terminator.
  snprintf(line, sizeof line, "%.*s (%d%%)", 64, kept, percentage);
  // Padding to 79 columns wipes what a longer previous line left behind.
  printf("\r%-*.*s", 79, 79, line);
  fflush(stdout);
  // Only a value above 100 ends the line; 100 itself leaves the cursor on it.
  if (percentage > 100) printf("\n");
  MXUser_ReleaseRecLock(lock);
  return 0;
}

int MsgHintDefault(int32_t kind, const char*, const char* message) {
  printf("\n\n%s %s:\n%s\n", ProductState_GetName(),
         Msg_GetString("@&!*@*@(msg.msg.hint)Hint", nullptr, nullptr), message);
  printf("%d) %s\n", 0, Msg_GetString("@&!*@*@(button.ok)OK", nullptr, nullptr));
  int count = 1;
  if (kind == 1) {
    printf("%d) %s\n", 1, Msg_GetString("@&!*@*@(button.cancel)Cancel", nullptr, nullptr));
    count = 2;
  }
  printf("\n");
  // For a kind other than 1 the count is 1, so 0 is the only number accepted.
  int choice = AskNumber(count);
  printf("\n");
  return choice == 1 ? 1 : 0;
}
