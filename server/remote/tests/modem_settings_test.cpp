// The GSM modem's settings in comunication.txt: the keys a fresh file gains, the port text,
// and the phone book and stored messages within their counts.
#include "server/remote/modem_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "server/config/server_paths.h"
#include "server/testing/event_test_support.h"
#include "server/testing/machine_folder.h"

namespace {

// Checks how the GSM modem's settings are read from a text file of sections and keys, and which
// defaults reading adds to it. The tests write and inspect the file through the scoped machine
// folder, while the readers get the path the server itself uses; both must name the same file. The
// settings read first carry the entry counts that the phone book and message lookups then take.
class ModemSettingsTest : public ::testing::Test {
 protected:
  std::string File() const { return machine.SystemFile("comunication.txt"); }
  void Write(const std::string& text) const { server_testing::WriteWholeFile(File(), text); }
  static std::string Path() { return Paths().FileComunication; }

  server_testing::ScopedMachineFolder machine;
};

TEST_F(ModemSettingsTest, AFreshFileGainsTheModemKeysAndNoMailKey) {
  EXPECT_EQ(ReadGsmPortSettings(Path()), "COM4,4800,n,8,1");
  const GsmModemSettings s = ReadGsmModemSettings(Path());
  EXPECT_EQ(s.serviceCenterNumber, "") << "the SIM's centre";
  EXPECT_EQ(s.phoneBookEntries, 1);
  EXPECT_EQ(s.storedMessages, 1);
  // Read after both calls above, as the keys looked for belong to the port as well as to the phone
  // book and messages.
  const std::string text = server_testing::ReadWholeFile(File());
  for (const char* key :
       {"NumeroSeriale=4", "BaudRate=4800", "Parity=0", "NumeroBit=8", "BitStop=1",
        "ServiceCenterNumber=", "MassimoNumeriTelefonici=1", "MassimoSMS=1", "[Rubrica]",
        "NumeroTelefono_1=", "[SMS]", "Messaggio_1="}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
  // The default count is 1, so entry 1 is the one written out.
  EXPECT_EQ(text.find("NumeroTelefono_2"), std::string::npos) << "no default past the first";
  for (const char* mail : {"SMTP", "POP3", "Mail", "EMail"}) {
    EXPECT_EQ(text.find(mail), std::string::npos) << mail;
  }
}

TEST_F(ModemSettingsTest, ThePortTextFollowsTheParity) {
  // Parity 0, 1 and 2 give n, o and e, and an unknown 5 falls back to n. The other values all
  // differ from the defaults, so a field not taken from the file would show.
  for (const auto& [parity, expected] :
       {std::pair{"0", "COM7,9600,n,7,2"}, std::pair{"1", "COM7,9600,o,7,2"},
        std::pair{"2", "COM7,9600,e,7,2"}, std::pair{"5", "COM7,9600,n,7,2"}}) {
    SCOPED_TRACE(parity);
    Write(std::string("[ParametriGenerali]\r\nNumeroSeriale=7\r\nBaudRate=9600\r\nParity=") +
          parity + "\r\nNumeroBit=7\r\nBitStop=2\r\n");
    EXPECT_EQ(ReadGsmPortSettings(Path()), expected);
  }
}

TEST_F(ModemSettingsTest, EntriesAreFoundWithinTheirCountsOnly) {
  // The second phone number is in the file but past its count of 1, and the second message is
  // within its count of 3 but absent: both must come back as not found. The centre number has 81
  // characters, to be cut to the bound.
  Write(
      "[ParametriGenerali]\r\nMassimoNumeriTelefonici=1\r\nMassimoSMS=3\r\n"
      "ServiceCenterNumber=+" +
      std::string(80, '9') +
      "\r\n"
      "[Rubrica]\r\nNumeroTelefono_1=0123\r\nNumeroTelefono_2=0456\r\n"
      "[SMS]\r\nMessaggio_1=Allarme\r\nMessaggio_3=Fine ciclo\r\n");
  const GsmModemSettings s = ReadGsmModemSettings(Path());
  EXPECT_EQ(s.serviceCenterNumber.size(), kServiceCenterChars);
  struct Case {
    bool phoneBook;
    int16_t n;
    bool found;
    std::string text;
  };
  for (const Case& c :
       {Case{true, 1, true, "0123"}, Case{true, 2, false, ""}, Case{true, 0, false, ""},
        Case{true, -1, false, ""}, Case{false, 1, true, "Allarme"}, Case{false, 2, false, ""},
        Case{false, 3, true, "Fine ciclo"}, Case{false, 4, false, ""}}) {
    SCOPED_TRACE(std::to_string(c.n) + (c.phoneBook ? " phone book" : " message"));
    // A failed lookup must empty the output, and the old text would show if it were left alone.
    std::string out = "stale";
    EXPECT_EQ(c.phoneBook ? ReadPhoneBookNumber(Path(), c.n, s, &out)
                          : ReadSmsMessageText(Path(), c.n, s, &out),
              c.found);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
