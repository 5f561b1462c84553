/*
 * Holds a nullable text as well-formed UTF-8. The constructor sends its bytes through
 * SanitizeUtf8, which asks Utf8SequenceLength at each position, and FromCp1252 goes through the
 * same constructor, so text_ is well-formed whichever way it was made.
 */
#include "platform/com/bstr.h"

#include <cstdint>

#include "platform/win32/text.h"

namespace com {

namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], 0 when it is malformed.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t minimum = 0;
  uint32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    minimum = 0x80;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    minimum = 0x800;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    minimum = 0x10000;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80, and yields 0. Surrogates
  // and codes past 0x10FFFF are refused too.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      out.push_back('?');
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string BusText(const Bstr& text) {
  std::string out = text.Utf8();
  for (char& c : out) {
    if (c == '\0') c = '?';
  }
  return out;
}

Bstr::Bstr(std::string_view utf8) : text_(SanitizeUtf8(utf8)) {}

Bstr Bstr::FromCp1252(std::string_view narrow) { return Bstr(win32::Cp1252ToUtf8(narrow)); }

const std::string& Bstr::Utf8() const {
  // Gives a null text something lasting to return a reference to.
  static const std::string empty;
  return text_ ? *text_ : empty;
}

std::string Bstr::ToCp1252() const { return win32::Utf8ToCp1252(Utf8()); }

}  // namespace com
