// The plugin argument text that a client-side host hands to the service,
// and the map it decodes into.
//
// The text is a list of tokens separated by ',', taken in pairs: key, then
// value ("key1,value1,key2,value2"). A token is escaped byte by byte: every
// byte outside 'A'-'Z', 'a'-'z' and '0'-'9' is written as '/' and two
// upper-case hexadecimal digits. Decoding also accepts unescaped bytes
// (other than ',') and lower-case digits.
#ifndef KYX_SERVICE_PLUGIN_ARGS_H_
#define KYX_SERVICE_PLUGIN_ARGS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kyx {

// Key -> value, ordered and matched byte by byte.
using PluginArgs = std::map<std::string, std::string>;

// Decodes `text` into `map`. A repeated key takes the last value. False for
// an odd number of tokens (the last one is dropped) or a bad escape (then
// the pairs before the faulty one stay in the map). An empty text gives no
// pairs and false.
bool PluginArgs_Parse(PluginArgs& map, const std::string& text);

// The escaped text of `map` in key order.
std::string PluginArgs_Serialize(const PluginArgs& map);

// True when `key` is present; then its value goes to *value when not null.
bool PluginArgs_Find(const PluginArgs& map, const std::string& key, std::string* value);

// Appends the pieces of `text` between separators (empty ones included: an
// empty text is one empty piece) and returns how many were appended.
uint32_t PluginArgs_Split(const std::string& text, char separator,
                          std::vector<std::string>& pieces);

// Appends the decoded bytes of `token` to `out`. False when a '/' is not
// followed by two hexadecimal digits (what was decoded before stays).
bool PluginArgs_Unescape(std::string_view token, std::string& out);

// Appends the escaped form of `token` to `out`.
void PluginArgs_Escape(std::string_view token, std::string& out);

}  // namespace kyx

#endif  // KYX_SERVICE_PLUGIN_ARGS_H_
