/*
 * Turns the comma-separated plugin argument text into a map and back. Parsing splits at the commas
 * first and unescapes each piece afterwards, so an escaped comma inside a key or value cannot
 * break the pairing; serialising escapes both parts and joins them with bare commas. The split and
 * escape helpers append to their output and never clear it.
 */
#include "service/plugin_args.h"

namespace kyx {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

uint32_t PluginArgs_Split(const std::string& text, char separator,
                          std::vector<std::string>& pieces) {
  uint32_t count = 0;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      // No separator is left, so the rest of the text is the last piece, empty if the text ended
      // in a separator.
      pieces.push_back(text.substr(start));
      return count + 1;
    }
    pieces.push_back(text.substr(start, end - start));
    ++count;
    start = end + 1;
  }
}

bool PluginArgs_Unescape(std::string_view token, std::string& out) {
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '/') {
      out.push_back(token[i]);
      continue;
    }
    // For k/2 the slash is at 1, and 1 + 2 is not below the size 3, so the second digit is
    // missing.
    if (i + 2 >= token.size()) return false;  // the text ends inside the escape
    int high = HexValue(token[i + 1]);
    int low = HexValue(token[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

void PluginArgs_Escape(std::string_view token, std::string& out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char c : token) {
    // Goes through unsigned char so that 0xE9 gives the indexes 14 and 9 and the text /E9; a
    // negative char would index outside kDigits.
    auto byte = static_cast<unsigned char>(c);
    if (IsPlain(byte)) {
      out.push_back(c);
    } else {
      out.push_back('/');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0xF]);
    }
  }
}

bool PluginArgs_Parse(PluginArgs& map, const std::string& text) {
  std::vector<std::string> pieces;
  PluginArgs_Split(text, ',', pieces);
  bool result = true;
  if (pieces.size() % 2 != 0) {
    pieces.pop_back();
    result = false;
  }
  for (size_t i = 0; i < pieces.size(); i += 2) {
    // Decoded into locals, so a fault in the value leaves no half pair in the map.
    std::string key, value;
    if (!PluginArgs_Unescape(pieces[i], key) || !PluginArgs_Unescape(pieces[i + 1], value)) {
      return false;
    }
    map[key] = std::move(value);
  }
  return result;
}

std::string PluginArgs_Serialize(const PluginArgs& map) {
  std::string text;
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) text.push_back(',');
    first = false;
    PluginArgs_Escape(key, text);
    text.push_back(',');
    PluginArgs_Escape(value, text);
  }
  return text;
}

bool PluginArgs_Find(const PluginArgs& map, const std::string& key, std::string* value) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  if (value != nullptr) *value = it->second;
  return true;
}

}  // namespace kyx
