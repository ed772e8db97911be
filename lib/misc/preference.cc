/*
 * Answers settings by name from six dictionaries that are filled once and then searched in a fixed
 * order under one recursive lock. Preference_Init builds the state privately and publishes it
 * through an atomic pointer, so a reader finds either no state, and gets its default, or a
 * finished one. Reads go through Lookup, and the typed getters copy the value out before they
 * release the lock. The Config_ functions format a key and hand it to the matching Preference_
 * function.
 */
#include "lib/misc/preference.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "lib/dict/dictionary.h"
#include "lib/file/file_lock.h"
#include "lib/misc/app_data.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/msg_list.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/user/userlock.h"

namespace {

// The index is the lookup priority and is shared by dicts and paths: 0 product settings.ini, 1
// start-up items, which have no path, 2 user preferences.ini, 3 user config.ini, 4 and 5 product
// config.ini. Moving a source to another index changes who wins.
constexpr int kSlots = 6;

// One per process, published once and never freed. The lock guards every
// dictionary.
struct PreferenceState {
  MXUserRecLock* lock = nullptr;
  Dictionary* dicts[kSlots] = {};
  char* paths[kSlots] = {};
};

std::atomic<PreferenceState*> gPreferenceState{nullptr};

// For a state that was not published, so no reader can hold a pointer into it. Paths left null are
// fine for free.
void PreferenceStateFree(PreferenceState* state) {
  for (int i = 0; i < kSlots; i++) {
    Dictionary_Free(state->dicts[i]);
    free(state->paths[i]);
  }
  MXUser_DestroyRecLock(state->lock);
  delete state;
}

void LoadSlot(PreferenceState* state, int slot) {
  const char* path = state->paths[slot];
  if (path == nullptr) return;
  MsgList* messages = nullptr;
  // A failed load is not fatal. A syntax error ends up here as well as a missing file, and
  // start-up goes on with whatever the dictionary holds.
  if (!Dictionary_Load(state->dicts[slot], path, &messages)) {
    MsgList_Log(messages);
    TOVA_Log("PREF Optional preferences file not found at %s. Using default values.\n", path);
  }
  MsgList_Free(messages);
}

PreferenceState* PreferenceStateCreate(bool allowUserFiles) {
  auto* state = new PreferenceState();
  state->lock = MXUser_CreateRecLock("preferenceLock", 0xF0007100);
  for (int i = 0; i < kSlots; i++) state->dicts[i] = Dictionary_Create();

  // Slot numbers below are 1-based as the lookup order names them.
  state->paths[4] = Util_GetProductAppDataFilePath("config.ini");
  // Slot 4 must load before the user paths are chosen, because its disableUserPreferences decides
  // whether they are set at all. A path left null makes LoadSlot return and its dictionary stay
  // empty.
  LoadSlot(state, 4);
  bool noUser = false;
  bool* disable = static_cast<bool*>(
      Dictionary_Get(state->dicts[4], &noUser, DICT_BOOL, "disableUserPreferences"));
  bool disabled = *disable;
  if (disabled) {
    TOVA_Log("PREF Disabling user preferences because disableUserPreferences is set.\n");
  }
  state->paths[0] = Util_GetProductAppDataFilePath("settings.ini");
  state->paths[5] = Util_GetProductAppDataFilePath("config.ini");
  if (!disabled && allowUserFiles) {
    state->paths[3] = Util_GetUserAppDataFilePath("config.ini");
    state->paths[2] = Util_GetUserAppDataFilePath("preferences.ini");
  }
  LoadSlot(state, 0);
  LoadSlot(state, 5);
  LoadSlot(state, 3);
  if (state->paths[2] != nullptr) {
    int err = 0;
    // Only this file is read under a file lock. Without a token it is still read, and just the
    // unlock is skipped.
    FileLockToken* token = FileLock_Lock(state->paths[2], true, 3500, &err, nullptr);
    LoadSlot(state, 2);
    if (token != nullptr) FileLock_Unlock(token, nullptr, nullptr);
  }
  return state;
}

PreferenceState* State() {
  return gPreferenceState.load(std::memory_order_acquire);
}

// The lookup; call with the lock held.
void* Lookup(PreferenceState* state, const void* defaultValue, int type, const char* key) {
  for (int i = 0; i < kSlots; i++) {
    int32_t stored = Dictionary_GetEntryType(state->dicts[i], key);
    if (stored >= 0) {
      // A key read before with another type answers the default rather than
      // letting the caller read the value as what it is not.
      if (stored != DICT_ANY && stored != type) return const_cast<void*>(defaultValue);
      return Dictionary_Get(state->dicts[i], defaultValue, type, key);
    }
  }
  // No slot has the key. Asking slot 2 leaves the default stored there, so the first default
  // sticks: reading "missing" with 5 and then with 7 gives 5 both times.
  return Dictionary_Get(state->dicts[2], defaultValue, type, key);
}

char* GetString(const char* defaultValue, const char* key, bool checked) {
  PreferenceState* state = State();
  if (state == nullptr) {
    TOVA_Log("PREF early PreferenceGet(%s), using default\n", key);
    if (defaultValue == nullptr) return nullptr;
    return checked ? Util_SafeStrdup(defaultValue) : strdup(defaultValue);
  }
  MXUser_AcquireRecLock(state->lock);
  // A string value is handled as a pointer to char*, hence the address of defaultValue. The result
  // may point at this very parameter, so it must be read before the function returns.
  char* const* value = static_cast<char* const*>(Lookup(state, &defaultValue, DICT_STRING, key));
  char* copy = nullptr;
  // Copied under the lock, because Preference_SetFromString on another thread may replace the
  // entry.
  if (*value != nullptr) copy = checked ? Util_SafeStrdup(*value) : strdup(*value);
  MXUser_ReleaseRecLock(state->lock);
  return copy;
}

}  // namespace

bool Preference_Init() {
  if (State() != nullptr) return true;
  PreferenceState* state = PreferenceStateCreate(true);
  PreferenceState* expected = nullptr;
  // Two threads may both have built a state. One exchange succeeds, and the loser frees its own
  // copy and uses the published one.
  if (!gPreferenceState.compare_exchange_strong(expected, state)) PreferenceStateFree(state);
  return true;
}

const void* PreferenceGet(const void* defaultValue, int type, const char* key) {
  PreferenceState* state = State();
  if (state == nullptr) {
    TOVA_Log("PREF early PreferenceGet(%s), using default\n", key);
    return defaultValue;
  }
  MXUser_AcquireRecLock(state->lock);
  const void* value = Lookup(state, defaultValue, type, key);
  MXUser_ReleaseRecLock(state->lock);
  return value;
}

bool Preference_GetBool(bool defaultValue, const char* key) {
  PreferenceState* state = State();
  // Going through PreferenceGet gets the early read logged. The result may point at defaultValue,
  // which lives until this return.
  if (state == nullptr) return *static_cast<const bool*>(PreferenceGet(&defaultValue, 2, key));
  MXUser_AcquireRecLock(state->lock);
  bool value = *static_cast<const bool*>(Lookup(state, &defaultValue, DICT_BOOL, key));
  MXUser_ReleaseRecLock(state->lock);
  return value;
}

int32_t Preference_GetInt(int32_t defaultValue, const char* key) {
  PreferenceState* state = State();
  if (state == nullptr) return *static_cast<const int32_t*>(PreferenceGet(&defaultValue, 3, key));
  MXUser_AcquireRecLock(state->lock);
  int32_t value = *static_cast<const int32_t*>(Lookup(state, &defaultValue, DICT_LONG, key));
  MXUser_ReleaseRecLock(state->lock);
  return value;
}

char* Preference_GetString(const char* defaultValue, const char* key) {
  return GetString(defaultValue, key, true);
}

char* Preference_GetStringUnchecked(const char* defaultValue, const char* key) {
  return GetString(defaultValue, key, false);
}

bool Preference_NotSet(const char* key) {
  PreferenceState* state = State();
  if (state == nullptr) return true;
  MXUser_AcquireRecLock(state->lock);
  bool notSet = true;
  for (int i = 0; i < kSlots && notSet; i++) {
    notSet = Dictionary_NotSet(state->dicts[i], key);
  }
  MXUser_ReleaseRecLock(state->lock);
  return notSet;
}

void Preference_SetFromString(const char* item, bool replace) {
  PreferenceState* state = State();
  VERIFY(state != nullptr);
  MXUser_AcquireRecLock(state->lock);
  // The flag is inverted because this call is told whether to keep an existing entry.
  Dictionary_SetFromString(state->dicts[1], item, !replace, nullptr);
  MXUser_ReleaseRecLock(state->lock);
}

bool Config_GetBool(bool defaultValue, const char* keyFormat, ...) {
  char key[1024];
  va_list ap;
  va_start(ap, keyFormat);
  // For example, "%s.%d" with "tls" and 1 gives the key "tls.1".
  Str_Vsnprintf(key, sizeof key, keyFormat, ap);
  va_end(ap);
  return Preference_GetBool(defaultValue, key);
}

char* Config_GetString(const char* defaultValue, const char* keyFormat, ...) {
  char key[1024];
  va_list ap;
  va_start(ap, keyFormat);
  Str_Vsnprintf(key, sizeof key, keyFormat, ap);
  va_end(ap);
  return Preference_GetString(defaultValue, key);
}

bool Config_NotSet(const char* keyFormat, ...) {
  char key[1024];
  va_list ap;
  va_start(ap, keyFormat);
  Str_Vsnprintf(key, sizeof key, keyFormat, ap);
  va_end(ap);
  return Preference_NotSet(key);
}
