/*
 * Reads registry values in two steps: OpenRegKey opens the key and asks for the value's type and
 * size, then, if the type fits, ReadRegValue fetches the data. The lookups build on that pair and
 * turn every failure into false. GPOReader reuses one reader for several keys by changing its root
 * and path between lookups, so the order of those changes decides which store is asked.
 */
#include "service/prefs_reader.h"

#include <strings.h>

#include <vector>

#include "foundation/log.h"
#include "platform/utf16.h"

namespace kyx {
namespace {

// A null text gives an empty string, so callers may pass the result on without a check.
std::string Narrow(const char16_t* text) {
  std::string out;
  if (text != nullptr) platform::Utf16ToUtf8(text, &out);
  return out;
}

}  // namespace

bool RegPrefsReader::OpenRegKey(platform::RegistryKey* key, const char16_t* valueName,
                                uint32_t* type, uint32_t* size, bool log) {
  if (key == nullptr || type == nullptr || size == nullptr) {
    KYX_LOG(kLogError, "RegPrefsReader::OpenRegKey()", "Invalid parameter.\n");
    return false;
  }
  uint32_t access = platform::kKeyRead | (use32BitView_ ? platform::kKeyWow64_32Key : 0);
  platform::ErrorCode err = platform::RegistryKey::Open(root_, Narrow(keyPath_), access, key);
  if (err != platform::kErrorSuccess) {
    if (log) {
      KYX_LOG(kLogTrace, "RegPrefsReader::OpenRegKey()", "Could not open pref key [%s]: err(%d).\n",
              Narrow(keyPath_).c_str(), static_cast<int>(err));
    }
    return false;
  }
  // A null data pointer asks for type and size alone, which lets the caller check the type and
  // allocate before reading.
  err = key->QueryValue(Narrow(valueName), type, nullptr, size);
  if (err != platform::kErrorSuccess) {
    if (log) {
      KYX_LOG(kLogTrace, "RegPrefsReader::OpenRegKey()", "Failed to open value [%s]: err(%d).\n",
              Narrow(valueName).c_str(), static_cast<int>(err));
    }
    // Closed here so that the key is left open only when the function returns true.
    key->Close();
    return false;
  }
  return true;
}

bool RegPrefsReader::ReadRegValue(const platform::RegistryKey& key, const char16_t* valueName,
                                  void* data, uint32_t size, bool log) {
  if (data == nullptr) {
    KYX_LOG(kLogTrace, "RegPrefsReader::ReadRegValue()", "Invalid parameter (value is NULL).\n");
    return false;
  }
  uint32_t type = 0;
  uint32_t got = size;
  platform::ErrorCode err = key.QueryValue(Narrow(valueName), &type, data, &got);
  if (err != platform::kErrorSuccess) {
    if (log) {
      KYX_LOG(kLogTrace, "RegPrefsReader::ReadRegValue()", "Failed to open value [%s]: err(%d).\n",
              Narrow(valueName).c_str(), static_cast<int>(err));
    }
    return false;
  }
  return true;
}

bool RegPrefsReader::LookupVal(const char16_t* valueName, uint32_t* value, bool log) {
  platform::RegistryKey key;
  uint32_t type = 0, size = 0;
  if (!OpenRegKey(&key, valueName, &type, &size, log)) return false;
  if (type != platform::kRegDword) {
    if (log) {
      KYX_LOG(kLogTrace, "RegPrefsReader::LookupVal()",
              "Value type for value [%s] is [%i], expected [%i].\n", Narrow(valueName).c_str(),
              static_cast<int>(type), static_cast<int>(platform::kRegDword));
    }
    return false;
  }
  // Read into a local first: a value of the wrong size never lands half in
  // the caller's default.
  uint32_t read = 0;
  // A null target or a size other than four bytes ends in failure: the null data pointer makes
  // ReadRegValue log the refusal and return false.
  if (value == nullptr || size != sizeof(read)) {
    return ReadRegValue(key, valueName, nullptr, 0, log);
  }
  if (!ReadRegValue(key, valueName, &read, sizeof(read), log)) return false;
  *value = read;
  return true;
}

// Checks the type before touching `value`, so a missing or mistyped value leaves the caller's text
// alone; only a failed read empties it. With 6 bytes of "abc" and no terminator, 6 / 2 + 1 gives 4
// characters, the last staying zero.
bool RegPrefsReader::LookupText(const char* function, uint32_t wantedType,
                                const char16_t* valueName, RCPtr<WStrObj>& value, bool log) {
  platform::RegistryKey key;
  uint32_t type = 0, size = 0;
  if (!OpenRegKey(&key, valueName, &type, &size, log)) return false;
  if (type != wantedType) {
    if (log) {
      KYX_LOG(kLogTrace, function, "Value type for value [%s] is [%i], expected [%i].\n",
              Narrow(valueName).c_str(), static_cast<int>(type), static_cast<int>(wantedType));
    }
    return false;
  }
  // Room for the data and one more zero character that is always there,
  // also for an odd size or data without its own terminator.
  RCPtr<WStrObj> text(new WStrObj(size / 2 + 1));
  // Both pointers share one object, so the characters stored through `text` below appear in
  // `value` too.
  value = text;
  std::vector<uint8_t> bytes(size);
  // An empty value skips the read: an empty vector's data() may be null, which ReadRegValue would
  // refuse, and the lookup would fail instead of giving an empty text.
  bool ok = size == 0 || ReadRegValue(key, valueName, bytes.data(), size, log);
  if (!ok) {
    value = nullptr;
    return false;
  }
  // Joins byte pairs with the low byte first, so E9 00 becomes U+00E9. With an odd size the last
  // byte has no partner and is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text->data()[i / 2] = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
  }
  return true;
}

bool RegPrefsReader::LookupStringVal(const char16_t* valueName, RCPtr<WStrObj>& value, bool log) {
  return LookupText("RegPrefsReader::LookupStringVal()", platform::kRegSz, valueName, value, log);
}

// The strings are separated by zeros, so c_str() and str() show only the first; the others are
// reached through data() and length().
bool RegPrefsReader::LookupMultiStringVal(const char16_t* valueName, RCPtr<WStrObj>& value,
                                          bool log) {
  return LookupText("RegPrefsReader::LookupMultiStringVal()", platform::kRegMultiSz, valueName,
                    value, log);
}

bool GPOReader::IsTokenDisabled(const char* token) {
  std::u16string valueName = u"Enable";
  for (const char* p = token; p != nullptr && *p != '\0'; ++p) {
    // Going through unsigned char keeps bytes above 0x7F from being sign-extended where char is
    // signed: E9 becomes 0x00E9, not 0xFFE9.
    valueName.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  }
  // Nothing but "false" disables; an empty text, "0" or "no" leaves the token enabled. Called only
  // after a successful lookup, so the text is not null.
  auto isFalse = [](const RCPtr<WStrObj>& text) {
    std::string narrow = Narrow(text->c_str());
    return strcasecmp(narrow.c_str(), "false") == 0;
  };
  RCPtr<WStrObj> text;
  if (!agentSide_) {
    SetRoot(platform::RegistryRoot::kUser);
    SetKeyPath(kGpoClientPolicyKey);
    bool found = LookupStringVal(valueName.c_str(), text, false);
    // Must be put back before the loop, or the machine's keys would be looked up in the user's
    // store.
    SetRoot(platform::RegistryRoot::kMachine);
    // The user's own store may switch a token off; it cannot overrule what
    // the machine's keys say, so anything else goes on to them.
    if (found && isFalse(text)) return true;
  }
  const char16_t* machineKeys[] = {agentSide_ ? kGpoAgentPolicyKey : kGpoClientPolicyKey,
                                   agentSide_ ? kGpoAgentProductKey : kGpoClientProductKey};
  for (const char16_t* path : machineKeys) {
    SetKeyPath(path);
    text = nullptr;
    // The first value found ends the search whichever way it answers: a policy of "true" hides a
    // product "false". A value that is not a string fails the lookup, so the next key is asked.
    if (LookupStringVal(valueName.c_str(), text, false)) return isFalse(text);
  }
  return false;
}

}  // namespace kyx
