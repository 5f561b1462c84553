// The listing and delete state at its limits: 250 listed indexes, 511 characters of index
// text, 1024 of PDU text, 249 deletes; what does not fit ignored with one report a listing.
#include "server/remote/modem_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace modem_listing_test {

// One entry goes in as the modem sends it: the index, its end, the PDU, its end. The result of
// AppendPduChar is ignored, so a test of the PDU limit must call it directly.
void List(ModemListingState& s, const std::string& index, const std::string& pdu = "") {
  for (char c : index) AppendIndexChar(s, c);
  EndListedIndex(s);
  for (char c : pdu) AppendPduChar(s, c);
  EndListedPdu(s);
}

// Reading the plan uses it up, so PlanDeletes must run again before the next call.
std::vector<int32_t> Deletes(ModemListingState& s) {
  std::vector<int32_t> out;
  for (int32_t index; NextDelete(s, &index);) out.push_back(index);
  return out;
}

TEST(ModemListingTest, WhatDoesNotFitIsIgnoredAndReportedOnce) {
  ModemListingState s;
  StartListing(s);
  // Of 252 entries the last two are ignored, and 250 stands in the last slot, 249.
  for (int i = 1; i <= 252; ++i) List(s, std::to_string(i));
  EXPECT_EQ(s.listedCount, 250);
  EXPECT_EQ(s.listedIndexes[249], 250);
  std::string report = TakeListingReport(s);
  EXPECT_NE(report.find("250"), std::string::npos) << report;
  EXPECT_EQ(TakeListingReport(s), "") << "one report a listing";

  StartListing(s);
  // 598 blanks and then two digits: the first 511 characters are all blanks, so the index reads as
  // 0.
  for (int i = 0; i < 600; ++i) AppendIndexChar(s, i < 598 ? ' ' : '4');
  EXPECT_EQ(s.indexLength, 511);
  EndListedIndex(s);
  EXPECT_EQ(s.listedIndexes[0], 0) << "the digits past 511 are gone";
  EXPECT_NE(TakeListingReport(s).find("511"), std::string::npos);
  // The listing goes on after an overflow. The leading blank is skipped and the number ends at the
  // comma, giving 17.
  List(s, " 17,extra", "");
  EXPECT_EQ(s.listedIndexes[1], 17);

  StartListing(s);
  List(s, "5");
  for (size_t i = 0; i < kListingPduChars; ++i) ASSERT_TRUE(AppendPduChar(s, 'A'));
  EXPECT_FALSE(AppendPduChar(s, 'B')) << "the 1025th: the caller ends the read";
  EXPECT_EQ(std::string(s.pdu).size(), kListingPduChars);
}

TEST(ModemListingTest, FirstAndLatestPduAndTheDeletesOfEachMode) {
  ModemListingState s;
  StartListing(s);
  List(s, "4", "AA01");
  List(s, "9", "BB02");
  List(s, "11", "CC03");
  EXPECT_STREQ(s.firstPdu, "AA01");
  EXPECT_STREQ(s.pdu, "CC03");
  struct Case {
    int32_t mode;
    std::vector<int32_t> deletes;
  };
  // Modes 1 and 99 plan nothing; kDeleteAll runs from the last listed to the first.
  for (const Case& c : {Case{kDeleteFirst, {4}}, Case{kDeleteLast, {11}},
                        Case{kDeleteAll, {11, 9, 4}}, Case{1, {}}, Case{99, {}}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(PlanDeletes(s, c.mode), static_cast<int32_t>(c.deletes.size()));
    EXPECT_EQ(Deletes(s), c.deletes);
  }
  StartListing(s);
  // The plan holds 249 deletes and is filled from the end, so 250 down to 2 fit and 1 is left
  // over.
  for (int i = 1; i <= 250; ++i) List(s, std::to_string(i));
  EXPECT_EQ(PlanDeletes(s, kDeleteAll), 249);
  std::vector<int32_t> all = Deletes(s);
  EXPECT_EQ(all.front(), 250);
  EXPECT_EQ(all.back(), 2) << "the first listed waits for the next read";
  EXPECT_NE(TakeListingReport(s).find("249"), std::string::npos);
  ResetListing(s);
  EXPECT_EQ(PlanDeletes(s, kDeleteAll), 0) << "nothing listed";
}

}  // namespace modem_listing_test
