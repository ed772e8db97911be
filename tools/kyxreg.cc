// kyxreg: read and change the kyxService registry store from a shell.
//
//   kyxreg [--machine|--user] query  KEY [NAME]
//   kyxreg [--machine|--user] add    KEY [NAME TYPE [DATA...]]
//   kyxreg [--machine|--user] delete KEY [NAME]
//   kyxreg [--machine|--user] list   [KEY]
//
// Exit status 0 on success, 1 when the store refused or failed, 2 for a
// usage error.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace {

using kyx::platform::ErrorCode;
using kyx::platform::RegistryKey;
using kyx::platform::RegistryRoot;
namespace p = kyx::platform;

// Goes to stdout with status 0 for --help, and to stderr with status 2 for misuse.
constexpr const char* kUsage =
    "usage: kyxreg [--machine|--user] COMMAND ...\n"
    "  query  KEY [NAME]             show the values and subkeys of KEY, or one value\n"
    "  add    KEY [NAME TYPE [DATA...]]  create KEY; with NAME, set that value\n"
    "  delete KEY [NAME]             delete value NAME, or KEY and everything below it\n"
    "  list   [KEY]                  show KEY and every key below it with their values\n"
    "--machine (the default) works on the machine store, --user on the calling user's.\n"
    "KEY is a path like SOFTWARE\\Vendor\\Product; a leading HKLM\\ or HKCU\\ (or\n"
    "HKEY_LOCAL_MACHINE\\, HKEY_CURRENT_USER\\) chooses the store too.\n"
    "NAME @ is the key's default value.\n"
    "TYPE is one of REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (one DATA per string),\n"
    "REG_DWORD, REG_QWORD (decimal or 0x-prefixed hex), REG_BINARY (hex bytes,\n"
    "optionally separated by commas or spaces), REG_NONE.\n";

struct TypeName {
  uint32_t type;
  const char* name;
};
// Read in both directions: TypeText turns a number into a name for output, ParseType a name into a
// number for "add".
constexpr TypeName kTypes[] = {
    {p::kRegNone, "REG_NONE"},     {p::kRegSz, "REG_SZ"},       {p::kRegExpandSz, "REG_EXPAND_SZ"},
    {p::kRegBinary, "REG_BINARY"}, {p::kRegDword, "REG_DWORD"}, {p::kRegMultiSz, "REG_MULTI_SZ"},
    {p::kRegQword, "REG_QWORD"},
};

// A type outside the table is still shown, by number: 77 gives REG_TYPE_77. ParseType does not
// take that form back.
std::string TypeText(uint32_t type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return "REG_TYPE_" + std::to_string(type);
}

// The match is exact, including case; *type is left alone when nothing matches.
bool ParseType(std::string_view text, uint32_t* type) {
  for (const auto& t : kTypes) {
    if (text == t.name) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

// Reports a store error and returns the exit status, so callers can write "return Fail(...)". The
// root serves only to choose and fill the extra hint.
int Fail(RegistryRoot root, const std::string& what, ErrorCode rc) {
  std::fprintf(stderr, "kyxreg: %s: %s\n", what.c_str(), p::ErrorText(rc).c_str());
  if (rc == p::kErrorBadDb) {
    std::fprintf(stderr, "kyxreg: %s\n", p::DescribeStoreProblem(root).c_str());
  } else if (rc == p::kErrorAccessDenied && root == RegistryRoot::kMachine) {
    std::fprintf(stderr, "kyxreg: changing the machine store needs root\n");
  }
  return 1;
}

// Low byte first, the order StringsOf reads back: the unit 0x0041 becomes 41 00.
std::vector<uint8_t> Utf16Bytes(const std::u16string& units) {
  std::vector<uint8_t> out;
  for (char16_t u : units) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

// Two digits a byte without separators, a form ParseHexBytes accepts again.
std::string HexText(const std::vector<uint8_t>& data) {
  std::string out;
  char buf[4];
  for (uint8_t b : data) {
    std::snprintf(buf, sizeof(buf), "%02X", b);
    out += buf;
  }
  return out;
}

// Text of string data: the strings without their zeros, or false when the
// bytes are not UTF-16LE text.
bool StringsOf(const std::vector<uint8_t>& data, std::vector<std::string>* out) {
  // A UTF-16 unit takes two bytes, so an odd length cannot be text; this also keeps data[i + 1] in
  // range below.
  if (data.size() % 2) return false;
  std::u16string units;
  for (size_t i = 0; i < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  out->clear();
  size_t start = 0;
  while (start < units.size()) {
    size_t end = units.find(u'\0', start);
    // A last string without its closing zero is accepted and runs to the end of the data.
    if (end == std::u16string::npos) end = units.size();
    // An empty string ends the list, as the second zero of a REG_MULTI_SZ does. The units a 0 b 0
    // 0 give "a" and "b", and the loop stops at the last zero.
    if (end == start) break;
    std::string s;
    if (!p::Utf16ToUtf8(std::u16string_view(units).substr(start, end - start), &s)) return false;
    out->push_back(std::move(s));
    start = end + 1;
  }
  return true;
}

// Formats data by its declared type, and falls back to plain hex when the bytes do not fit that
// type, such as a REG_DWORD of three bytes. Malformed values therefore stay visible instead of
// causing an error.
std::string DataText(uint32_t type, const std::vector<uint8_t>& data) {
  char buf[32];
  std::vector<std::string> strings;
  switch (type) {
    case p::kRegDword:
      if (data.size() == 4) {
        // The bytes are little-endian: 78 56 34 12 prints as 0x12345678. The top byte is cast
        // first because shifting it by 24 as an int could reach the sign bit.
        const uint32_t v =
            data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
        std::snprintf(buf, sizeof(buf), "0x%x", v);
        return buf;
      }
      break;
    case p::kRegQword:
      if (data.size() == 8) {
        uint64_t v = 0;
        // Starts with the highest byte, so each step shifts the earlier ones up and data[0] ends
        // lowest.
        for (int i = 7; i >= 0; --i) v = (v << 8) | data[i];
        std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
        return buf;
      }
      break;
    case p::kRegSz:
    case p::kRegExpandSz:
      // More than one string under a single-string type goes to the hex form, since showing just
      // the first would hide the rest.
      if (StringsOf(data, &strings) && strings.size() <= 1) {
        return strings.empty() ? "" : strings[0];
      }
      break;
    case p::kRegMultiSz:
      if (StringsOf(data, &strings)) {
        std::string out;
        // The separator is the two visible characters \0, not a zero byte, which would cut the
        // text short in printf's %s.
        for (size_t i = 0; i < strings.size(); ++i) out += (i ? "\\0" : "") + strings[i];
        return out;
      }
      break;
    default:
      break;
  }
  return HexText(data);
}

std::string RootText(RegistryRoot root) {
  return root == RegistryRoot::kMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::string FullName(RegistryRoot root, const std::string& path) {
  // The root itself has an empty path and is shown without a trailing backslash.
  return path.empty() ? RootText(root) : RootText(root) + "\\" + path;
}

void PrintValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
  std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(),
              TypeText(type).c_str(), DataText(type, data).c_str());
}

// Prints the values of `key`, then its subkeys (by name, or, when
// `recursive`, in full).
ErrorCode PrintKey(const RegistryKey& key, bool recursive) {
  std::printf("%s\n", FullName(key.root(), key.path()).c_str());
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ErrorCode rc;
  // rc is set in the loop condition, so it tells afterwards why the loop ended: "no more items" is
  // the normal end, anything else is passed to the caller.
  for (uint32_t i = 0; (rc = key.EnumValue(i, &name, &type, &data)) == p::kErrorSuccess; ++i) {
    PrintValue(name, type, data);
  }
  if (rc != p::kErrorNoMoreItems) return rc;
  // The names are gathered first, so the enumeration by index is finished before the recursion
  // opens and prints children.
  std::vector<std::string> subkeys;
  for (uint32_t i = 0; (rc = key.EnumKey(i, &name)) == p::kErrorSuccess; ++i) {
    subkeys.push_back(name);
  }
  if (rc != p::kErrorNoMoreItems) return rc;
  for (const auto& sub : subkeys) {
    if (!recursive) {
      std::printf("\n%s\n",
                  FullName(key.root(), key.path().empty() ? sub : key.path() + "\\" + sub).c_str());
      continue;
    }
    RegistryKey child;
    rc = key.OpenSubKey(sub, p::kKeyRead, &child);
    if (rc == p::kErrorFileNotFound) continue;  // deleted meanwhile
    if (rc != p::kErrorSuccess) return rc;
    std::printf("\n");
    // An error below ends the whole listing; what was printed before it stays on stdout.
    if ((rc = PrintKey(child, true)) != p::kErrorSuccess) return rc;
  }
  return p::kErrorSuccess;
}

// Accepts text only if strtoull consumes it entirely and the value is at most max; *out is written
// only on success. A sign as first character is refused because strtoull would take "-1" and
// return it wrapped to 2^64-1.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // In order: overflow of 64 bits, no digits at all, trailing characters as in "12x", and a value
  // too large for the target type.
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// Joins the digits of all arguments before pairing them, so "01,ff", "01 ff" and two arguments 01
// and ff all give the bytes 01 FF. No arguments give empty data, which is valid. An odd number of
// digits is refused.
bool ParseHexBytes(const std::vector<std::string>& args, std::vector<uint8_t>* out) {
  std::string digits;
  for (const auto& a : args) {
    for (char c : a) {
      if (c == ',' || c == ' ') continue;
      // The cast is needed because isxdigit is undefined for negative values, which a plain char
      // can hold.
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      digits.push_back(c);
    }
  }
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    // stoul cannot throw here, since just hex digits were collected and each piece has two of
    // them.
    out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// The value's bytes from the command line; false with a message on bad data.
bool BuildData(uint32_t type, const std::vector<std::string>& args, std::vector<uint8_t>* out,
               std::string* problem) {
  std::u16string units, all;
  uint64_t n = 0;
  switch (type) {
    case p::kRegSz:
    case p::kRegExpandSz:
      if (args.size() > 1) {
        *problem = "give one DATA for a string (quote it if it has spaces)";
        return false;
      }
      // No DATA at all means the empty string, stored as its terminator alone.
      if (!p::Utf8ToUtf16(args.empty() ? "" : args[0], &units)) {
        *problem = "DATA is not UTF-8 text";
        return false;
      }
      // The terminating zero is part of the stored data: "A" becomes 41 00 00 00.
      units.push_back(0);
      *out = Utf16Bytes(units);
      return true;
    case p::kRegMultiSz:
      for (const auto& a : args) {
        // An empty string inside the list would read as its end, and StringsOf would drop whatever
        // follows.
        if (a.empty() || !p::Utf8ToUtf16(a, &units)) {
          *problem = "each DATA of REG_MULTI_SZ must be non-empty UTF-8 text";
          return false;
        }
        all += units;
        all.push_back(0);
      }
      // Closes the list after the last string's own zero: a and b become the units a 0 b 0 0. With
      // no DATA this zero is the whole value.
      all.push_back(0);
      *out = Utf16Bytes(all);
      return true;
    case p::kRegDword:
    case p::kRegQword: {
      const bool dword = type == p::kRegDword;
      // The limit is what separates the two types: 4294967296 is refused for REG_DWORD and
      // accepted for REG_QWORD.
      if (args.size() != 1 || !ParseNumber(args[0], dword ? 0xFFFFFFFFull : ~0ull, &n)) {
        *problem = std::string("DATA must be one number that fits ") + (dword ? "32" : "64") +
                   " bits (decimal or 0x hex)";
        return false;
      }
      // Lowest byte first, matching DataText: 258 as a REG_DWORD is stored as 02 01 00 00.
      for (int i = 0; i < (dword ? 4 : 8); ++i) out->push_back(static_cast<uint8_t>(n >> (8 * i)));
      return true;
    }
    // REG_BINARY and REG_NONE arrive here; both take raw bytes.
    default:
      if (!ParseHexBytes(args, out)) {
        *problem = "DATA must be hex bytes, e.g. 01ff or 01,ff";
        return false;
      }
      return true;
  }
}

}  // namespace

// Separates options from the positional arguments, settles the root and the key path, then runs
// one command. After the loop args holds the command, KEY, NAME, TYPE and DATA in that order, and
// the argument count decides which form of a command is meant. Options are recognised at any
// position, and the last store option wins.
int main(int argc, char** argv) {
  RegistryRoot root = RegistryRoot::kMachine;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--machine") {
      root = RegistryRoot::kMachine;
    } else if (a == "--user") {
      root = RegistryRoot::kUser;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = args[0];
  std::string path = args.size() > 1 ? args[1] : "";
  for (const auto& [prefix, r] : std::vector<std::pair<std::string, RegistryRoot>>{
           {"HKLM", RegistryRoot::kMachine},
           {"HKEY_LOCAL_MACHINE", RegistryRoot::kMachine},
           {"HKCU", RegistryRoot::kUser},
           {"HKEY_CURRENT_USER", RegistryRoot::kUser}}) {
    // The prefix must be the whole path or end at a backslash, so a key named HKLMTools is not
    // cut. A match overrides --machine and --user.
    if (path == prefix || path.rfind(prefix + "\\", 0) == 0) {
      root = r;
      // The backslash after the prefix stays in front here; the splitting below removes it.
      path = path.substr(prefix.size());
      break;
    }
  }
  // Shown and used as the store keeps it: no empty elements.
  {
    std::string canonical, part;
    for (size_t i = 0; i <= path.size(); ++i) {
      if (i == path.size() || path[i] == '\\') {
        if (!part.empty()) canonical += (canonical.empty() ? "" : "\\") + part;
        part.clear();
      } else {
        part.push_back(path[i]);
      }
    }
    path = canonical;
  }
  const bool has_name = args.size() > 2;
  // Both "@" and a missing NAME give the empty name, so has_name is what tells the default value
  // from no value at all.
  const std::string name = has_name && args[2] == "@" ? "" : (has_name ? args[2] : "");
  const std::string where = FullName(root, path);

  if (command == "query" || command == "list") {
    // "query" needs a KEY, while "list" without one starts at the root with an empty path. As
    // "list" takes no NAME, the single-value branch below belongs to "query" alone.
    if ((command == "query" && (args.size() < 2 || args.size() > 3)) ||
        (command == "list" && args.size() > 2)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    RegistryKey key;
    if (ErrorCode rc = RegistryKey::Open(root, path, p::kKeyRead, &key); rc != p::kErrorSuccess) {
      return Fail(root, where, rc);
    }
    if (has_name) {
      uint32_t type = 0;
      std::vector<uint8_t> data;
      if (ErrorCode rc = key.QueryValue(name, &type, &data); rc != p::kErrorSuccess) {
        return Fail(root, where + " value \"" + args[2] + "\"", rc);
      }
      std::printf("%s\n", where.c_str());
      PrintValue(name, type, data);
      return 0;
    }
    if (ErrorCode rc = PrintKey(key, command == "list"); rc != p::kErrorSuccess) {
      return Fail(root, where, rc);
    }
    return 0;
  }

  if (command == "add") {
    // Three arguments mean a NAME without a TYPE, which is incomplete.
    if (args.size() < 2 || args.size() == 3) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Type and data are checked before the key is created, so a usage error leaves the store
    // unchanged.
    if (has_name) {
      if (!ParseType(args[3], &type)) {
        std::fprintf(stderr, "kyxreg: unknown TYPE %s\n", args[3].c_str());
        return 2;
      }
      std::string problem;
      if (!BuildData(type, std::vector<std::string>(args.begin() + 4, args.end()), &data,
                     &problem)) {
        std::fprintf(stderr, "kyxreg: %s\n", problem.c_str());
        return 2;
      }
    }
    RegistryKey key;
    // Without a NAME this is the whole command. With one, a SetValue that fails afterwards does
    // not remove a key created here.
    if (ErrorCode rc = RegistryKey::Create(root, path, p::kKeyAllAccess, &key);
        rc != p::kErrorSuccess) {
      return Fail(root, where, rc);
    }
    if (has_name) {
      if (ErrorCode rc = key.SetValue(name, type, data); rc != p::kErrorSuccess) {
        return Fail(root, where + " value \"" + args[2] + "\"", rc);
      }
    }
    return 0;
  }

  if (command == "delete") {
    if (args.size() < 2 || args.size() > 3) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    if (has_name) {
      RegistryKey key;
      // Uses Open, not Create, so deleting a value from a missing key reports an error instead of
      // making the key.
      ErrorCode rc = RegistryKey::Open(root, path, p::kKeyAllAccess, &key);
      if (rc == p::kErrorSuccess) rc = key.DeleteValue(name);
      if (rc != p::kErrorSuccess) return Fail(root, where + " value \"" + args[2] + "\"", rc);
      return 0;
    }
    // A key is deleted from its parent.
    const std::string& trimmed = path;
    // Also reached with a bare root such as HKLM\, whose path is empty once the prefix and
    // backslashes are gone.
    if (trimmed.empty()) {
      std::fprintf(stderr, "kyxreg: refusing to delete the whole store\n");
      return 2;
    }
    // A\B\C splits into parent A\B and leaf C. A top-level key has no backslash, so its parent is
    // the empty path, the root.
    const size_t slash = trimmed.find_last_of('\\');
    const std::string parent = slash == std::string::npos ? "" : trimmed.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    RegistryKey key;
    ErrorCode rc = RegistryKey::Open(root, parent, p::kKeyAllAccess, &key);
    // Runs only if the parent opened; either failure leaves its code in rc and is reported under
    // the full key name.
    if (rc == p::kErrorSuccess) rc = key.DeleteTree(leaf);
    if (rc != p::kErrorSuccess) return Fail(root, where, rc);
    return 0;
  }

  std::fprintf(stderr, "kyxreg: unknown command %s\n", command.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}
