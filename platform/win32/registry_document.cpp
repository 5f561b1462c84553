/*
 * Parses registry text once, on construction, into tables that refer to it by offset and index:
 * lines, blocks under a key header, value entries, and a map from the upper-cased key to its
 * blocks and values. Lookups of values go through that map and return pointers into the entries,
 * which stay put because nothing changes after parsing. The edits cut and join the original text
 * by the line offsets and return a new string. The document itself stays as it was, so a caller
 * that wants to query the result must build a new document from it.
 */
#include "platform/win32/registry_document.h"

#include <algorithm>
#include <cstdio>

#include "platform/win32/profile_document.h"
#include "platform/win32/text.h"

namespace win32 {

namespace {

constexpr std::string_view kNewLineEnd = "\r\n";
constexpr std::string_view kNewFileHeader = "REGEDIT4";
constexpr std::string_view kDefaultHive = "HKEY_LOCAL_MACHINE";

// Either spelling is accepted at the front of a path; name is the one that canonical keys carry.
struct Hive {
  std::string_view name;
  std::string_view shortName;
};
constexpr Hive kHives[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM"}, {"HKEY_CURRENT_USER", "HKCU"},   {"HKEY_CLASSES_ROOT", "HKCR"},
    {"HKEY_USERS", "HKU"},          {"HKEY_CURRENT_CONFIG", "HKCC"},
};

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses 1 to 8 hex digits making up all of s.
std::optional<uint32_t> ParseHex32(std::string_view s) {
  // Eight digits fill 32 bits exactly, so the shift below pushes none out. "1f" gives 1, then 1 *
  // 16 + 15 = 31.
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// Reads a quoted text starting at s[pos] == '"' with \\ and \" escapes; pos ends after
// the closing quote. nullopt when the quote is not closed.
std::optional<std::string> ParseQuoted(std::string_view s, size_t& pos) {
  std::string out;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      pos = i + 1;
      return out;
    }
    // A backslash before any other character stands for itself, so "C:\temp" keeps its backslash.
    // Before a quote it always escapes, so a text ending in a backslash must have it doubled or
    // the quote does not close.
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
      out += s[++i];
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// "hex:01,02" or "hex(N):01,02"; the list may be empty or end with a comma.
bool ParseHexData(std::string_view data, RegType& type, std::string& bytes) {
  // Callers have checked that data starts with "hex", so position 3 is at most its size.
  size_t pos = 3;  // after "hex"
  type = RegType::Binary;
  if (pos < data.size() && data[pos] == '(') {
    const size_t close = data.find(')', pos);
    if (close == std::string_view::npos) return false;
    std::optional<uint32_t> t = ParseHex32(data.substr(pos + 1, close - pos - 1));
    if (!t) return false;
    type = static_cast<RegType>(*t);
    pos = close + 1;
  }
  if (pos >= data.size() || data[pos] != ':') return false;
  std::string_view list = data.substr(pos + 1);
  bytes.clear();
  // "01,02," gives two bytes: after the last comma the list is empty and the loop ends. "01,,02"
  // is refused at the empty token in the middle.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view token = TrimBlanks(list.substr(0, comma));
    const bool last = comma == std::string_view::npos;
    if (token.empty()) {
      if (!last) return false;  // only the list's end may be empty ("01," or "")
    } else {
      // Two digits at most keep the number within a byte, so the cast below loses nothing; a
      // single digit such as "f" is read as 0f.
      if (token.size() > 2) return false;
      std::optional<uint32_t> b = ParseHex32(token);
      if (!b) return false;
      bytes += static_cast<char>(*b);
    }
    if (last) break;
    list = list.substr(comma + 1);
  }
  return true;
}

// The inverse of ParseQuoted: a"b becomes "a\"b", quotes included.
std::string EscapeQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string HexList(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The cast keeps a byte such as ff from being sign-extended to ffffffff where char is signed,
    // which would not fit buf.
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(bytes[i]));
    if (i) out += ',';
    out += buf;
  }
  return out;
}

bool HasLineBreakOrNul(std::string_view s) {
  // The length is given because the view would otherwise end at the NUL and not search for it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A value line whose data is a hex list, which may continue on the next line.
bool IsHexValueLine(std::string_view c) {
  // c must not be empty, as front() is taken at once; Parse has skipped blank lines by then. Only
  // hex values continue, so a text line that happens to end in a backslash does not swallow the
  // line after it.
  size_t pos = 0;
  if (c.front() == '@') {
    pos = 1;
  } else if (!ParseQuoted(c, pos)) {
    return false;
  }
  const std::string_view rest = TrimBlanks(c.substr(pos));
  return !rest.empty() && rest.front() == '=' &&
         StartsWithNoCase(TrimBlanks(rest.substr(1)), "hex");
}

}  // namespace

std::optional<std::string> CanonicalRegistryKey(std::string_view key) {
  if (HasLineBreakOrNul(key)) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound includes key.size() so that the last component is taken; for a path ending in a
  // backslash that round finds an empty component and drops it.
  while (pos <= key.size()) {
    size_t slash = key.find('\\', pos);
    if (slash == std::string_view::npos) slash = key.size();
    if (slash > pos) parts.push_back(key.substr(pos, slash - pos));
    pos = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const Hive& hive : kHives) {
    if (EqualsNoCase(parts[0], hive.name) || EqualsNoCase(parts[0], hive.shortName)) {
      out = hive.name;
      // Leaving the loop here is needed: for a path that is only a hive, parts is now empty and
      // parts[0] would no longer exist.
      parts.erase(parts.begin());
      break;
    }
  }
  if (out.empty()) out = kDefaultHive;
  for (std::string_view part : parts) out.append("\\").append(part);
  return out;
}

RegistryDocument::RegistryDocument(std::string text) : text_(std::move(text)) { Parse(); }

void RegistryDocument::Parse() {
  if (text_.size() >= 2 &&
      ((text_[0] == '\xFF' && text_[1] == '\xFE') || (text_[0] == '\xFE' && text_[1] == '\xFF'))) {
    // No tables are built for such a text, so value lookups give nullptr.
    utf16_ = true;
    return;
  }
  if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) bodyBegin_ = 3;

  const std::string_view all(text_);
  // For "a\r\nb" the first line has begin 0, contentEnd 1 and end 3, the second 3, 4 and 4. A lone
  // CR or LF ends a line too. Only a last line without a line end has end equal to contentEnd,
  // which InsertAfterLine relies on.
  for (size_t pos = bodyBegin_; pos < all.size();) {
    Line line;
    line.begin = pos;
    size_t eol = all.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = all.size();
    line.contentEnd = line.end = eol;
    if (eol < all.size())
      line.end =
          (all[eol] == '\r' && eol + 1 < all.size() && all[eol + 1] == '\n') ? eol + 2 : eol + 1;
    pos = line.end;
    lines_.push_back(line);
  }

  auto content = [&](size_t i) {
    return TrimBlanks(all.substr(lines_[i].begin, lines_[i].contentEnd - lines_[i].begin));
  };
  bool sawContent = false;
  bool inBlock = false;
  for (size_t i = 0; i < lines_.size();) {
    const std::string_view c = content(i);
    if (c.empty() || c.front() == ';') {
      ++i;
      continue;
    }
    // A header counts only as the first line that is neither blank nor a comment; further down it
    // is reported as malformed.
    if (!sawContent) {
      sawContent = true;
      if (c == "REGEDIT4" || c == "Windows Registry Editor Version 5.00") {
        ++i;
        continue;
      }
    }
    if (c.front() == '[') {
      if (!blocks_.empty() && blocks_.back().endLine == 0) blocks_.back().endLine = i;
      // The last bracket closes the header, so a key name may hold "]" itself. The forms "[]" and
      // "[-key]" are not taken as keys.
      const size_t close = c.rfind(']');
      std::optional<std::string> key;
      if (close != std::string_view::npos && close > 1 && c[1] != '-')
        key = CanonicalRegistryKey(c.substr(1, close - 1));
      inBlock = key.has_value();
      if (!key) {
        AddMalformed(i);
      } else {
        Block block;
        block.key = *key;
        block.headerLine = block.lastValueLine = i;
        // The size before the push is the index the new block will get.
        keys_[ToUpperAscii(*key)].blocks.push_back(blocks_.size());
        blocks_.push_back(std::move(block));
      }
      ++i;
      continue;
    }
    if (c.front() != '"' && c.front() != '@') {
      AddMalformed(i);
      ++i;
      continue;
    }
    // A hex value may continue over lines that end in a backslash.
    size_t last = i;
    std::string joined(c);
    const bool isHex = IsHexValueLine(c);
    // "hex:01,\" followed by "  02" joins to "hex:01,02", the next line's blanks trimmed. A
    // backslash on the file's last line has nothing to join and stays, and ParseHexData then
    // refuses it.
    while (isHex && !joined.empty() && joined.back() == '\\' && last + 1 < lines_.size()) {
      joined.pop_back();
      joined.append(content(++last));
    }
    if (!inBlock) {
      AddMalformed(i);
    } else {
      ParseValue(i, last, joined);
    }
    // Continuation lines are passed over even when the value was malformed, so only its first line
    // is reported.
    i = last + 1;
  }
  if (!blocks_.empty() && blocks_.back().endLine == 0) blocks_.back().endLine = lines_.size();
}

// Files the value under blocks_.back(), so Parse calls this only while the latest header was a
// good one. joined must start with a quote or "@". A line is entered in the tables only after all
// of it has parsed.
void RegistryDocument::ParseValue(size_t firstLine, size_t lastLine, std::string_view joined) {
  RegValue value;
  size_t pos = 0;
  if (joined.front() == '@') {
    pos = 1;
  } else {
    std::optional<std::string> name = ParseQuoted(joined, pos);
    if (!name) return AddMalformed(firstLine);
    value.name = std::move(*name);
  }
  std::string_view rest = TrimBlanks(joined.substr(pos));
  if (rest.empty() || rest.front() != '=') return AddMalformed(firstLine);
  const std::string_view data = TrimBlanks(rest.substr(1));

  if (!data.empty() && data.front() == '"') {
    size_t end = 0;
    std::optional<std::string> text = ParseQuoted(data, end);
    if (!text || !TrimBlanks(data.substr(end)).empty()) return AddMalformed(firstLine);
    value.type = RegType::Sz;
    value.data = std::move(*text);
    // The stored form ends with a NUL; FormatValueLine takes it off again.
    value.data += '\0';
  } else if (StartsWithNoCase(data, "dword:")) {
    std::optional<uint32_t> v = ParseHex32(data.substr(6));
    if (!v) return AddMalformed(firstLine);
    value.type = RegType::Dword;
    // Lowest byte first: 0000000a is stored as 0a 00 00 00.
    for (int k = 0; k < 4; ++k) value.data += static_cast<char>((*v >> (8 * k)) & 0xFF);
  } else if (StartsWithNoCase(data, "hex")) {
    if (!ParseHexData(data, value.type, value.data)) return AddMalformed(firstLine);
  } else {
    return AddMalformed(firstLine);
  }

  Block& block = blocks_.back();
  // Moved for a repeated name too, so that WithValue inserts new lines after everything already
  // there.
  block.lastValueLine = lastLine;
  Key& key = keys_[ToUpperAscii(block.key)];
  // Taken before value is moved into entries_, which leaves its name unspecified.
  const std::string upperName = ToUpperAscii(value.name);
  const size_t index = entries_.size();
  entries_.push_back({std::move(value), blocks_.size() - 1, firstLine, lastLine});
  // A repeated name fails to enter byName, so the first occurrence stays the one that lookups see.
  // Its entry is kept all the same, for WithoutValue to remove.
  if (key.byName.emplace(upperName, index).second) key.values.push_back(index);
}

void RegistryDocument::AddMalformed(size_t line) {
  const Line& l = lines_[line];
  malformed_.push_back({line + 1, text_.substr(l.begin, l.contentEnd - l.begin)});
}

const RegistryDocument::Key* RegistryDocument::FindKey(std::string_view canonicalKey) const {
  auto it = keys_.find(ToUpperAscii(canonicalKey));
  return it == keys_.end() ? nullptr : &it->second;
}

bool RegistryDocument::KeyExists(std::string_view canonicalKey) const {
  if (canonicalKey.find('\\') == std::string_view::npos) return true;  // a hive
  if (FindKey(canonicalKey)) return true;
  // The backslash at the end keeps "...\SOFT" from matching a block of "...\SOFTWARE". A key with
  // no block of its own is found this way through its subkeys.
  const std::string prefix = ToUpperAscii(canonicalKey) + "\\";
  for (const auto& [upper, key] : keys_) {
    if (upper.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

const RegValue* RegistryDocument::FindValue(std::string_view canonicalKey,
                                            std::string_view name) const {
  const Key* key = FindKey(canonicalKey);
  if (!key) return nullptr;
  auto it = key->byName.find(ToUpperAscii(name));
  return it == key->byName.end() ? nullptr : &entries_[it->second].value;
}

const RegValue* RegistryDocument::ValueAt(std::string_view canonicalKey, size_t index) const {
  const Key* key = FindKey(canonicalKey);
  if (!key || index >= key->values.size()) return nullptr;
  return &entries_[key->values[index]].value;
}

std::vector<std::string> RegistryDocument::Subkeys(std::string_view canonicalKey) const {
  const std::string prefix = ToUpperAscii(canonicalKey) + "\\";
  std::vector<std::pair<std::string, std::string>> found;  // upper-cased, as spelled
  // Goes over the blocks and not keys_, which holds only upper-cased spellings. The first spelling
  // in the file is the one returned.
  for (const Block& block : blocks_) {
    const std::string upper = ToUpperAscii(block.key);
    if (upper.compare(0, prefix.size(), prefix) != 0) continue;
    // A position in the upper-cased prefix is used in the original spelling, so ToUpperAscii must
    // keep the length. Below key A, a block A\B\C gives "B".
    const size_t end = block.key.find('\\', prefix.size());
    std::string name = block.key.substr(
        prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
    std::string upperName = ToUpperAscii(name);
    if (std::none_of(found.begin(), found.end(),
                     [&](const auto& f) { return f.first == upperName; })) {
      found.emplace_back(std::move(upperName), std::move(name));
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found) names.push_back(std::move(f.second));
  return names;
}

std::string RegistryDocument::InsertAfterLine(size_t line, std::string_view content) const {
  const Line& after = lines_[line];
  std::string inserted;
  // The last line may lack a line end; without this the new content would run on from it.
  if (after.end == after.contentEnd) inserted += kNewLineEnd;
  inserted.append(content).append(kNewLineEnd);
  std::string out = text_;
  out.insert(after.end, inserted);
  return out;
}

std::string RegistryDocument::AppendBlock(std::string_view key,
                                          const std::string* valueLine) const {
  std::string out = text_;
  // A body with nothing in it, with or without a byte order mark, gets the header first. The
  // result is the header line, a blank line and the new block.
  if (out.size() == bodyBegin_)
    out.append(kNewFileHeader).append(kNewLineEnd);
  else if (out.back() != '\n' && out.back() != '\r')
    out += kNewLineEnd;
  const bool lastLineBlank =
      !lines_.empty() &&
      TrimBlanks(std::string_view(text_).substr(lines_.back().begin,
                                                lines_.back().contentEnd - lines_.back().begin))
          .empty();
  if (!lastLineBlank) out += kNewLineEnd;
  out.append("[").append(key).append("]").append(kNewLineEnd);
  if (valueLine) out.append(*valueLine).append(kNewLineEnd);
  return out;
}

// The ranges must be in file order and must not overlap, or begin - pos would wrap around. Both
// callers collect them in the order of parsing. Removing {1, 3} from "abcdef" leaves "adef".
std::string RegistryDocument::TextWithout(
    const std::vector<std::pair<size_t, size_t>>& ranges) const {
  std::string out;
  size_t pos = 0;
  for (const auto& [begin, end] : ranges) {
    out.append(text_, pos, begin - pos);
    pos = end;
  }
  out.append(text_, pos, std::string::npos);
  return out;
}

std::optional<std::string> RegistryDocument::WithKey(std::string_view canonicalKey) const {
  // A key that exists only through a subkey counts as present and gets no block.
  if (KeyExists(canonicalKey)) return std::nullopt;
  return AppendBlock(canonicalKey, nullptr);
}

std::optional<std::string> RegistryDocument::WithValue(std::string_view canonicalKey,
                                                       const RegValue& value) const {
  const std::string line = FormatValueLine(value);  // for a new value
  const Key* key = FindKey(canonicalKey);
  // KeyExists is no substitute here: a key known only through its subkeys has no block to insert
  // into, so one is appended.
  if (!key) return AppendBlock(canonicalKey, &line);
  auto it = key->byName.find(ToUpperAscii(value.name));
  if (it == key->byName.end())
    return InsertAfterLine(blocks_[key->blocks.front()].lastValueLine, line);
  const ValueEntry& entry = entries_[it->second];
  RegValue respelled = value;
  respelled.name = entry.value.name;  // a replaced value keeps the name's spelling
  std::string out = text_.substr(0, lines_[entry.firstLine].begin);
  out.append(FormatValueLine(respelled));
  // Resumes at contentEnd, so the old line end is kept. A value that spanned several lines becomes
  // one line.
  out.append(text_, lines_[entry.lastLine].contentEnd, std::string::npos);
  if (out == text_) return std::nullopt;
  return out;
}

std::optional<std::string> RegistryDocument::WithoutValue(std::string_view canonicalKey,
                                                          std::string_view name) const {
  const std::string upperKey = ToUpperAscii(canonicalKey);
  const std::string upperName = ToUpperAscii(name);
  std::vector<std::pair<size_t, size_t>> ranges;
  // Removes every occurrence, repeated names included; were only the first taken out, a later one
  // would come into view as the value.
  for (const ValueEntry& entry : entries_) {
    if (ToUpperAscii(blocks_[entry.block].key) != upperKey ||
        ToUpperAscii(entry.value.name) != upperName)
      continue;
    ranges.emplace_back(lines_[entry.firstLine].begin, lines_[entry.lastLine].end);
  }
  if (ranges.empty()) return std::nullopt;
  return TextWithout(ranges);
}

std::optional<std::string> RegistryDocument::WithoutKey(std::string_view canonicalKey) const {
  const Key* key = FindKey(canonicalKey);
  if (!key) return std::nullopt;
  std::vector<std::pair<size_t, size_t>> ranges;
  // Takes all blocks of the key but none of its subkeys, so KeyExists may still be true for it
  // afterwards. Comments and malformed lines up to the next header go with the block.
  for (size_t index : key->blocks) {
    const Block& block = blocks_[index];
    const size_t end = block.endLine < lines_.size() ? lines_[block.endLine].begin : text_.size();
    ranges.emplace_back(lines_[block.headerLine].begin, end);
  }
  return TextWithout(ranges);
}

std::string RegistryDocument::FormatValueLine(const RegValue& value) {
  std::string line = value.name.empty() ? std::string("@") : EscapeQuoted(value.name);
  line += '=';
  const std::string_view data(value.data);
  char buf[32];
  // Text is written quoted only if it ends in a NUL and holds no other NUL or line break, which
  // one line could not carry. Other text falls to the last branch as hex(1):, which keeps its
  // bytes exactly.
  if (value.type == RegType::Sz && !data.empty() && data.back() == '\0' &&
      !HasLineBreakOrNul(data.substr(0, data.size() - 1))) {
    line += EscapeQuoted(data.substr(0, data.size() - 1));
  } else if (value.type == RegType::Dword && data.size() == 4) {
    uint32_t v = 0;
    // From the highest byte down, undoing ParseValue's order: 0a 00 00 00 gives 0000000a. A DWORD
    // of another size is written as hex(4):.
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(data[k]);
    std::snprintf(buf, sizeof buf, "dword:%08x", v);
    line += buf;
  } else if (value.type == RegType::Binary) {
    line += "hex:" + HexList(data);
  } else {
    // The type is written in hex because ParseHexData reads it in hex.
    std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(value.type));
    line += buf + HexList(data);
  }
  return line;
}

// FormatValueLine does not test the name itself; a line break in it would split the value over two
// lines.
bool RegistryDocument::IsValidValueName(std::string_view name) { return !HasLineBreakOrNul(name); }

}  // namespace win32
