#include "server/iso/iso_comment_removal.h"

#include <algorithm>
#include <cstring>

#include "server/config/head_areas.h"
#include "server/iso/iso_block.h"
#include "server/iso/iso_value_readers.h"

namespace {

// Removes the comments of line[0, length) (a NUL at length) in place; the length left. Text
// inside a comment, the opening "/*" and the closing "*/" go; a line that ends inside a
// comment leaves commentOpen set for the next line, a "*/" clears it.
int RemoveComments(char* line, int length, int16_t& commentOpen) {
  bool open = commentOpen != 0;
  if (!open) {
    // Most lines hold no "/*": they stay as they are.
    const char* end = line + length;
    const char* slash =
        static_cast<const char*>(std::memchr(line, '/', static_cast<size_t>(length)));
    while (slash != nullptr && slash[1] != '*') {
      slash = static_cast<const char*>(
          std::memchr(slash + 1, '/', static_cast<size_t>(end - slash - 1)));
    }
    if (slash == nullptr) return length;
  }
  int out = 0;
  for (int in = 0; in < length; ++in) {
    const char next = line[in + 1];
    if (open) {
      if (line[in] == '*' && next == '/') {
        open = false;
        ++in;
      }
    } else if (line[in] == '/' && next == '*') {
      open = true;
      ++in;
    } else {
      line[out++] = line[in];
    }
  }
  line[out] = '\0';
  commentOpen = open ? 1 : 0;
  return out;
}

}  // namespace

IsoLineStart StartIsoLine(char* line, int16_t parseMode, int16_t head, char* text, int capacity,
                          const char* skipMarks, HeadArea*& area, int& length) {
  length = 0;
  area = GetHeadArea(head);
  if (area == nullptr || line == nullptr || capacity <= 0 ||
      (parseMode != kParseExecute && parseMode != kParseLookAhead && parseMode != kParseLabels))
    return IsoLineStart::Invalid;
  int n = static_cast<int>(strnlen(line, kIsoLineChars));
  if (n >= kIsoLineChars) return IsoLineStart::Invalid;
  if (parseMode == kParseLabels) {
    int16_t open = area->CommentOpen;
    n = RemoveComments(line, n, open);
  } else {
    n = RemoveComments(line, n, area->CommentOpen);
  }
  length = std::min(n, capacity - 1);
  std::memcpy(text, line, static_cast<size_t>(length));
  text[length] = '\0';
  if (length == 0) return IsoLineStart::NoWords;
  // Most lines begin with a letter, which is no mark.
  if (IsoUpper(text[0]) >= 'A' && IsoUpper(text[0]) <= 'Z') return IsoLineStart::Words;
  for (const char* mark = skipMarks; *mark != '\0'; ++mark) {
    if (*mark == text[0]) return IsoLineStart::NoWords;
  }
  return IsoLineStart::Words;
}
