#include "server/iso/iso_comment_removal.h"

#include <cstring>
#include <string_view>

#include "server/config/head_areas.h"
#include "server/iso/iso_block.h"
#include "server/iso/iso_value_readers.h"

void RemoveIsoComments(char* line, int capacity, int16_t& commentOpen) {
  if (line == nullptr || capacity <= 0) return;
  bool open = commentOpen != 0;
  if (!open) {
    // Most lines hold no "/*": they stay as they are, cut at capacity - 1.
    const size_t length = strnlen(line, static_cast<size_t>(capacity - 1));
    if (std::string_view(line, length).find("/*") == std::string_view::npos) {
      line[length] = '\0';
      return;
    }
  }
  int out = 0;
  for (int in = 0; in < capacity - 1 && line[in] != '\0'; ++in) {
    const char next = in + 1 < capacity - 1 ? line[in + 1] : '\0';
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
}

IsoLineStart StartIsoLine(char* line, int16_t parseMode, int16_t head, char* text, int capacity,
                          const char* skipMarks, HeadArea*& area, int& length) {
  length = 0;
  area = GetHeadArea(head);
  if (area == nullptr || line == nullptr || capacity <= 0 ||
      (parseMode != kParseExecute && parseMode != kParseLookAhead && parseMode != kParseLabels))
    return IsoLineStart::Invalid;
  if (strnlen(line, kIsoLineChars) >= static_cast<size_t>(kIsoLineChars))
    return IsoLineStart::Invalid;
  if (parseMode == kParseLabels) {
    int16_t open = area->CommentOpen;
    RemoveIsoComments(line, kIsoLineChars, open);
  } else {
    RemoveIsoComments(line, kIsoLineChars, area->CommentOpen);
  }
  CopyIsoText(text, capacity, line, kIsoLineChars);
  length = static_cast<int>(strnlen(text, static_cast<size_t>(capacity - 1)));
  if (length == 0 || std::strchr(skipMarks, text[0]) != nullptr) return IsoLineStart::NoWords;
  return IsoLineStart::Words;
}
