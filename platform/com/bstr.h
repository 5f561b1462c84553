#pragma once
// BSTR: a text that may also be null. A null BSTR reads as the empty text everywhere, but
// keeps its state so that a method can tell "no text" from "".
//
// The text is held as UTF-8, the form it has on the bus; the server's narrow text is
// Windows-1252 and crosses with FromCp1252/ToCp1252 (unmappable characters become '?').
// Like a BSTR, whose length is its own, the text may hold NUL characters: they are kept,
// so that a method can see and refuse them. The bus cannot carry them (BusText).
#include <optional>
#include <string>
#include <string_view>

namespace com {

class Bstr {
 public:
  Bstr() = default;  // null
  explicit Bstr(std::string_view utf8);

  static Bstr FromCp1252(std::string_view narrow);

  bool IsNull() const { return !text_.has_value(); }
  const std::string& Utf8() const;  // "" when null
  std::string ToCp1252() const;
  size_t Length() const { return Utf8().size(); }
  bool HoldsNul() const { return Utf8().find('\0') != std::string::npos; }

  bool operator==(const Bstr&) const = default;

 private:
  std::optional<std::string> text_;
};

using BSTR = Bstr;

// Replaces every byte that does not start a well-formed UTF-8 sequence by '?'; NUL is kept.
std::string SanitizeUtf8(std::string_view text);

// The text as a bus string, which can hold no NUL: each becomes '?'.
std::string BusText(const Bstr& text);

}  // namespace com
