#include "server/iso/iso_comment_removal.h"

void RemoveIsoComments(char* line, int capacity, int16_t& commentOpen) {
  if (line == nullptr || capacity <= 0) return;
  bool open = commentOpen != 0;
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
