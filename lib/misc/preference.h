// Preferences: settings read by name, with a type and a default.
//
// Six dictionaries answer in this order, the first holding the key wins:
//   1 the product's "settings.ini", 2 the start-up items
//   (Preference_SetFromString), 3 the user's "preferences.ini" (read under a
//   shared file lock), 4 the user's "config.ini", 5 and 6 the product's
//   "config.ini". "disableUserPreferences" in the product's "config.ini"
//   keeps both user files unread.
// Files are read once, by Preference_Init; nothing is written back. Before
// Preference_Init every read answers its default. Any thread may call
// every function.
#ifndef KYX_LIB_MISC_PREFERENCE_H_
#define KYX_LIB_MISC_PREFERENCE_H_

#include <cstdint>

// Builds and publishes the preferences once; always true.
bool Preference_Init();

// Sets one "name=value" item in the start-up dictionary (split at the first
// '=', nothing trimmed). With replace an existing entry takes the new value;
// otherwise it is kept. Only after Preference_Init.
void Preference_SetFromString(const char* item, bool replace);

// The value that answers key (a pointer into a dictionary entry, a shared
// constant or defaultValue itself); type as in the dictionary (1 string, 2
// bool, 3 int).
const void* PreferenceGet(const void* defaultValue, int type, const char* key);

bool Preference_GetBool(bool defaultValue, const char* key);
int32_t Preference_GetInt(int32_t defaultValue, const char* key);
// A new copy of the value (caller frees), or null when the value is null.
// Out of memory stops the process; the Unchecked form returns null instead.
char* Preference_GetString(const char* defaultValue, const char* key);
char* Preference_GetStringUnchecked(const char* defaultValue, const char* key);
// True when no dictionary holds a value of its own for key (stored defaults
// do not count), and before Preference_Init.
bool Preference_NotSet(const char* key);

// The same with a key formatted into 1024 bytes (cut as Str_Vsnprintf cuts).
bool Config_GetBool(bool defaultValue, const char* keyFormat, ...)
    __attribute__((format(printf, 2, 3)));
char* Config_GetString(const char* defaultValue, const char* keyFormat, ...)
    __attribute__((format(printf, 2, 3)));
bool Config_NotSet(const char* keyFormat, ...) __attribute__((format(printf, 1, 2)));

#endif  // KYX_LIB_MISC_PREFERENCE_H_
