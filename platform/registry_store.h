// Internal to platform/: the registry's in-memory tree and its file.
//
// One root is one folder holding:
//   store.reg  the keys and values, as text (format below);
//   .lock      locked (flock, exclusive) by every writer for its whole
//              read-modify-write, so that writers in several processes take
//              turns and none loses another's change.
// A writer writes the new text to a temporary file in the folder, flushes
// it and renames it over store.reg, so a reader sees the old or the new
// store, never a mix. Readers take no lock.
//
// store.reg:
//   KYXREG 1                          first line, the format version
//   [A\B]                             a key, by its path below the root
//                                     ("[]" is the root itself)
//   "name"=type:data                  a value of the key above it
//   @=type:data                       the key's default (unnamed) value
// Blank lines and lines starting with '#' or ';' are ignored. Every key is
// listed, also those without values, parents before children. Names in
// quotes use \\ \" and \xHH (for control characters); the file is UTF-8.
// Types and data:
//   sz:"text"  expand_sz:"text"       UTF-16LE with one final zero
//   multi_sz:"a","b"                  each string zero-ended, then a zero
//   dword:0000000a  qword:000000000000000a   little-endian in the data
//   hex:01,ff                         binary
//   hex(N):01,ff                      any type N, exact bytes (used also for
//                                     string types whose bytes are not in
//                                     the usual form, so nothing is lost)
#ifndef KYX_PLATFORM_REGISTRY_STORE_H_
#define KYX_PLATFORM_REGISTRY_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kyx::platform::internal {

struct RegValue {
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

struct RegNode {
  std::string name;                                         // as created
  std::vector<RegValue> values;                             // in the order they were first set
  std::map<std::string, std::unique_ptr<RegNode>> subkeys;  // by folded name

  RegNode* Find(std::string_view name) const;
  RegValue* FindValue(std::string_view name);
  const RegValue* FindValue(std::string_view name) const;
  // Appends a value whose name is not there yet.
  RegValue* AddValue(RegValue value);
  // false when there is no such value.
  bool RemoveValue(std::string_view name);
  std::unique_ptr<RegNode> Clone() const;

 private:
  std::map<std::string, size_t> value_index_;  // folded name -> position
};

// ASCII case folding, as key and value names compare.
std::string FoldCase(std::string_view s);

// Splits a '\'-separated path into its non-empty elements.
std::vector<std::string> SplitPath(std::string_view path);

// The node at `path` below `root`, or null.
RegNode* FindNode(RegNode* root, const std::vector<std::string>& path);

// Text form of a store and back. Parse gives false with a message naming
// the line on malformed input.
std::string SerializeStore(const RegNode& root);
bool ParseStore(std::string_view text, RegNode* root, std::string* problem);

}  // namespace kyx::platform::internal

#endif  // KYX_PLATFORM_REGISTRY_STORE_H_
