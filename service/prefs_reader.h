// Readers of single registry values: RegPrefsReader reads one typed value
// of one key, GPOReader answers whether policy or the product's settings
// switched a token off.
//
// Readers are short-lived and used by one thread: construct one for each
// question. Every registry failure counts as a missing value.
#ifndef KYX_SERVICE_PREFS_READER_H_
#define KYX_SERVICE_PREFS_READER_H_

#include <cstdint>
#include <string>

#include "foundation/rc_object.h"
#include "platform/registry.h"

namespace kyx {

// A wide text read from the registry; always terminated by a zero
// character (not counted in length()).
class WStrObj : public RCObject {
 public:
  explicit WStrObj(size_t length) : text_(length, u'\0') {}
  char16_t* data() { return text_.data(); }
  const char16_t* c_str() const { return text_.c_str(); }
  // Characters up to the first zero.
  std::u16string str() const { return std::u16string(text_.c_str()); }
  size_t length() const { return text_.size(); }

 private:
  std::u16string text_;
};

class PrefsReader : public RCObject {
 public:
  virtual bool LookupStringVal(const char16_t* valueName, RCPtr<WStrObj>& value, bool log) = 0;
  virtual bool LookupVal(const char16_t* valueName, uint32_t* value, bool log) = 0;
};

class RegPrefsReader : public PrefsReader {
 public:
  // `keyPath` (below the machine root unless SetRoot changes it) must stay
  // alive as long as the reader.
  explicit RegPrefsReader(const char16_t* keyPath) : keyPath_(keyPath) {}

  // A REG_SZ value: true with the text in `value` (an empty value gives an
  // empty text); false, `value` untouched or emptied, otherwise.
  bool LookupStringVal(const char16_t* valueName, RCPtr<WStrObj>& value, bool log) override;
  // A REG_DWORD value: true with it in *value; false with *value untouched.
  bool LookupVal(const char16_t* valueName, uint32_t* value, bool log) override;
  // A REG_MULTI_SZ value (its strings with their separating zeros).
  virtual bool LookupMultiStringVal(const char16_t* valueName, RCPtr<WStrObj>& value, bool log);
  // Opens the key and reads the value's type and size; true with *key open.
  virtual bool OpenRegKey(platform::RegistryKey* key, const char16_t* valueName, uint32_t* type,
                          uint32_t* size, bool log);
  // Reads the value into data (size bytes).
  virtual bool ReadRegValue(const platform::RegistryKey& key, const char16_t* valueName, void* data,
                            uint32_t size, bool log);

  void SetRoot(platform::RegistryRoot root) { root_ = root; }
  void SetKeyPath(const char16_t* keyPath) { keyPath_ = keyPath; }

 private:
  bool LookupText(const char* function, uint32_t wantedType, const char16_t* valueName,
                  RCPtr<WStrObj>& value, bool log);

  const char16_t* keyPath_;
  platform::RegistryRoot root_ = platform::RegistryRoot::kMachine;
  bool use32BitView_ = false;
};

// The policy and product keys consulted for "Enable<token>".
inline constexpr char16_t kGpoClientPolicyKey[] =
    u"SOFTWARE\\Policies\\Tarvex, Inc.\\Tarvex WZN\\Client";
inline constexpr char16_t kGpoClientProductKey[] = u"SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\Client";
inline constexpr char16_t kGpoAgentPolicyKey[] =
    u"SOFTWARE\\Policies\\Tarvex, Inc.\\Tarvex WZN\\Agent\\Configuration";
inline constexpr char16_t kGpoAgentProductKey[] =
    u"SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\Agent\\Configuration";

class GPOReader : public RegPrefsReader {
 public:
  explicit GPOReader(bool agentSide) : RegPrefsReader(u""), agentSide_(agentSide) {}

  // True when the REG_SZ value "Enable" + token is "false" (any case).
  // Keys in order: (client side only) the user's policy key, then the
  // machine's policy key, then the machine's product key. A machine value
  // decides as the first one found; the user's policy value can only switch
  // a token off, never back on against the machine's keys.
  virtual bool IsTokenDisabled(const char* token);

 private:
  bool agentSide_;
};

}  // namespace kyx

#endif  // KYX_SERVICE_PREFS_READER_H_
