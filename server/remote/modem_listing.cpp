/*
 * Collects what a message listing names and plans which messages to delete. After StartListing,
 * each message gives its index characters, EndListedIndex, its PDU characters and EndListedPdu, in
 * that order, since ending the index clears the PDU text. PlanDeletes then fills deleteIndexes
 * from the listed ones, and NextDelete takes them off its end.
 */
#include "server/remote/modem_listing.h"

#include <algorithm>
#include <cstring>

namespace {

void Ignored(ModemListingState& s, const char* what) {
  if (s.reported) return;
  s.reported = true;
  s.report = std::string("Modem GSM: ") + what + ", il resto e' ignorato";
}

}  // namespace

// The report is left alone, so it can still be taken after a reset; StartListing clears it.
void ResetListing(ModemListingState& s) {
  s.listing = 0;
  s.listedCount = 0;
  s.firstPdu[0] = '\0';
  s.pdu[0] = '\0';
  s.pduLength = 0;
  s.indexText[0] = '\0';
  s.indexLength = 0;
  s.deleteCount = 0;
  s.reported = false;
}

void StartListing(ModemListingState& s) {
  ResetListing(s);
  s.listing = 1;
  s.report.clear();
}

void AppendIndexChar(ModemListingState& s, char c) {
  if (static_cast<size_t>(s.indexLength) >= kListingIndexChars) {
    Ignored(s, "indice del messaggio oltre 511 caratteri");
    return;
  }
  s.indexText[s.indexLength++] = c;
  s.indexText[s.indexLength] = '\0';
}

void EndListedIndex(ModemListingState& s) {
  int64_t value = 0;
  const char* p = s.indexText;
  while (*p == ' ') ++p;
  // An index past int32 keeps its last value that fits; a modem's are small.
  for (; *p >= '0' && *p <= '9' && value <= INT32_MAX / 10; ++p) value = value * 10 + (*p - '0');
  // The loop may take one digit too many: 2147483649 passes at 214748364, reads its last digit and
  // is cut here to 2147483647.
  value = std::min<int64_t>(value, INT32_MAX);
  if (static_cast<size_t>(s.listedCount) < kListedIndexesMax) {
    s.listedIndexes[s.listedCount++] = static_cast<int32_t>(value);
  } else {
    Ignored(s, "piu' di 250 messaggi elencati");
  }
  s.indexText[0] = '\0';
  s.indexLength = 0;
  s.pdu[0] = '\0';
  s.pduLength = 0;
}

bool AppendPduChar(ModemListingState& s, char c) {
  if (static_cast<size_t>(s.pduLength) >= kListingPduChars) return false;
  s.pdu[s.pduLength++] = c;
  s.pdu[s.pduLength] = '\0';
  return true;
}

void EndListedPdu(ModemListingState& s) {
  // The count is 1 only between the end of the first index and that of the second. The extra byte
  // copied is the NUL.
  if (s.listedCount == 1) std::memcpy(s.firstPdu, s.pdu, static_cast<size_t>(s.pduLength) + 1);
}

int32_t PlanDeletes(ModemListingState& s, int32_t mode) {
  s.deleteCount = 0;
  if (s.listedCount <= 0) return 0;
  const int32_t last = s.listedCount - 1;
  // NextDelete takes from the end: the plan lists the indexes in reverse of their order.
  if (mode == kDeleteFirst) {
    s.deleteIndexes[s.deleteCount++] = s.listedIndexes[0];
  } else if (mode == kDeleteLast) {
    s.deleteIndexes[s.deleteCount++] = s.listedIndexes[last];
  } else if (mode == kDeleteAll) {
    // With 250 listed, n is 249 and the copy starts at position 1, so position 249 is deleted
    // first and position 0 is left out.
    const int32_t n = std::min<int32_t>(s.listedCount, static_cast<int32_t>(kDeleteIndexesMax));
    if (n < s.listedCount) Ignored(s, "piu' di 249 messaggi da cancellare");
    // The last listed goes first; with more than 249, the first listed wait for the next read.
    for (int32_t i = 0; i < n; ++i)
      s.deleteIndexes[s.deleteCount++] = s.listedIndexes[last - n + 1 + i];
  }
  return s.deleteCount;
}

bool NextDelete(ModemListingState& s, int32_t* index) {
  if (s.deleteCount <= 0) return false;
  *index = s.deleteIndexes[--s.deleteCount];
  return true;
}

std::string TakeListingReport(ModemListingState& s) {
  std::string out;
  out.swap(s.report);
  return out;
}
