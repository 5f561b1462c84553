#pragma once
// What the lathe reader keeps per head and shares with the block preparation, its geometric
// aids and modal update, the compensation, the profile cycle, the program load and the channel
// end: the look-ahead words (cnc_look_ahead_words.h) and the reader's state. Callers hold
// ExecutiveLock.
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/cnc/cnc_look_ahead_words.h"

using LatheLookAheadWords = IsoLookAheadWords<IsoBlockTornio>;
// Head 0-31; null outside.
LatheLookAheadWords* LatheLookAhead(int16_t head);

// What the lathe reader keeps per head besides the look-ahead words. The keyed recording and
// playback are the head's (HeadArea keyedRecording, keyedReplay, keyedTextKey;
// lathe_keyed_texts.h): while the playback flag is set (the block preparation's G6) lines come
// from the key's list, every text in order, then "M823" once; while the recording flag is set
// the executable blocks read in a called level are appended to the key's list instead of
// running, until reading is back at the top level, a range repeats or a text cannot be stored.
struct LatheReaderState {
  // The run ends at the next return of the reader: a put into a full ring, or a block that
  // cannot be prepared (both logged).
  int16_t failed;
  // A block put aside by the preparation waits in the channel record (InjectBlockTornio).
  int16_t injected;
};
// Head 0-31; null outside.
LatheReaderState* LatheReader(int16_t head);
