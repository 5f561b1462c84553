#pragma once
// The /* ... */ comments of ISO program lines, which may run across lines. One flag per
// head (HeadArea::CommentOpen) serves every line parser of the head, so a comment opened
// in a CNC line and closed in a later one is the same comment whichever parser reads it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "server/config/head_areas.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_value_readers.h"

namespace iso_line_start_detail {

// Copies line[0, length) (a NUL at length) into text without its comments, at most room
// characters of what they leave; the number copied. The line stays as it is. Text inside a
// comment, the opening "/*" and the closing "*/" go; a line that ends inside a comment leaves
// commentOpen set for the next line, a "*/" clears it.
int CopyWithoutComments(const char* line, int length, int16_t& commentOpen, char* text, int room);

// Copies line[0, n) into text sixteen or eight characters at a time (never reading past
// line[n]) up to a '/', which may open a comment: false when all of it was copied. What it
// copied before a '/' is what the comments' removal leaves there.
inline bool CopyUpToSlash(const char* line, int n, char* text) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
#if defined(__SSE2__)
  // Most lines are 16 to 32 characters: two loads, the second over what the first took. Both
  // are tested before either is stored, and the first sixteen are stored last, so that the eight
  // characters of a value among them, read right after, come from one store: a load that takes
  // bytes of two stores waits for both to reach the cache.
  if (n >= 16 && n <= 32) {
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line));
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + n - 16));
    if (_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(first, slash), _mm_cmpeq_epi8(last, slash))) != 0)
      return true;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text + n - 16), last);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text), first);
    return false;
  }
  if (n > 32) {
    const __m128i slash = _mm_set1_epi8('/');
    const auto copied = [line, text, slash](int at) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + at));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, slash)) != 0) return false;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(text + at), chunk);
      return true;
    };
    if (!copied(0)) return true;
    for (int i = 16; i + 16 < n; i += 16) {
      if (!copied(i)) return true;
    }
    return !copied(n - 16);
  }
#endif
  if (n < 8) {
    for (int i = 0; i < n; ++i) {
      if (line[i] == '/') return true;
      text[i] = line[i];
    }
    return false;
  }
  // Whether the eight characters at at were copied: a byte of x is 0 where they hold a '/', and
  // a borrow marks more only above such a byte.
  const auto copied = [line, text](int at) {
    uint64_t word = 0;
    std::memcpy(&word, line + at, sizeof word);
    const uint64_t x = word ^ ('/' * kOnes);
    if (((x - kOnes) & ~x & (0x80 * kOnes)) != 0) return false;
    std::memcpy(text + at, &word, sizeof word);
    return true;
  };
  for (int i = 0; i + 8 < n; i += 8) {
    if (!copied(i)) return true;
  }
  return !copied(n - 8);  // the last eight, over what the loop took
}

}  // namespace iso_line_start_detail

// The start every ISO line parser shares, on head's area (area). A line of 128 characters
// or more, an unknown head or parse mode fail before anything acts (a number cut at the buffer
// must never run). Otherwise the line without its comments is copied into text (capacity
// bytes; a label scan reads the head's comment flag and leaves it as it was); length is its
// length. The line itself is never written. Lines that are empty or begin with one of
// skipMarks (no letters among them) hold no words. lineLength is the line's strlen when the
// caller knows it, else -1.
enum class IsoLineStart : int16_t { Invalid, NoWords, Words };
// Inline in each parser: its frame and arguments cost more than most lines' checks.
inline IsoLineStart StartIsoLine(const char* line, int16_t parseMode, int16_t head, char* text,
                                 int capacity, const char* skipMarks, HeadArea*& area, int& length,
                                 int lineLength = -1) {
  length = 0;
  area = GetHeadArea(head);
  if (area == nullptr || line == nullptr || capacity <= 0 ||
      (parseMode != kParseExecute && parseMode != kParseLookAhead && parseMode != kParseLabels))
    return IsoLineStart::Invalid;
  int n = lineLength >= 0 ? lineLength : static_cast<int>(strnlen(line, kIsoLineChars));
  if (n >= kIsoLineChars) return IsoLineStart::Invalid;
  // Most lines start outside a comment and hold no '/': copied as they are, in one pass.
  if (area->CommentOpen != 0 || n >= capacity ||
      iso_line_start_detail::CopyUpToSlash(line, n, text)) {
    if (parseMode == kParseLabels) {
      int16_t open = area->CommentOpen;
      n = iso_line_start_detail::CopyWithoutComments(line, n, open, text, capacity - 1);
    } else {
      n = iso_line_start_detail::CopyWithoutComments(line, n, area->CommentOpen, text,
                                                     capacity - 1);
    }
  }
  length = n;
  text[length] = '\0';
  if (length == 0) return IsoLineStart::NoWords;
  // Most lines begin with a letter, which is no mark.
  if (IsoUpper(text[0]) >= 'A' && IsoUpper(text[0]) <= 'Z') return IsoLineStart::Words;
  for (const char* mark = skipMarks; *mark != '\0'; ++mark) {
    if (*mark == text[0]) return IsoLineStart::NoWords;
  }
  return IsoLineStart::Words;
}
