#pragma once
// The /* ... */ comments of ISO program lines, which may run across lines. One flag per
// head (HeadArea::CommentOpen) serves every line parser of the head, so a comment opened
// in a CNC line and closed in a later one is the same comment whichever parser reads it.
#include <cstdint>

struct HeadArea;

// The start every ISO line parser shares, on head's area (area). A line of 128 characters
// or more, an unknown head or parse mode fail before anything acts (a number cut at the buffer
// must never run). Otherwise the line without its comments is copied into text (capacity
// bytes; a label scan reads the head's comment flag and leaves it as it was); length is its
// length. The line itself is never written. Lines that are empty or begin with one of
// skipMarks (no letters among them) hold no words. lineLength is the line's strlen when the
// caller knows it, else -1.
enum class IsoLineStart : int16_t { Invalid, NoWords, Words };
IsoLineStart StartIsoLine(const char* line, int16_t parseMode, int16_t head, char* text,
                          int capacity, const char* skipMarks, HeadArea*& area, int& length,
                          int lineLength = -1);
