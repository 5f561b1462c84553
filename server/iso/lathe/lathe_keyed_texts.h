#pragma once
// Keyed text lists: program lines a lathe channel records under a numbered key while it
// reads them, and replays later in place of file lines.
//
//   table ─► spare list (key 0) ─► list key k ─► text ─► text ─► ...
//   pool  ─► list records of dropped lists, reused first in, first out
//
// Every keyed operation works on the first list whose key is the current key of the head it
// is given (HeadArea keyedTextKey). Key 0 reaches no list: it is the spare list's, and the
// channel records only under keys of 1 or more. A replay hands out every text of its list in
// recording order, then "M823" with result 0, and switches the head's replay off
// (keyedReplayRun, keyedReplay and keyedTextKey := 0); an exhausted list stays, so
// FirstKeyedText replays it again.
//
// Texts are program lines; each is copied, cut to kKeyedTextChars - 1 characters. Callers hold
// ExecutiveLock (the lathe machine thread); the table lives from InitKeyedTextLists (worker
// start-up) to FreeKeyedTextLists (after the workers ended).
#include <cstddef>
#include <cstdint>

inline constexpr size_t kKeyedTextChars = 130;  // a text with its terminator
inline constexpr const char* kKeyedReplayEnd = "M823";

// The table with its spare list, the pool empty. A table that exists is freed first.
void InitKeyedTextLists();
// Every list with its texts, the spare list included, then the pool's records.
void FreeKeyedTextLists();

// Drops the head's list, then appends a new, empty one with the head's key. 1.
int16_t RestartKeyedTextList(int16_t head);
// A copy of text at the end of the head's list: 1; 0 (nothing stored) without a list.
int16_t AppendKeyedText(const char* text, int16_t head);
// The head's list replays from its first text. 1, also without a list.
int16_t FirstKeyedText(int16_t head);
// The next text of the head's list into text (cut to capacity, always terminated): 1; at
// the end, or without a list, "M823", the head's replay words cleared, 0.
int16_t NextKeyedText(char* text, size_t capacity, int16_t head);
// Drops the head's list when there is one. 1.
int16_t DropKeyedTextList(int16_t head);

// What the table holds (tests): lists besides the spare list, texts of the head's list (-1
// without one), and list records waiting in the pool.
struct KeyedTextCounts {
  int32_t lists;
  int32_t texts;
  int32_t pooled;
};
KeyedTextCounts CountKeyedTexts(int16_t head);
// The address of the head's list record (tests: the pool's reuse order), null without one.
const void* KeyedTextListIdentity(int16_t head);
