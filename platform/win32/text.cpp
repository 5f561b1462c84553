/*
 * Converts narrow text between Windows-1252 and UTF-8, copies text into and out of fixed fields,
 * and handles case for ASCII letters only. Both conversions share one table for the bytes
 * 0x80-0x9F; the other bytes equal their code points. Bad input is replaced rather than reported,
 * so a conversion cannot signal that something was lost.
 */
#include "platform/win32/text.h"

#include <cstring>

namespace win32 {

namespace {
// Windows-1252 0x80-0x9F; 0 where the code page has no character.
constexpr char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Writes at most three bytes, so cp must not exceed U+FFFF; the callers here pass 0xFFFD at most.
// For example, 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

size_t CopyText(char* dst, size_t capacity, std::string_view src) {
  if (capacity == 0) return 0;
  // Capacity 4 and "abcdef" give n = 3, leaving dst[3] for the terminator. The subtraction cannot
  // wrap, as zero has already returned.
  const size_t n = src.size() < capacity - 1 ? src.size() : capacity - 1;
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
  return n;
}

std::string_view FieldText(const char* field, size_t capacity) {
  const void* end = std::memchr(field, '\0', capacity);
  // The view points into field and must not outlive it.
  return std::string_view(field, end ? static_cast<const char*>(end) - field : capacity);
}

std::string Cp1252ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0xA0) {
      char16_t cp = kHigh[c - 0x80];
      // The replacement character has no way back: Utf8ToCp1252 turns it into '?'.
      AppendUtf8(out, cp ? cp : 0xFFFD);
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

std::string Utf8ToCp1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      out += '?';
      ++i;
      continue;
    }
    // Keeps the reads of text[i + k] below inside the view.
    if (i + len > text.size()) {
      out += '?';
      break;
    }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out += '?';
      // Skips only the lead byte, so the byte that broke the sequence is decoded afresh: C3 28
      // gives "?(".
      ++i;
      continue;
    }
    // Moves past the whole sequence before judging its value, so ED A0 80 yields one '?' and not
    // three.
    i += len;
    // Overlong forms (C0 80 for NUL), surrogates and values past U+10FFFF are not characters.
    constexpr char32_t kMinOfLength[5] = {0, 0, 0x80, 0x800, 0x10000};
    // C1 81 decodes to 0x41, below the two-byte minimum of 0x80, so it is refused.
    if (cp < kMinOfLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += '?';
      continue;
    }
    // U+0080-U+009F are left out because those byte values mean other characters in Windows-1252;
    // they match nothing in the table and become '?'.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    char mapped = '?';
    for (int k = 0; k < 32; ++k) {
      if (kHigh[k] != 0 && kHigh[k] == cp) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    out += mapped;
  }
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Bytes from 0x80 up stay as they are, so F9 and D9 compare as different.
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

}  // namespace win32
