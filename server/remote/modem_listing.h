#pragma once
// The GSM modem's listing and delete state: the indexes and PDU texts of the messages an
// AT+CMGL listing names, and the indexes still to delete with AT+CMGD. Fixed sizes; what does
// not fit is ignored, and the first thing ignored in a listing leaves one report for the
// caller to log once it has left ExecutiveLock (the caller holds it for every call here).
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kListedIndexesMax = 250;
constexpr size_t kDeleteIndexesMax = 249;
constexpr size_t kListingIndexChars = 511;
constexpr size_t kListingPduChars = 1024;

// Which listed messages a read selects for deletion.
constexpr int32_t kDeleteFirst = -1;
constexpr int32_t kDeleteLast = -99;
constexpr int32_t kDeleteAll = -999;

struct ModemListingState {
  int16_t listing = 0;  // a listing is in progress
  int32_t listedCount = 0;
  int32_t listedIndexes[kListedIndexesMax] = {};
  char firstPdu[kListingPduChars + 1] = {};
  char pdu[kListingPduChars + 1] = {};  // being collected; the latest listed once complete
  int16_t pduLength = 0;
  char indexText[kListingIndexChars + 1] = {};
  int16_t indexLength = 0;
  int32_t deleteCount = 0;
  int32_t deleteIndexes[kDeleteIndexesMax] = {};
  std::string report;     // for the caller to log, then to clear (TakeListingReport)
  bool reported = false;  // something was ignored in this listing already
};

// A new listing: the flag set, counts, texts and reports cleared.
void StartListing(ModemListingState& s);
// The listing and delete state cleared (the flag too).
void ResetListing(ModemListingState& s);
// A character of the index text; past 511 it is ignored.
void AppendIndexChar(ModemListingState& s, char c);
// The index text ends: its number (leading blanks skipped, digits up to the first other
// character; none gives 0) appended to the listed indexes, past 250 ignored. The index text
// is cleared, and so is the PDU text, whose line follows.
void EndListedIndex(ModemListingState& s);
// A character of the PDU text: false when it already holds 1024 (the caller ends the read).
bool AppendPduChar(ModemListingState& s, char c);
// The PDU line ends: the first listed message's PDU is also kept as the first PDU.
void EndListedPdu(ModemListingState& s);
// The indexes to delete for mode (kDeleteFirst, kDeleteLast, kDeleteAll from the last listed
// to the first; any other mode none), at most 249: their count.
int32_t PlanDeletes(ModemListingState& s, int32_t mode);
// The next index to delete into *index, the count decreased; false when none is left.
bool NextDelete(ModemListingState& s, int32_t* index);
// The report left by what was ignored, emptied; empty when there is none.
std::string TakeListingReport(ModemListingState& s);
