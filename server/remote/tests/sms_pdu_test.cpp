// SMS PDUs: the SMS-SUBMIT fields and packing byte for byte, and SMS-DELIVER PDUs of each
// coding decoded, with malformed ones stopping cleanly. The packed texts of the DELIVER
// fixtures come from python3-gammu's EncodePDU.
#include "server/remote/sms_pdu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"

namespace {

// Builds outgoing SMS PDUs and compares them with known hex, decodes incoming ones field by field,
// and has a second implementation decode what was built. This helper turns a build into one
// string, with a word that is not hex for a refusal, so the tests can compare results directly.
// The last test also uses it to find which characters the alphabet can carry, and then makes its
// random messages from those.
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
  // Digits are swapped in pairs and an odd count is filled with F, so 12345 becomes 2143F5. Text
  // is packed in 7 bits: the low bit of 'e' (65) fills the top of 'h' (68), giving E8. A plus
  // turns the type octet from 81 to 91 and is not counted as a digit. The four characters of the
  // last case take 05 septets, as '{' needs two.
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
    // The first PDU has 21 octets, one of them the empty centre field, which leaves 20. The second
    // has 20 with four for the centre, which leaves 16.
    EXPECT_EQ(cmgs, c.cmgs) << "the octets after the centre field";
  }
}

TEST(SmsPduTest, TextsOver160SeptetsAndBadNumbersAreRefused) {
  EXPECT_NE(Submit("", "1", std::string(160, 'a')), "refused");
  EXPECT_EQ(Submit("", "1", std::string(161, 'a')), "refused");
  // 159 and two make 161 septets, one over the limit, although the text has only 160 characters.
  EXPECT_EQ(Submit("", "1", std::string(159, 'a') + "{"), "refused") << "'{' takes two";
  // A letter, no digit at all, a plus inside, 21 digits and a leading space. Destination and
  // centre follow the same rule, except that an empty centre is accepted.
  for (const char* bad : {"12a4", "+", "1+2", "123456789012345678901", " 12"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Submit("", bad, "x"), "refused");
    EXPECT_EQ(Submit(bad, "1", "x"), "refused");
  }
  EXPECT_NE(Submit("", "12345678901234567890", "x"), "refused") << "twenty digits";
  const std::string unknown = Submit("", "1", "\x81");
  // The end of the PDU is the length, one septet, followed by the '?' put in place of the
  // character.
  EXPECT_EQ(unknown.substr(unknown.size() - 4), "013F") << "no such character: '?'";
}

TEST(SmsPduTest, DeliverPdusOfEachCodingDecode) {
  const std::string head = "03919321";  // the centre
  // 0C is the count of 12 digits, and the swapped pairs read 393331234567.
  const std::string sender = "0C91933313325476";
  // Swapped pairs again: 62 21 41 is 26/12/14 and 50 52 40 is 05:25:04, given back without leading
  // zeros. The last octet does not appear in the result.
  const std::string stamp = "62214150524040";
  struct Case {
    const char* name;
    std::string pdu, text, sender, stamp;
  };
  // Fields are decoded in order, and what was read before a fault is kept: a cut in the stamp
  // still leaves the sender. In the concatenated part, 0E counts 14 septets, of which the 6 header
  // octets (48 bits) take up 7, so one fill bit comes before the 7 characters of text. In UCS2,
  // 20AC becomes the single byte 80, and 0101, which has no such byte, becomes '?'.
  for (const Case& c : {
           Case{"default alphabet", head + "04" + sender + "0000" + stamp + "0AD49E2CE6AA81A0BD19",
                "T=21.5 P=3", "393331234567", "2026/12/14 5:25:4"},
           Case{"odd sender loses its F",
                head + "04" + "05812143F5" + "0000" + stamp + "05E8329BFD06", "hello", "12345",
                "2026/12/14 5:25:4"},
           Case{"an alphanumeric sender gives its text",
                head + "04" + "07D04FB9FD0D" + "0000" + stamp + "05E8329BFD06", "hello", "Orvo",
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

// python3-gammu (setup.sh installs it) decodes every PDU built to the same number and text:
// the cases above and 10 000 random texts of the default alphabet, in one run of the oracle.
// gammu counts a text's escapes into the length it reads, so after a text with extension
// characters it reads on past the data: there the text it gives must begin with ours.
TEST(SmsPduTest, GammuDecodesEveryPduToItsNumberAndText) {
  // Any failure of this probe, a lack of Python included, skips the test instead of failing it.
  if (std::system("/usr/bin/python3 -c 'import gammu' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-gammu is not installed (setup.sh installs it)";
  }
  std::string alphabet;  // every character the default alphabet and its extension hold
  for (int c = 1; c < 256; ++c) {
    const std::string one(1, static_cast<char>(c));
    const std::string hex = Submit("", "1", one);
    // A character without a code is sent as 3F, which also filters out the real '?'; it is added
    // back after the loop.
    if (hex != "refused" && hex.substr(hex.size() - 2) != "3F") alphabet += one;
  }
  alphabet += '?';
  ASSERT_GT(alphabet.size(), 100u);
  // The fixed seed gives the same messages on each run, so a mismatch can be reproduced.
  std::mt19937 random(20261214);
  std::vector<std::pair<std::string, std::string>> messages = {
      {"12345", "hellohello"}, {"+39333", "T=21.5 P=3"}, {"1", "@$_{"}, {"+1", "[~]|^\\\x80"}};
  for (int i = 0; i < 10000; ++i) {
    std::string number = random() % 2 != 0 ? "+" : "";
    // From 1 to 20 digits, the most a number may have, so no message here should be refused.
    const size_t digits = 1 + random() % 20;
    for (size_t d = 0; d < digits; ++d) number += static_cast<char>('0' + random() % 10);
    std::string text;
    const size_t length = random() % 81;  // at most 160 septets with every escape
    for (size_t c = 0; c < length; ++c) text += alphabet[random() % alphabet.size()];
    messages.emplace_back(number, text);
  }
  win32::testing::TempFolder folder;
  const std::string listPath = folder.File("pdus.txt");
  {
    // The block closes the list, and so flushes it, before Python opens it.
    std::ofstream list(listPath, std::ios::binary);
    for (const auto& [number, text] : messages) {
      const std::string pdu = Submit("+3912", number, text);
      ASSERT_NE(pdu, "refused") << number;
      // The text goes out as hex because it may hold spaces or line ends, which separate the
      // fields and records of the list.
      std::string textHex;
      for (char c : text) {
        // Two digits and the terminating zero. The cast to uint8_t keeps a byte such as 80 from
        // being sign-extended into eight digits.
        char two[3];
        (void)std::snprintf(two, sizeof two, "%02X", static_cast<uint8_t>(c));
        textHex += two;
      }
      list << pdu << ' ' << number << ' ' << textHex << '\n';
    }
  }
  // Compares the number, the centre and the text of each PDU, and prints the first four mismatches
  // in full. The bytes are read as cp1252, in which 80 is the euro sign, one of the characters
  // that need an escape.
  const std::string script =
      "import gammu,sys\n"
      "bad=0\n"
      "for line in open(sys.argv[1]):\n"
      "  parts=line.split(' ')\n"
      "  pdu,number,text=parts[0],parts[1],bytes.fromhex(parts[2].strip()).decode('cp1252')\n"
      "  d=gammu.DecodePDU(bytes.fromhex(pdu),True)\n"
      "  got=d['Text']\n"
      "  escaped=any(c in '^{}\\\\[~]|\\u20ac\\x0c' for c in text)\n"
      "  same=got.startswith(text) if escaped else got==text\n"
      "  if d['Number']!=number or not same or d['SMSC']['Number']!='+3912':\n"
      "    bad+=1\n"
      "    if bad<5: print(pdu,repr(number),repr(text),repr(d['Number']),repr(got))\n"
      "print('mismatches',bad)\n";
  const std::string scriptPath = folder.File("oracle.py");
  // The temporary stream is closed at the end of this statement, so the script is complete when
  // the command runs.
  std::ofstream(scriptPath) << script;
  const std::string outPath = folder.File("out.txt");
  const std::string command =
      "/usr/bin/python3 " + scriptPath + " " + listPath + " >" + outPath + " 2>&1";
  // The script exits with 0 even when it finds mismatches, so this catches a crash, and the count
  // in the output decides the rest.
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(outPath);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(output.find("mismatches 0\n"), std::string::npos) << output;
}

}  // namespace
