/*
 * Records program lines under numeric keys and hands them back one at a time for replay. A
 * recording starts by replacing the list of the head's current key, each append copies one line to
 * its end, and a replay sets the list's cursor to the first text and moves it one text per read.
 * The head's current key selects the list in every one of these calls, so the caller must set it
 * first. List records move between the live chain and a pool, while the texts themselves are
 * deleted when their list is dropped.
 */
#include "server/iso/lathe/lathe_keyed_texts.h"

#include <cstring>

#include "platform/win32/text.h"
#include "server/config/head_areas.h"
#include "server/records/list_header_pool.h"

namespace {

struct KeyedTextList;

struct KeyedText {
  KeyedText* previous;
  KeyedText* next;
  KeyedTextList* owner;
  int16_t word;
  char text[kKeyedTextChars];
};

// A list's texts, with the replay position as its cursor (index 1-based, 0 none).
struct KeyedTextList {
  KeyedTextList* previous;
  KeyedTextList* next;
  ListState<KeyedTextList>* owner;  // the table or the pool
  ListState<KeyedText> texts;
  int16_t key;
};

struct KeyedTextTable {
  ListState<KeyedTextList> lists;
  KeyedTextList* spare;  // the first list, key 0
  ListState<KeyedTextList> pool;
  bool created;
};

KeyedTextTable g_table{};

// The owner is set together with the link, so a record names the chain that holds it, live or
// pooled.
void Append(ListState<KeyedTextList>& chain, KeyedTextList* list) {
  AppendNode(chain, list);
  list->owner = &chain;
}

void FreeTexts(KeyedTextList* list) {
  while (KeyedText* text = RemoveFirstNode(list->texts)) delete text;
  ResetList(list->texts);
}

// A record from the pool's front, or a new zeroed one.
KeyedTextList* TakeListRecord() {
  KeyedTextList* list = RemoveFirstNode(g_table.pool);
  // A pooled record still carries its old key and links, so the reuse path below overwrites it
  // whole before handing it out.
  if (list == nullptr) return new KeyedTextList{};
  *list = KeyedTextList{};
  return list;
}

HeadArea* AreaOf(int16_t head) { return GetHeadArea(head); }

// The first list (the spare list never) with the head's key; null for key 0 or no list.
KeyedTextList* ListOf(int16_t head) {
  const HeadArea* area = AreaOf(head);
  if (!g_table.created || area == nullptr || area->keyedTextKey == 0) return nullptr;
  // Linear search from the front. RestartKeyedTextList drops a key's list before appending
  // another, so a key has at most one list here.
  for (KeyedTextList* list = g_table.lists.first; list != nullptr; list = list->next) {
    if (list != g_table.spare && list->key == area->keyedTextKey) return list;
  }
  return nullptr;
}

// The same links serve both chains, so the record must leave the live chain before it joins the
// pool. Its texts are gone afterwards.
void Drop(KeyedTextList* list) {
  FreeTexts(list);
  UnlinkNode(g_table.lists, list);
  Append(g_table.pool, list);
}

void EndReplay(char* text, size_t capacity, int16_t head) {
  win32::CopyText(text, capacity, kKeyedReplayEnd);
  if (HeadArea* area = AreaOf(head)) {
    area->keyedReplayRun = 0;
    area->keyedReplay = 0;
    area->keyedTextKey = 0;
  }
}

}  // namespace

void InitKeyedTextLists() {
  FreeKeyedTextLists();
  g_table = KeyedTextTable{};
  g_table.created = true;
  g_table.spare = TakeListRecord();
  Append(g_table.lists, g_table.spare);
}

void FreeKeyedTextLists() {
  if (!g_table.created) return;
  while (KeyedTextList* list = g_table.lists.first) Drop(list);
  while (KeyedTextList* list = RemoveFirstNode(g_table.pool)) delete list;
  // Clears the spare pointer, which now names a deleted record, and the created flag, so later
  // lookups find nothing.
  g_table = KeyedTextTable{};
}

int16_t RestartKeyedTextList(int16_t head) {
  const HeadArea* area = AreaOf(head);
  if (!g_table.created || area == nullptr || area->keyedTextKey == 0) return 1;
  if (KeyedTextList* list = ListOf(head)) Drop(list);
  // The dropped record joined the pool's end, so it comes back at once only if the pool was empty.
  // With R1 pooled and R2 just dropped, R1 is taken and R2 waits.
  KeyedTextList* list = TakeListRecord();
  list->key = area->keyedTextKey;
  Append(g_table.lists, list);
  return 1;
}

int16_t AppendKeyedText(const char* text, int16_t head) {
  KeyedTextList* list = ListOf(head);
  if (list == nullptr) return 0;
  auto* record = new KeyedText{};
  record->owner = list;
  win32::CopyText(record->text, sizeof record->text, text != nullptr ? text : "");
  AppendNode(list->texts, record);
  return 1;
}

int16_t FirstKeyedText(int16_t head) {
  KeyedTextList* list = ListOf(head);
  if (list != nullptr && list->texts.first != nullptr) {
    list->texts.cursorIndex = 1;
    list->texts.cursorNode = list->texts.first;
  }
  return 1;
}

int16_t NextKeyedText(char* text, size_t capacity, int16_t head) {
  if (text == nullptr || capacity == 0) return 0;
  KeyedTextList* list = ListOf(head);
  ListState<KeyedText>* texts = list != nullptr ? &list->texts : nullptr;
  if (texts == nullptr || texts->cursorNode == nullptr || texts->cursorIndex < 1 ||
      texts->cursorIndex > texts->count) {
    EndReplay(text, capacity, head);
    return 0;
  }
  const KeyedText* at = texts->cursorNode;
  win32::CopyText(text, capacity, win32::FieldText(at->text, sizeof at->text));
  // The cursor moves after the copy. With two texts the index goes 1, 2, then 0 with a null node,
  // so the third call ends the replay.
  texts->cursorNode = at->next;
  texts->cursorIndex = at->next != nullptr ? texts->cursorIndex + 1 : 0;
  return 1;
}

int16_t DropKeyedTextList(int16_t head) {
  if (KeyedTextList* list = ListOf(head)) Drop(list);
  return 1;
}

KeyedTextCounts CountKeyedTexts(int16_t head) {
  const KeyedTextList* list = ListOf(head);
  // The spare list is subtracted; before initialisation the count is 0 and stays 0 rather than
  // becoming -1.
  return {g_table.lists.count > 0 ? g_table.lists.count - 1 : 0,
          list != nullptr ? list->texts.count : -1, g_table.pool.count};
}

const void* KeyedTextListIdentity(int16_t head) { return ListOf(head); }
