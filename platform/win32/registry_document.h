#pragma once
// The text of a registry file in .reg syntax, parsed, and edits that change only the
// lines they must.
//
//   REGEDIT4                                    header (or "Windows Registry Editor Version 5.00")
//   ; comment
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Orvo\VelomarchSRV]   a key; the hive may be left out
//   "Name"="text with \\ and \""                text (REG_SZ)
//   @="the key's default value"                 the unnamed value
//   "Count"=dword:0000000a                      DWORD
//   "Data"=hex:01,02,ff                         binary; hex(N): for other types
//           ,03,04                              (a line ending in "\" continues)
//
// Keys and value names match without regard to ASCII case. A key may appear in several
// blocks; its values are the union, first occurrence of a name winning. A key exists when
// it has a block or a subkey has one. Lines that fit none of the forms are kept, unread,
// and reported as malformed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace win32 {

enum class RegType : uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  MultiSz = 7,
};

struct RegValue {
  std::string name;  // as spelled in the file; empty for the unnamed value
  RegType type = RegType::None;
  std::string data;  // the value's bytes as Windows stores them (text ends with a NUL)
};

struct MalformedLine {
  size_t lineNumber = 0;  // 1-based
  std::string text;
};

// "SOFTWARE\X" or "hklm\software\x" -> "HKEY_LOCAL_MACHINE\SOFTWARE\x": the hive spelled out
// (HKEY_LOCAL_MACHINE when none is given), empty components dropped. nullopt when the path
// holds a line break, a NUL, or is empty.
std::optional<std::string> CanonicalRegistryKey(std::string_view key);

class RegistryDocument {
 public:
  RegistryDocument() = default;
  explicit RegistryDocument(std::string text);
  RegistryDocument(const RegistryDocument&) = delete;
  RegistryDocument& operator=(const RegistryDocument&) = delete;

  const std::string& Text() const { return text_; }
  const std::vector<MalformedLine>& Malformed() const { return malformed_; }
  bool IsUtf16() const { return utf16_; }  // a UTF-16 export: not read, never rewritten

  // Keys are canonical (CanonicalRegistryKey).
  bool KeyExists(std::string_view canonicalKey) const;
  const RegValue* FindValue(std::string_view canonicalKey, std::string_view name) const;
  // A key's values by index in file order (a name once, where it first stands), without
  // building a list; nullptr past the end. Subkey names (one component) sorted by their
  // upper-case form.
  const RegValue* ValueAt(std::string_view canonicalKey, size_t index) const;
  std::vector<std::string> Subkeys(std::string_view canonicalKey) const;

  // Edited text, or nullopt when nothing changes. New lines end with CR LF.
  std::optional<std::string> WithKey(std::string_view canonicalKey) const;
  std::optional<std::string> WithValue(std::string_view canonicalKey, const RegValue& value) const;
  std::optional<std::string> WithoutValue(std::string_view canonicalKey,
                                          std::string_view name) const;
  std::optional<std::string> WithoutKey(std::string_view canonicalKey) const;

  // The .reg line of a value ("name"=data), without line end.
  static std::string FormatValueLine(const RegValue& value);
  static bool IsValidValueName(std::string_view name);

 private:
  struct Line {
    size_t begin = 0, contentEnd = 0, end = 0;  // as in a settings file
  };
  struct ValueEntry {
    RegValue value;
    size_t block = 0;                    // index into blocks_
    size_t firstLine = 0, lastLine = 0;  // the lines it spans (continuations included)
  };
  struct Block {
    std::string key;  // canonical, as spelled
    size_t headerLine = 0;
    size_t endLine = 0;        // next header line, or the line count
    size_t lastValueLine = 0;  // last line of its last value, or the header line
  };
  struct Key {
    std::vector<size_t> blocks;                      // indexes into blocks_
    std::vector<size_t> values;                      // first occurrences, file order
    std::unordered_map<std::string, size_t> byName;  // upper-cased name -> entries_ index
  };

  void Parse();
  void ParseValue(size_t firstLine, size_t lastLine, std::string_view joined);
  void AddMalformed(size_t line);
  const Key* FindKey(std::string_view canonicalKey) const;
  std::string InsertAfterLine(size_t line, std::string_view content) const;
  std::string AppendBlock(std::string_view key, const std::string* valueLine) const;
  std::string TextWithout(const std::vector<std::pair<size_t, size_t>>& ranges) const;

  std::string text_;
  size_t bodyBegin_ = 0;  // after a UTF-8 byte order mark
  bool utf16_ = false;
  std::vector<Line> lines_;
  std::vector<ValueEntry> entries_;
  std::vector<Block> blocks_;
  std::unordered_map<std::string, Key> keys_;  // upper-cased canonical key
  std::vector<MalformedLine> malformed_;
};

}  // namespace win32
