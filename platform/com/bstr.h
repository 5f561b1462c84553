#pragma once
// BSTR: a text that may also be null. A null BSTR reads as the empty text everywhere, but
// keeps its state so that a method can tell "no text" from "".
//
// The text is held as UTF-8, the form it has on the bus; the server's narrow text is
// Windows-1252 and crosses with FromCp1252/ToCp1252 (unmappable characters become '?').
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

  bool operator==(const Bstr&) const = default;

 private:
  std::optional<std::string> text_;
};

using BSTR = Bstr;

// Replaces every byte that does not start a well-formed UTF-8 sequence by '?', so that a
// text always goes onto the bus (which refuses malformed UTF-8).
std::string SanitizeUtf8(std::string_view text);

}  // namespace com
