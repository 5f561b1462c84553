#pragma once
// Messages and operator prompts of ISO lines. A head's pending message (PendingMessage
// while PendingMessageFlag is set) collects "?=" values and prompt prefixes across lines
// until a message or a prompt takes it. The pending message and the block's text2 hold 65
// characters each: every append and every copy stops there, the rest is cut.
#include <cstdint>

#include "server/iso/block/iso_value_readers.h"

// "?=" value at pos (the '?'): the value formatted in 8 characters with 3 decimals is
// appended to the pending message, which text2 shows (messageFlag 1). A label scan reads
// the word and changes nothing. Returns 0 or the error code; next is behind the value.
int16_t ReadShowValueWord(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);

// Appends value, formatted in 8 characters with 3 decimals, to the pending message (or
// starts it) and shows the whole in text2 (messageFlag 1), for "?=" and the drilling "$=".
template <class Block>
void ShowIsoValue(HeadArea& area, Block& block, double value);

// The text from pos up to the next quote or ']' (or the line's end) into field, whole: false,
// field untouched, when it is empty or longer than capacity - 1. next is behind the quote or
// ']' that ends it.
bool CopyDelimitedText(const IsoLineScan& scan, int pos, char* field, int capacity, int& next);

// The older dialect's quoted text at pos (the quote), up to the next quote or ')': a text
// ending in ':' is a prompt prefix kept in the pending message; any other text is a
// message, behind the pending message. A label scan changes nothing.
int16_t ReadQuotedMessage(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);

// The block asks the operator for a variable (kind 1 global, 2 parameter in parse mode 0, 3
// parameter in parse mode 1): the pending message, when there is one, becomes text2. For the
// CNC and the drilling records.
template <class Block>
void RequestOperatorValue(HeadArea& area, Block& block, int16_t kind, int16_t index,
                          double defaultValue);
