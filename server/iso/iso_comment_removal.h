#pragma once
// The /* ... */ comments of ISO program lines, which may run across lines. One flag per
// head (HeadArea::CommentOpen) serves every line parser of the head, so a comment opened
// in a CNC line and closed in a later one is the same comment whichever parser reads it.
#include <cstdint>

// Removes the comments of line in place (NUL-terminated, at most capacity - 1 characters
// read): text inside a comment, the opening "/*" and the closing "*/" go; a line that ends
// inside a comment leaves commentOpen set for the next line, a "*/" clears it.
void RemoveIsoComments(char* line, int capacity, int16_t& commentOpen);
