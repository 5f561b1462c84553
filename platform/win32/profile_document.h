#pragma once
// The text of one settings file, parsed the way the Windows profile functions read it, and
// edits that change only the lines they must.
//
// The text is kept as it is; each line is classified once:
//   [Name]         a section line (text after "]" is ignored)
//   key = value    a key line of the section above it
//   anything else  (blank, "; comment", element lines such as "{" or "/* */")
//                  kept byte for byte and never matched
// Names match without regard to ASCII case. The first section of a name and, in it, the
// first key of a name are the ones read and written; later duplicates are kept, unread.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace win32 {

class ProfileDocument {
 public:
  ProfileDocument() = default;
  explicit ProfileDocument(std::string text);
  // Lines hold views into the text: a document stays where it was built.
  ProfileDocument(const ProfileDocument&) = delete;
  ProfileDocument& operator=(const ProfileDocument&) = delete;

  const std::string& Text() const { return text_; }

  // The key's value: blanks trimmed, one pair of surrounding quotes removed, cut at a NUL.
  std::optional<std::string_view> Value(std::string_view section, std::string_view key) const;
  // Names as spelled in the file, first occurrences, in file order.
  std::vector<std::string_view> SectionNames() const;
  std::vector<std::string_view> KeyNames(std::string_view section) const;

  // The edited text, or nullopt when the edit changes nothing. Names must be valid
  // (see IsValidSectionName ...); new lines end with CR LF.
  // Sets the key: an existing key keeps its line and spelling; a new key follows the
  // section's last key line; a new section goes at the end.
  std::optional<std::string> WithValue(std::string_view section, std::string_view key,
                                       std::string_view value) const;
  // Adds a line for each key, in order, as the writes of these keys one after another would:
  // none of them may be in the section yet, nor twice in keys. nullopt when keys is empty.
  std::optional<std::string> WithNewKeys(
      std::string_view section,
      const std::vector<std::pair<std::string_view, std::string_view>>& keys) const;
  // Removes the key's lines from the section.
  std::optional<std::string> WithoutKey(std::string_view section, std::string_view key) const;
  // Removes every section of the name with all lines up to the next section line.
  std::optional<std::string> WithoutSection(std::string_view section) const;
  // Empties the first section of the name where it stands: its section line stays, the
  // lines after it up to the next section line go. nullopt when missing or already empty.
  std::optional<std::string> WithSectionEmptied(std::string_view section) const;

  // What a write accepts: names and values that read back as written.
  static bool IsValidSectionName(std::string_view section);
  static bool IsValidKeyName(std::string_view key);
  static bool IsValidValue(std::string_view value);

 private:
  enum class LineKind { Other, Section, Key };
  struct Line {
    size_t begin = 0;       // first byte of the line
    size_t contentEnd = 0;  // first byte of its line end
    size_t end = 0;         // first byte of the next line
    LineKind kind = LineKind::Other;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // a key line's value, trimmed
  };
  struct Section {
    size_t line = 0;               // index of the section line
    size_t endLine = 0;            // index of the next section line, or the line count
    std::vector<size_t> keyLines;  // every key line, in order
    std::unordered_map<std::string, size_t> firstKey;  // upper-cased key -> line index
  };

  void Parse();
  const Section* FindSection(std::string_view name) const;
  std::optional<size_t> FindKeyLine(const Section& section, std::string_view key) const;
  std::string TextWithout(const std::vector<std::pair<size_t, size_t>>& ranges) const;

  std::string text_;
  std::vector<Line> lines_;
  std::vector<Section> sections_;                         // every section line, in order
  std::unordered_map<std::string, size_t> firstSection_;  // upper-cased name -> index
};

// Trims blanks (space, tab) at both ends.
std::string_view TrimBlanks(std::string_view s);

}  // namespace win32
