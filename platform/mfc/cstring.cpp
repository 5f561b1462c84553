/*
 * Byte-wise searching, slicing and formatting for the Windows-1252 string, where out-of-range
 * positions give -1 or are clamped instead of throwing, plus the crossings to Qt text, which go
 * through UTF-8, and a rounding integer scale.
 */
#include "platform/mfc/cstring.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/win32/text.h"

namespace mfc {

int CString::Find(char c, int start) const {
  if (start < 0 || start > GetLength()) return -1;
  const size_t at = text_.find(c, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(const char* sub, int start) const {
  // A start equal to the length is allowed, so an empty sub is found there.
  if (start < 0 || start > GetLength() || sub == nullptr) return -1;
  const size_t at = text_.find(sub, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

CString CString::Left(int count) const {
  return text_.substr(0, static_cast<size_t>(std::clamp(count, 0, GetLength())));
}

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

CString CString::Mid(int first, int count) const {
  // First is clamped before count, so the upper bound GetLength() - first can't go negative: on
  // "abcde", Mid(3, 10) gives "de".
  first = std::clamp(first, 0, GetLength());
  count = std::clamp(count, 0, GetLength() - first);
  return text_.substr(static_cast<size_t>(first), static_cast<size_t>(count));
}

int CString::Replace(char from, char to) {
  int n = 0;
  for (char& c : text_) {
    if (c == from) {
      c = to;
      ++n;
    }
  }
  return n;
}

void CString::MakeUpper() { text_ = win32::ToUpperAscii(text_); }

void CString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up its va_list, so the writing pass needs its own.
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size < 0) {
    text_.clear();
  } else {
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    // The text changes only after formatting, so arguments may point into this string; the
    // terminating null is left out.
    text_.assign(buffer.data(), static_cast<size_t>(size));
  }
  va_end(args);
}

QString ToQString(std::string_view cp1252) {
  return QString::fromStdString(win32::Cp1252ToUtf8(cp1252));
}

CString FromQString(const QString& text) { return win32::Utf8ToCp1252(text.toStdString()); }

int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const int64_t product = int64_t{a} * b;
  const bool negative = (product < 0) != (c < 0);
  const int64_t magnitude = (product < 0 ? -product : product);
  const int64_t divisor = c < 0 ? -int64_t{c} : c;
  // Half the divisor is added to the magnitude, the sign put back afterwards: -5 * 1 / 2 gives (5
  // + 1) / 2 = 3, so -3.
  const int64_t rounded = (magnitude + divisor / 2) / divisor;
  return static_cast<int>(negative ? -rounded : rounded);
}

}  // namespace mfc
