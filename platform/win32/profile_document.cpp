/*
 * Splits a settings text into lines recorded as byte offsets, indexes its sections and keys by
 * upper-cased name, and produces edited copies of the text. Parsing runs once, in the constructor,
 * and the lookups rely on its indexes. An edit leaves the document untouched: it finds the
 * affected lines, then splices a new string from the old text at their offsets, so the remaining
 * bytes are carried over unchanged. A further edit needs a new document built from the returned
 * text.
 */
#include "platform/win32/profile_document.h"

#include "platform/win32/text.h"

namespace win32 {

namespace {

constexpr std::string_view kNewLineEnd = "\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool HasLineBreakOrNul(std::string_view s) {
  // The explicit length keeps the NUL in the set; built from the bare literal, the view would stop
  // before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string_view StripQuotes(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

std::string_view TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

ProfileDocument::ProfileDocument(std::string text) : text_(std::move(text)) { Parse(); }

// Lines end at CR LF, a lone CR or a lone LF. For "a=1\r\nb=2" the first line has begin 0,
// contentEnd 3 and end 5; the second has contentEnd and end both 8, which is how WithNewKeys
// recognises a last line without a line end.
void ProfileDocument::Parse() {
  const std::string_view all(text_);
  size_t pos = 0;
  while (pos < all.size()) {
    Line line;
    line.begin = pos;
    size_t eol = all.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = all.size();
    line.contentEnd = eol;
    line.end = eol;
    if (eol < all.size())
      line.end =
          (all[eol] == '\r' && eol + 1 < all.size() && all[eol + 1] == '\n') ? eol + 2 : eol + 1;
    pos = line.end;

    const std::string_view content =
        TrimBlanks(all.substr(line.begin, line.contentEnd - line.begin));
    // A line that starts with "[" but has no "]" stays Other even if it holds "=", because the key
    // branch is not tried for it.
    if (!content.empty() && content.front() == '[') {
      const size_t close = content.find(']');
      if (close != std::string_view::npos) {
        line.kind = LineKind::Section;
        line.name = TrimBlanks(content.substr(1, close - 1));
      }
    } else if (!content.empty() && content.front() != ';' && !sections_.empty()) {
      // The first "=" splits the line, so "a=b=c" is key a with value "b=c"; a line with nothing
      // before the "=" stays Other. Lines above the first section do not get here, as they have no
      // section to belong to.
      const size_t eq = content.find('=');
      if (eq != std::string_view::npos && !TrimBlanks(content.substr(0, eq)).empty()) {
        line.kind = LineKind::Key;
        line.name = TrimBlanks(content.substr(0, eq));
        line.value = TrimBlanks(content.substr(eq + 1));
      }
    }

    const size_t index = lines_.size();
    if (line.kind == LineKind::Section) {
      if (!sections_.empty()) sections_.back().endLine = index;
      Section section;
      section.line = index;
      // emplace leaves an existing entry alone, so the first section of a name keeps the index
      // while a duplicate still gets its own Section.
      firstSection_.emplace(ToUpperAscii(line.name), sections_.size());
      sections_.push_back(std::move(section));
    } else if (line.kind == LineKind::Key) {
      Section& section = sections_.back();
      section.keyLines.push_back(index);
      section.firstKey.emplace(ToUpperAscii(line.name), index);
    }
    lines_.push_back(line);
  }
  if (!sections_.empty()) sections_.back().endLine = lines_.size();
}

const ProfileDocument::Section* ProfileDocument::FindSection(std::string_view name) const {
  auto it = firstSection_.find(ToUpperAscii(TrimBlanks(name)));
  return it == firstSection_.end() ? nullptr : &sections_[it->second];
}

std::optional<size_t> ProfileDocument::FindKeyLine(const Section& section,
                                                   std::string_view key) const {
  auto it = section.firstKey.find(ToUpperAscii(TrimBlanks(key)));
  if (it == section.firstKey.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> ProfileDocument::Value(std::string_view section,
                                                       std::string_view key) const {
  const Section* s = FindSection(section);
  if (!s) return std::nullopt;
  std::optional<size_t> line = FindKeyLine(*s, key);
  if (!line) return std::nullopt;
  std::string_view v = lines_[*line].value;
  // The cut comes before the quotes are looked at: a value whose closing quote lies behind the NUL
  // keeps its opening quote.
  v = v.substr(0, v.find('\0'));
  return StripQuotes(v);
}

std::vector<std::string_view> ProfileDocument::SectionNames() const {
  std::vector<std::string_view> names;
  for (size_t index = 0; index < sections_.size(); ++index) {
    const std::string_view name = lines_[sections_[index].line].name;
    if (firstSection_.at(ToUpperAscii(name)) == index) names.push_back(name);
  }
  return names;
}

std::vector<std::string_view> ProfileDocument::KeyNames(std::string_view section) const {
  std::vector<std::string_view> names;
  const Section* s = FindSection(section);
  if (!s) return names;
  for (size_t line : s->keyLines) {
    auto first = s->firstKey.find(ToUpperAscii(lines_[line].name));
    if (first != s->firstKey.end() && first->second == line) names.push_back(lines_[line].name);
  }
  return names;
}

std::optional<std::string> ProfileDocument::WithValue(std::string_view section,
                                                      std::string_view key,
                                                      std::string_view value) const {
  const Section* s = FindSection(section);
  std::optional<size_t> index;
  if (s) index = FindKeyLine(*s, key);
  if (!index) return WithNewKeys(section, {{key, value}});
  const Line& line = lines_[*index];
  // name is a view into text_, so the pointer difference is its offset, and indentation before it
  // survives. Writing 20 over "  Width = 10" gives "  Width=20".
  const size_t nameBegin = static_cast<size_t>(line.name.data() - text_.data());
  std::string out = text_.substr(0, nameBegin);
  out.append(line.name).append("=").append(value);
  out.append(text_, line.contentEnd, std::string::npos);
  if (out == text_) return std::nullopt;
  return out;
}

std::optional<std::string> ProfileDocument::WithNewKeys(
    std::string_view section,
    const std::vector<std::pair<std::string_view, std::string_view>>& keys) const {
  if (keys.empty()) return std::nullopt;
  section = TrimBlanks(section);
  // Each new key follows the one before it: the lines go in together where the first goes.
  std::string lines;
  for (const auto& [key, value] : keys) {
    lines.append(TrimBlanks(key)).append("=").append(value).append(kNewLineEnd);
  }
  const Section* s = FindSection(section);
  if (!s) {
    std::string out = text_;
    if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += kNewLineEnd;
    out.append("[").append(section).append("]").append(kNewLineEnd);
    out.append(lines);
    return out;
  }
  // Inserting after the last key line rather than at the section's end keeps blank lines and
  // comments that trail the keys below the new ones.
  const Line& after = lines_[s->keyLines.empty() ? s->line : s->keyLines.back()];
  std::string inserted;
  if (after.end == after.contentEnd) inserted += kNewLineEnd;  // the file's last line had no end
  inserted.append(lines);
  std::string out = text_;
  out.insert(after.end, inserted);
  return out;
}

// Copies the text between the ranges, which must be ascending and must not overlap, or begin - pos
// would wrap. With 20 bytes and ranges {5, 10} and {12, 15}, bytes 0-4, 10-11 and 15-19 remain.
std::string ProfileDocument::TextWithout(
    const std::vector<std::pair<size_t, size_t>>& ranges) const {
  std::string out;
  out.reserve(text_.size());
  size_t pos = 0;
  for (const auto& [begin, end] : ranges) {
    out.append(text_, pos, begin - pos);
    pos = end;
  }
  out.append(text_, pos, std::string::npos);
  return out;
}

std::optional<std::string> ProfileDocument::WithoutKey(std::string_view section,
                                                       std::string_view key) const {
  const Section* s = FindSection(section);
  if (!s) return std::nullopt;
  const std::string upper = ToUpperAscii(TrimBlanks(key));
  std::vector<std::pair<size_t, size_t>> ranges;
  // Duplicates go too; otherwise the next one would become the first and the key would still read
  // as present.
  for (size_t index : s->keyLines) {
    if (ToUpperAscii(lines_[index].name) == upper)
      ranges.emplace_back(lines_[index].begin, lines_[index].end);
  }
  if (ranges.empty()) return std::nullopt;
  return TextWithout(ranges);
}

std::optional<std::string> ProfileDocument::WithoutSection(std::string_view section) const {
  const std::string upper = ToUpperAscii(TrimBlanks(section));
  std::vector<std::pair<size_t, size_t>> ranges;
  // A later section of the same name would take over if it stayed, so each match is cut.
  // Neighbouring matches give touching ranges, between which TextWithout copies nothing.
  for (const Section& s : sections_) {
    if (ToUpperAscii(lines_[s.line].name) != upper) continue;
    const size_t end = s.endLine < lines_.size() ? lines_[s.endLine].begin : text_.size();
    ranges.emplace_back(lines_[s.line].begin, end);
  }
  if (ranges.empty()) return std::nullopt;
  return TextWithout(ranges);
}

std::optional<std::string> ProfileDocument::WithSectionEmptied(std::string_view section) const {
  const Section* s = FindSection(section);
  if (!s) return std::nullopt;
  const Line& head = lines_[s->line];
  // A section line without a line end is the file's last line: nothing follows it.
  const size_t begin = head.end;
  const size_t end = s->endLine < lines_.size() ? lines_[s->endLine].begin : text_.size();
  if (begin >= end) return std::nullopt;
  return TextWithout({{begin, end}});
}

bool ProfileDocument::IsValidSectionName(std::string_view section) {
  section = TrimBlanks(section);
  // A "]" inside the name would close it early: "a]b" would be read back as "a".
  return !section.empty() && section.find(']') == std::string_view::npos &&
         !HasLineBreakOrNul(section);
}

bool ProfileDocument::IsValidKeyName(std::string_view key) {
  key = TrimBlanks(key);
  // The parser would take a leading "[" or ";" for another kind of line, and would split at a "="
  // inside the name.
  return !key.empty() && key.front() != '[' && key.front() != ';' &&
         key.find('=') == std::string_view::npos && !HasLineBreakOrNul(key);
}

bool ProfileDocument::IsValidValue(std::string_view value) { return !HasLineBreakOrNul(value); }

}  // namespace win32
