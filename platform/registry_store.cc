/*
 * Turns a tree of keys and values into a line-based text form and back, and provides the lookups
 * and edits on that tree. SerializeStore writes a header and then walks the tree depth first;
 * ParseStore reads the text line by line, handing each value line to ParseValue. Both directions
 * must agree on quoting and value forms, since data has to return byte for byte. Subkeys and
 * values are found by ASCII-folded names, while the nodes keep the original spelling. Each node's
 * value_index_ holds positions in its values vector, so the two must change together.
 */
#include "platform/registry_store.h"

#include <cstdio>
#include <functional>

#include "platform/utf16.h"

namespace kyx::platform::internal {
namespace {

constexpr std::string_view kHeader = "KYXREG 1";

// Control bytes become \xNN, so a newline is written as \x0a and cannot split the value's line.
// Bytes from 0x80 up pass unchanged, which leaves UTF-8 text readable.
void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  for (char c : s) {
    // Without the cast, a signed char from 0x80 up would be negative and pass the u < 0x20 test.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out->push_back('\\');
      out->push_back(c);
    } else if (u < 0x20 || u == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof(buf), "\\x%02x", u);
      out->append(buf);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

void AppendHex(std::string* out, const std::vector<uint8_t>& data) {
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof(buf), i ? ",%02x" : "%02x", data[i]);
    out->append(buf);
  }
}

// The UTF-16LE code units of `data`, or false when its size is odd.
bool CodeUnits(const std::vector<uint8_t>& data, std::u16string* out) {
  if (data.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < data.size(); i += 2) {
    // Low byte first: 41 00 gives the unit 0x0041.
    out->push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return true;
}

// "text" for string data of the usual form (one final zero, none inside).
bool StringForm(const std::vector<uint8_t>& data, std::string* text) {
  std::u16string units;
  if (!CodeUnits(data, &units) || units.empty() || units.back() != 0) return false;
  units.pop_back();
  if (units.find(u'\0') != std::u16string::npos) return false;
  // A failed conversion makes AppendValue fall back to hex, which keeps the original bytes.
  return Utf16ToUtf8(units, text);
}

// Accepts strings that each end in a zero, followed by one more zero for the list. The units a 0 b
// 0 0 give "a" and "b"; a single 0 gives an empty list.
bool MultiStringForm(const std::vector<uint8_t>& data, std::vector<std::string>* items) {
  std::u16string units;
  if (!CodeUnits(data, &units) || units.empty() || units.back() != 0) return false;
  units.pop_back();  // the list's final zero
  items->clear();
  if (units.empty()) return true;
  // The last string still needs its own zero. This also guarantees that the find below always
  // succeeds.
  if (units.back() != 0) return false;
  size_t start = 0;
  while (start < units.size()) {
    const size_t end = units.find(u'\0', start);
    if (end == start) return false;  // an empty string inside ends the list early
    std::string item;
    if (!Utf16ToUtf8(std::u16string_view(units).substr(start, end - start), &item)) return false;
    items->push_back(std::move(item));
    start = end + 1;
  }
  return true;
}

// A readable form is chosen only when parsing it rebuilds the same bytes; anything else goes out
// as hex with its type number. A type 1 value holding 41 00 without a terminator becomes
// hex(1):41,00.
void AppendValue(std::string* out, const RegValue& v) {
  if (v.name.empty()) {
    out->push_back('@');
  } else {
    AppendQuoted(out, v.name);
  }
  out->push_back('=');
  std::string text;
  std::vector<std::string> items;
  char buf[32];
  if ((v.type == 1 || v.type == 2) && StringForm(v.data, &text)) {
    out->append(v.type == 1 ? "sz:" : "expand_sz:");
    AppendQuoted(out, text);
  } else if (v.type == 7 && MultiStringForm(v.data, &items)) {
    out->append("multi_sz:");
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out->push_back(',');
      AppendQuoted(out, items[i]);
    }
  } else if (v.type == 4 && v.data.size() == 4) {
    // The top byte is cast before shifting because a value from 0x80 up would reach the sign bit
    // of an int.
    const uint32_t x =
        v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
    std::snprintf(buf, sizeof(buf), "dword:%08x", x);
    out->append(buf);
  } else if (v.type == 11 && v.data.size() == 8) {
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | v.data[i];
    std::snprintf(buf, sizeof(buf), "qword:%016llx", static_cast<unsigned long long>(x));
    out->append(buf);
  } else if (v.type == 3) {
    out->append("hex:");
    AppendHex(out, v.data);
  } else {
    std::snprintf(buf, sizeof(buf), "hex(%u):", v.type);
    out->append(buf);
    AppendHex(out, v.data);
  }
  out->push_back('\n');
}

// Every key gets its own line, even one without values, so empty keys survive a round trip.
void AppendNode(std::string* out, const RegNode& node, const std::string& path) {
  out->append("\n[").append(path).append("]\n");
  for (const auto& v : node.values) AppendValue(out, v);
  for (const auto& [folded, child] : node.subkeys) {
    AppendNode(out, *child, path.empty() ? child->name : path + "\\" + child->name);
  }
}

// A cursor over one line. Consume and ConsumeWord leave it in place on a mismatch, so alternatives
// can be tried in turn; the other readers may fail partway, after which the line must be given up.
// The cursor never passes the end of the text.
class LineParser {
 public:
  explicit LineParser(std::string_view s) : s_(s) {}
  bool AtEnd() const { return i_ >= s_.size(); }
  bool Consume(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool ConsumeWord(std::string_view w) {
    if (s_.substr(i_, w.size()) == w) {
      i_ += w.size();
      return true;
    }
    return false;
  }
  // Undoes AppendQuoted. An unknown escape, a cut-off \x or a missing closing quote fails.
  bool Quoted(std::string* out) {
    if (!Consume('"')) return false;
    out->clear();
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      c = s_[i_++];
      if (c == '\\' || c == '"') {
        out->push_back(c);
      } else if (c == 'x') {
        if (i_ + 2 > s_.size()) return false;
        int hi = HexDigit(s_[i_]), lo = HexDigit(s_[i_ + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i_ += 2;
      } else {
        return false;
      }
    }
    return false;
  }
  // No bytes at all is valid empty data, but a trailing comma fails because two digits must follow
  // it.
  bool HexBytes(std::vector<uint8_t>* out) {
    out->clear();
    if (AtEnd()) return true;
    for (;;) {
      if (i_ + 2 > s_.size()) return false;
      int hi = HexDigit(s_[i_]), lo = HexDigit(s_[i_ + 1]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<uint8_t>(hi * 16 + lo));
      i_ += 2;
      if (AtEnd()) return true;
      if (!Consume(',')) return false;
    }
  }
  // The digits must fill the rest of the line exactly, so no separate end check is needed: dword:1
  // is rejected.
  bool HexNumber(size_t digits, uint64_t* out) {
    if (s_.size() - i_ != digits) return false;
    uint64_t x = 0;
    for (size_t k = 0; k < digits; ++k) {
      int d = HexDigit(s_[i_ + k]);
      if (d < 0) return false;
      x = x * 16 + static_cast<uint64_t>(d);
    }
    i_ += digits;
    *out = x;
    return true;
  }
  // Stopping at ten digits keeps x well inside 64 bits. 4294967295 passes and 4294967296 fails; an
  // eleventh digit stays unread and fails the caller's check for ')'.
  bool Decimal(uint32_t* out) {
    uint64_t x = 0;
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - start < 10) {
      x = x * 10 + static_cast<uint64_t>(s_[i_++] - '0');
    }
    if (i_ == start || x > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(x);
    return true;
  }

 private:
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  std::string_view s_;
  size_t i_ = 0;
};

std::vector<uint8_t> Utf16Bytes(const std::u16string& units) {
  std::vector<uint8_t> out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

// Expects a fresh *v: '@' leaves the name as it is, and empty means the default value.
bool ParseValue(std::string_view line, RegValue* v) {
  LineParser p(line);
  if (!p.Consume('@') && !p.Quoted(&v->name)) return false;
  if (!p.Consume('=')) return false;
  std::string text;
  std::u16string units;
  const bool plain = p.ConsumeWord("sz:");
  if (plain || p.ConsumeWord("expand_sz:")) {
    v->type = plain ? 1 : 2;
    if (!p.Quoted(&text) || !p.AtEnd() || !Utf8ToUtf16(text, &units)) return false;
    // An \x00 escape can put a zero in the text, a form StringForm never produces.
    if (units.find(u'\0') != std::u16string::npos) return false;
    units.push_back(0);
    v->data = Utf16Bytes(units);
    return true;
  }
  if (p.ConsumeWord("multi_sz:")) {
    v->type = 7;
    std::u16string all;
    bool first = true;
    while (!p.AtEnd()) {
      if (!first && !p.Consume(',')) return false;
      first = false;
      // An empty item would put two zeros in a row and end the list early.
      if (!p.Quoted(&text) || text.empty() || !Utf8ToUtf16(text, &units)) return false;
      if (units.find(u'\0') != std::u16string::npos) return false;
      all += units;
      all.push_back(0);
    }
    // With no items this is the only unit, matching what MultiStringForm takes as an empty list.
    all.push_back(0);
    v->data = Utf16Bytes(all);
    return true;
  }
  uint64_t x = 0;
  if (p.ConsumeWord("dword:")) {
    v->type = 4;
    if (!p.HexNumber(8, &x)) return false;
    v->data.resize(4);
    // Lowest byte first: 12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) v->data[i] = static_cast<uint8_t>(x >> (8 * i));
    return true;
  }
  if (p.ConsumeWord("qword:")) {
    v->type = 11;
    if (!p.HexNumber(16, &x)) return false;
    v->data.resize(8);
    for (int i = 0; i < 8; ++i) v->data[i] = static_cast<uint8_t>(x >> (8 * i));
    return true;
  }
  if (p.ConsumeWord("hex:")) {
    v->type = 3;
    return p.HexBytes(&v->data);
  }
  if (p.ConsumeWord("hex(")) {
    return p.Decimal(&v->type) && p.Consume(')') && p.Consume(':') && p.HexBytes(&v->data);
  }
  return false;
}

}  // namespace

// Only A to Z change, whatever the locale; non-ASCII letters still compare by exact bytes.
std::string FoldCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

RegNode* RegNode::Find(std::string_view name) const {
  auto it = subkeys.find(FoldCase(name));
  return it == subkeys.end() ? nullptr : it->second.get();
}

// The pointer goes into the values vector, so adding or removing a value can invalidate it.
RegValue* RegNode::FindValue(std::string_view name) {
  auto it = value_index_.find(FoldCase(name));
  return it == value_index_.end() ? nullptr : &values[it->second];
}

const RegValue* RegNode::FindValue(std::string_view name) const {
  return const_cast<RegNode*>(this)->FindValue(name);
}

// The name must not be present yet: callers check with FindValue first, as ParseStore does.
RegValue* RegNode::AddValue(RegValue value) {
  value_index_[FoldCase(value.name)] = values.size();
  values.push_back(std::move(value));
  return &values.back();
}

bool RegNode::RemoveValue(std::string_view name) {
  auto it = value_index_.find(FoldCase(name));
  if (it == value_index_.end()) return false;
  const size_t at = it->second;
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
  value_index_.erase(it);
  // Later values moved down one place. After removing the first of A, B, C, the positions of B and
  // C go from 1 and 2 to 0 and 1.
  for (auto& [folded, pos] : value_index_) {
    if (pos > at) --pos;
  }
  return true;
}

// Copies the whole subtree. The index can be copied as it stands because it holds positions, not
// pointers.
std::unique_ptr<RegNode> RegNode::Clone() const {
  auto copy = std::make_unique<RegNode>();
  copy->name = name;
  copy->values = values;
  copy->value_index_ = value_index_;
  for (const auto& [folded, child] : subkeys) copy->subkeys.emplace(folded, child->Clone());
  return copy;
}

// An empty path returns root itself; the first missing element gives null.
RegNode* FindNode(RegNode* root, const std::vector<std::string>& path) {
  RegNode* node = root;
  for (const auto& part : path) {
    node = node->Find(part);
    if (!node) return nullptr;
  }
  return node;
}

std::string SerializeStore(const RegNode& root) {
  std::string out;
  out.append(kHeader).append("\n");
  out.append("# kyxService registry store. Change it with kyxreg, not by hand.\n");
  AppendNode(&out, root, "");
  return out;
}

// Fills *root as it goes, so after a failure it holds only the part before the broken line.
// *problem is set only on failure.
bool ParseStore(std::string_view text, RegNode* root, std::string* problem) {
  *root = RegNode{};
  size_t pos = 0;
  int line_no = 0;
  bool header = false;
  RegNode* current = nullptr;
  auto fail = [&](const std::string& what) {
    *problem = "line " + std::to_string(line_no) + ": " + what;
    return false;
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!header) {
      if (line != kHeader) return fail("not a registry store (no \"KYXREG 1\" first line)");
      header = true;
      continue;
    }
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // A lone "[" fails here too, which keeps size() - 2 below from wrapping around.
      if (line.back() != ']') return fail("key line without closing ']'");
      RegNode* node = root;
      for (const auto& part : SplitPath(line.substr(1, line.size() - 2))) {
        // Missing parents are created on the way, so [A\B] needs no earlier [A]. A repeated key
        // line continues the same key, and the first spelling is kept.
        auto& slot = node->subkeys[FoldCase(part)];
        if (!slot) {
          slot = std::make_unique<RegNode>();
          slot->name = part;
        }
        node = slot.get();
      }
      current = node;
      continue;
    }
    if (!current) return fail("value before the first key line");
    RegValue v;
    if (!ParseValue(line, &v)) return fail("malformed value line");
    // The check ignores ASCII case, so "Foo" and "foo" under one key clash.
    if (current->FindValue(v.name)) return fail("value \"" + v.name + "\" given twice");
    current->AddValue(std::move(v));
  }
  if (!header) {
    // Empty text never enters the loop, so the count is still 0 and is set to give a usable line
    // number.
    line_no = 1;
    return fail("not a registry store (empty file)");
  }
  return true;
}

}  // namespace kyx::platform::internal
