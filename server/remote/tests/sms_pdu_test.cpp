// SMS PDUs: the SMS-SUBMIT fields and packing byte for byte, and SMS-DELIVER PDUs of each
// coding decoded, with malformed ones stopping cleanly. The packed texts of the DELIVER
// fixtures come from python3-gammu's EncodePDU.
#include "server/remote/sms_pdu.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Submit(std::string_view centre, std::string_view to, std::string_view text,
                   int* cmgs = nullptr) {
  SmsSubmitPdu pdu;
  if (!BuildSmsSubmitPdu(centre, to, text, &pdu)) return "refused";
  if (cmgs != nullptr) *cmgs = pdu.cmgsLength;
  return pdu.hex;
}

TEST(SmsPduTest, SubmitFieldsAndPacking) {
  struct Case {
    const char* name;
    std::string centre, to, text, pdu;
    int cmgs;
  };
  for (const Case& c : {
           Case{"no centre, odd destination, ten characters", "", "12345", "hellohello",
                "00110005812143F50000FF0AE8329BFD4697D9EC37", 20},
           Case{"international centre", "+3912", "12345", "hello",
                "03919321110005812143F50000FF05E8329BFD06", 16},
           Case{"national centre", "3912", "+39333", "hello",
                "03819321110005919333F30000FF05E8329BFD06", 16},
           Case{"'@' '$' '_' '{' mapped", "", "1", "@$_{", "0011000181F10000FF050041648302", 14},
       }) {
    SCOPED_TRACE(c.name);
    int cmgs = -1;
    EXPECT_EQ(Submit(c.centre, c.to, c.text, &cmgs), c.pdu);
    EXPECT_EQ(cmgs, c.cmgs) << "the octets after the centre field";
  }
}

TEST(SmsPduTest, TextsOver160SeptetsAndBadNumbersAreRefused) {
  EXPECT_NE(Submit("", "1", std::string(160, 'a')), "refused");
  EXPECT_EQ(Submit("", "1", std::string(161, 'a')), "refused");
  EXPECT_EQ(Submit("", "1", std::string(159, 'a') + "{"), "refused") << "'{' takes two";
  for (const char* bad : {"12a4", "+", "1+2", "123456789012345678901", " 12"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Submit("", bad, "x"), "refused");
    EXPECT_EQ(Submit(bad, "1", "x"), "refused");
  }
  EXPECT_NE(Submit("", "12345678901234567890", "x"), "refused") << "twenty digits";
  const std::string unknown = Submit("", "1", "\x81");
  EXPECT_EQ(unknown.substr(unknown.size() - 4), "013F") << "no such character: '?'";
}

TEST(SmsPduTest, DeliverPdusOfEachCodingDecode) {
  const std::string head = "03919321";  // the centre
  const std::string sender = "0C91933313325476";
  const std::string stamp = "62214150524040";
  struct Case {
    const char* name;
    std::string pdu, text, sender, stamp;
  };
  for (const Case& c : {
           Case{"default alphabet", head + "04" + sender + "0000" + stamp + "0AD49E2CE6AA81A0BD19",
                "T=21.5 P=3", "393331234567", "2026/12/14 5:25:4"},
           Case{"odd sender loses its F",
                head + "04" + "05812143F5" + "0000" + stamp + "05E8329BFD06", "hello", "12345",
                "2026/12/14 5:25:4"},
           Case{"UCS2", head + "04" + sender + "0008" + stamp + "06004320AC0101", "C\x80?",
                "393331234567", "2026/12/14 5:25:4"},
           Case{"8-bit", head + "04" + sender + "0004" + stamp + "03414201", "AB\x01",
                "393331234567", "2026/12/14 5:25:4"},
           Case{"a concatenated part",
                head + "44" + sender + "0000" + stamp + "0E050003CC0201A06139BD0C9201", "Parte 2",
                "393331234567", "2026/12/14 5:25:4"},
           Case{"compressed: no text", head + "04" + sender + "0020" + stamp + "0141", "",
                "393331234567", "2026/12/14 5:25:4"},
           Case{"a length beyond its data", head + "04" + sender + "0000" + stamp + "0AD49E", "",
                "393331234567", "2026/12/14 5:25:4"},
           Case{"truncated in the stamp", head + "04" + sender + "0000" + "6221", "",
                "393331234567", ""},
           Case{"odd length", head + "04" + sender + "0", "", "393331234567", ""},
           Case{"not hex", head + "04" + "0C91ZZ3313325476", "", "", ""},
           Case{"a sender of 40 digits", head + "04" + "2891" + std::string(40, '1'), "", "", ""},
           Case{"empty", "", "", "", ""},
       }) {
    SCOPED_TRACE(c.name);
    SmsDeliver out;
    DecodeSmsDeliverPdu(c.pdu, &out);
    EXPECT_EQ(std::string(out.text), c.text);
    EXPECT_EQ(std::string(out.sender), c.sender);
    EXPECT_EQ(std::string(out.timeStamp), c.stamp);
  }
}

}  // namespace
