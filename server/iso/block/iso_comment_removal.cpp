/*
 * Strips comments from one line, with commentOpen carrying the state between lines: a line that
 * starts outside a comment and opens none is copied whole, any other goes through a loop that
 * drops commented characters.
 */
#include "server/iso/block/iso_comment_removal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "server/config/head_areas.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_value_readers.h"

namespace iso_line_start_detail {

// The line stays as it is: the reader keeps it for its reports.
int CopyWithoutComments(const char* line, int length, int16_t& commentOpen, char* text, int room) {
  bool open = commentOpen != 0;
  if (!open) {
    // Most lines hold no "/*": they are copied as they are.
    const char* end = line + length;
    const char* slash =
        static_cast<const char*>(std::memchr(line, '/', static_cast<size_t>(length)));
    // A '/' at the line's end is compared with the NUL behind it, so this look stays inside the
    // string.
    while (slash != nullptr && slash[1] != '*') {
      slash = static_cast<const char*>(
          std::memchr(slash + 1, '/', static_cast<size_t>(end - slash - 1)));
    }
    if (slash == nullptr) {
      const int n = std::min(length, room);
      std::memcpy(text, line, static_cast<size_t>(n));
      return n;
    }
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
    } else if (out < room) {
      // With room used up the loop still runs on, to keep commentOpen right.
      text[out++] = line[in];
    }
  }
  commentOpen = open ? 1 : 0;
  return out;
}

}  // namespace iso_line_start_detail
