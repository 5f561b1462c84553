/*
 * Checks how sistema.txt, mac.txt and the TCP-IO section become records in memory, and what the
 * readers write back to those files. Tests in the fixture put small files into a scoped machine
 * folder, run a reader on them, then compare both the record and the file's text. Missing keys are
 * completed in the file, while out-of-range values are limited in the record and, for some keys,
 * in the file too. The MAC address parser is also tested by itself, without a folder.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/config/general_parameters_reader.h"
#include "server/config/settings_convention.h"
#include "server/devicelink/fieldbus_cpus.h"
#include "server/devicelink/mac_addresses.h"
#include "server/remote/comm_service_switches.h"
#include "server/testing/event_test_support.h"
#include "server/testing/machine_folder.h"

using namespace server_testing;

namespace {

constexpr const char* kSistema = "C:\\SISTEMA\\sistema.txt";

class GeneralParametersTest : public ::testing::Test {
 protected:
  // sistema.txt with these key lines in ParametriGenerali; then read.
  GeneralParameters ReadWith(const std::string& keyLines) {
    // Replaces the whole file, so nothing of an earlier call in the same test survives. keyLines
    // has to bring its own "\r\n" after each key.
    machine_.WriteSystemFile("sistema.txt", "[ParametriGenerali]\r\n" + keyLines);
    GeneralParameters p;
    ReadGeneralParameters(kSistema, p);
    return p;
  }
  std::string Sistema() const { return ReadWholeFile(machine_.SystemFile("sistema.txt")); }

  ScopedMachineFolder machine_;
};

// The golden file fixes the order in which keys are appended to an empty file, so moving a read
// inside the reader changes the expected text.
TEST_F(GeneralParametersTest, EmptyFileEndsWithEveryKeyAndTheSwitchesInReadOrder) {
  machine_.WriteSystemFile("sistema.txt", "");
  GeneralParameters p;
  ReadGeneralParameters(kSistema, p);
  CommServiceSwitchValues switches;
  // Has to follow ReadGeneralParameters: the switches' keys are appended after the general ones,
  // and the golden text holds both.
  EXPECT_EQ(ReadCommServiceSwitches(kSistema, switches), 0);
  EXPECT_EQ(Sistema(), ReadWholeFile(std::string(SERVER_TEST_DATA) + "/sistema_empty_golden.txt"));
  // The defaults read are the defaults of the record.
  const GeneralParameters defaults;
  EXPECT_EQ(p.NumeroLocali, defaults.NumeroLocali);
  EXPECT_EQ(p.TempoScansioneMs, 50);
  EXPECT_EQ(p.TimeBeforeSendErrorToGUIMs, 30000);
  EXPECT_EQ(p.FileCorrezione, "Correz.txt");
  EXPECT_EQ(p.FileCorrezionePath, "C:\\SISTEMA\\Correz.txt");
  EXPECT_EQ(p.XilinxFileETHEL, "dsteb3.bin");
  EXPECT_EQ(p.Campionatura, 10000);
  EXPECT_DOUBLE_EQ(p.TolleranzaCerchio, 1.0);
  EXPECT_EQ(p.FALSETRUE_LOGIC_SAMPLE_SWITCH, 1);
  EXPECT_EQ(switches.GSM_GPRS_EMail, 0);
  EXPECT_EQ(switches.TELEFONO, 0);
  // A second read changes nothing.
  const std::string once = Sistema();
  GeneralParameters again;
  ReadGeneralParameters(kSistema, again);
  ReadCommServiceSwitches(kSistema, switches);
  EXPECT_EQ(Sistema(), once);
}

TEST_F(GeneralParametersTest, ScanPeriodIsWholeMillisecondsFrom10To150Else50) {
  struct Case {
    const char* text;
    int32_t ms;
  };
  // The seconds are cut to whole milliseconds before the range check: 0.0205 gives 20.5, so 20,
  // and 0.1509 gives 150, still in range. 0.009 gives 9, below 10, so 50.
  const Case cases[] = {{"0.009", 50},  {"0.15", 150},   {"0.2", 50},   {"0.010", 10},
                        {"0.0205", 20}, {"0.1509", 150}, {"-0.05", 50}, {"abc", 50}};
  for (const Case& c : cases) {
    EXPECT_EQ(ReadWith(std::string("TempoScansione=") + c.text + "\r\n").TempoScansioneMs, c.ms)
        << c.text;
  }
}

TEST_F(GeneralParametersTest, LimitsOfLocalsAlarmsAndTheErrorWindow) {
  GeneralParameters p =
      ReadWith("NumeroLocali=16\r\nGlobaleNumeroAllarmi=-5\r\nTimeBeforeSendErrorToGUI=40\r\n");
  // 32 is the lower limit for the locals: 16 is raised to it, while 100 further down stays.
  EXPECT_EQ(p.NumeroLocali, 32);
  EXPECT_EQ(p.GlobaleNumeroAllarmi, 0);
  // Unlike the error window below, a negative alarm count is corrected in the file as well as in
  // the record.
  EXPECT_EQ(ReadSettingRaw(kSistema, "ParametriGenerali", "GlobaleNumeroAllarmi", "-999"), "0");
  // The window is limited to 32 seconds before the conversion, so 40 gives 32 and then 32 * 1000 =
  // 32000 ms.
  EXPECT_EQ(p.TimeBeforeSendErrorToGUI, 32);
  EXPECT_EQ(p.TimeBeforeSendErrorToGUIMs, 32000);
  // The stored value of the window stays as written.
  EXPECT_EQ(ReadSettingRaw(kSistema, "ParametriGenerali", "TimeBeforeSendErrorToGUI", "-999"),
            "40");

  p = ReadWith("NumeroLocali=100\r\nGlobaleNumeroAllarmi=7\r\nTimeBeforeSendErrorToGUI=-3\r\n");
  EXPECT_EQ(p.NumeroLocali, 100);
  EXPECT_EQ(p.GlobaleNumeroAllarmi, 7);
  // A negative window becomes 0, not the default of 30000 ms.
  EXPECT_EQ(p.TimeBeforeSendErrorToGUIMs, 0);
  EXPECT_EQ(ErrorWindowMs(5), 5000);
}

TEST_F(GeneralParametersTest, KeysAreReadWhereverTheyStandAndUnconvertibleValuesReadZero) {
  GeneralParameters p = ReadWith(
      "KN = 2.5\r\nCampionatura=abc\r\n; comment\r\nNumeroIstruzioniMax=12 // note\r\n"
      "ModuloTwinCAT=1\r\nFileCorrezione=%Cor.txt\r\nPartProgramG89=G89.PGM\r\nGeneralStatus=3*4+"
      "1\r\n");
  EXPECT_DOUBLE_EQ(p.KN, 2.5);
  // A key that is present but holds no number gives 0. The default of 10000 is for a missing key.
  EXPECT_EQ(p.Campionatura, 0);
  EXPECT_EQ(p.NumeroIstruzioniMax, 12);
  EXPECT_EQ(p.ModuloTwinCAT, 1);
  EXPECT_EQ(p.FileCorrezionePath, "C:\\DEFAULT\\Cor.txt");
  EXPECT_EQ(p.PartProgramG89, "G89.PGM");
  // Integer values may be expressions: 3*4+1 gives 13. The unfinished "3+" below gives 0, not the
  // 3 that could be read from its start.
  EXPECT_EQ(p.GeneralStatus, 13);
  EXPECT_EQ(ReadWith("GeneralStatus=3+\r\n").GeneralStatus, 0);
}

TEST_F(GeneralParametersTest, CorrectionFileFollowsThePathRule) {
  struct Case {
    const char* value;
    const char* path;
  };
  // "%" stands for the default folder, a value with a drive stays as written, and a bare name goes
  // into the system folder.
  const Case cases[] = {
      {"%Cor.txt", "C:\\DEFAULT\\Cor.txt"},
      {"D:Cor.txt", "D:Cor.txt"},
      {"Cor.txt", "C:\\SISTEMA\\Cor.txt"},
      {"\"   Cor.txt\"",
       "C:\\SISTEMA\\Cor.txt"},  // leading blanks kept by the quotes, then removed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadWith(std::string("FileCorrezione=") + c.value + "\r\n").FileCorrezionePath,
              c.path)
        << c.value;
  }
}

TEST_F(GeneralParametersTest, CommSwitchesAnyNonZeroValueIsOn) {
  machine_.WriteSystemFile("sistema.txt",
                           "[ParametriGenerali]\r\nGSM_GPRS&EMail=2\r\nX10=-999\r\n");
  CommServiceSwitchValues switches;
  EXPECT_EQ(ReadCommServiceSwitches(kSistema, switches), 0);
  EXPECT_EQ(switches.GSM_GPRS_EMail, 2);
  // A stored "-999" counts as missing and is replaced by 0 in place, while the absent TELEFONO is
  // appended. The 2 is kept as written, not reduced to 1.
  EXPECT_EQ(Sistema(), "[ParametriGenerali]\r\nGSM_GPRS&EMail=2\r\nX10=0\r\nTELEFONO=0\r\n");
}

TEST(MacAddressTest, TwelveHexDigitsOrTheAddressStays) {
  struct Case {
    const char* text;
    bool parsed;
  };
  // Covers one digit too few, one too many, a letter beyond F and a blank inside a text of the
  // right length.
  const Case cases[] = {{"0A1b2C3d4E5f", true},  {"0A1b2C3d4E5", false}, {"0A1b2C3d4E5f0", false},
                        {"0A1b2C3d4E5g", false}, {"0", false},           {"", false},
                        {"0A1b2C3d4E 5", false}};
  for (const Case& c : cases) {
    MacAddress address{};
    EXPECT_EQ(ParseMacAddress(c.text, address), c.parsed) << c.text;
    const MacAddress expected =
        c.parsed ? MacAddress{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F} : MacAddress{};
    EXPECT_EQ(address, expected) << c.text;
  }
  MacAddress kept{1, 2, 3, 4, 5, 6};
  // The bad digit is the last one, so five good bytes come before it. None of them may reach the
  // address when parsing fails.
  EXPECT_FALSE(ParseMacAddress("0A1b2C3d4E5g", kept));
  EXPECT_EQ(kept, (MacAddress{1, 2, 3, 4, 5, 6}));
}

TEST_F(GeneralParametersTest, MacFileOverridesBothPortsAndCompletesItself) {
  machine_.WriteSystemFile("mac.txt", "[MacAddress_SecondPort]\r\nMacAddress=112233445566\r\n");
  EtherCatMacAddresses addresses;
  ReadMacAddresses("0A1b2C3d4E5f", "mac.txt", addresses);
  EXPECT_EQ(addresses.FirstPort, (MacAddress{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  EXPECT_EQ(addresses.SecondPort, (MacAddress{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  // The first port's section was missing, so it is appended with the address passed in, in the
  // spelling it was passed.
  EXPECT_EQ(ReadWholeFile(machine_.SystemFile("mac.txt")),
            "[MacAddress_SecondPort]\r\nMacAddress=112233445566\r\n[MacAddress]\r\nMacAddress="
            "0A1b2C3d4E5f\r\n");

  // The file's first-port value wins over MAC_ADDRESS.
  machine_.WriteSystemFile("mac.txt", "[MacAddress]\r\nMacAddress=AABBCCDDEEFF\r\n");
  EtherCatMacAddresses fromFile;
  ReadMacAddresses("0A1b2C3d4E5f", "mac.txt", fromFile);
  EXPECT_EQ(fromFile.FirstPort, (MacAddress{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  // No address was given for the second port, so it stays zero and does not copy the first.
  EXPECT_EQ(fromFile.SecondPort, MacAddress{});
}

TEST_F(GeneralParametersTest, MacFileNamedEmptyZeroOrMissingIsNotRead) {
  for (const char* name : {"", "0", "-999"}) {
    EtherCatMacAddresses addresses;
    ReadMacAddresses("0A1b2C3d4E5f", name, addresses);
    EXPECT_EQ(addresses.FirstPort, (MacAddress{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F})) << name;
  }
  // "0" must not be taken as a file name, or completing the missing keys would create such a file.
  EXPECT_FALSE(FileExists(machine_.SystemFile("0")));
}

TEST_F(GeneralParametersTest, TcpIoCpusUpTo32WithThePortDefaultNotWritten) {
  machine_.WriteSystemFile(
      "sistema.txt",
      "[TCP-IO]\r\nNumeroCPU=2\r\nCPUAddress_01=192.168.0.10\r\nCPUPort_01=502\r\n"
      "NumBytesInput_01=4\r\nCPUAddress_02=" +
          std::string(40, 'h') + "\r\n");
  FieldbusCpuTable table;
  ReadFieldbusCpus(kSistema, table);
  ASSERT_EQ(table.NumeroCPU, 2);
  EXPECT_STREQ(table.cpus[0].CPUAddress, "192.168.0.10");
  EXPECT_EQ(table.cpus[0].CPUPort, 502);
  EXPECT_EQ(table.cpus[0].NumBytesInput, 4);
  // A 40-character address is cut to 31 characters.
  EXPECT_EQ(std::string(table.cpus[1].CPUAddress), std::string(31, 'h'));
  EXPECT_EQ(table.cpus[1].CPUPort, 0);
  const std::string text = Sistema();
  // The missing port reads as 0 but is not stored, unlike the other missing keys of the same CPU.
  EXPECT_EQ(text.find("CPUPort_02"), std::string::npos);
  EXPECT_NE(text.find("AddressInput_02=0\r\n"), std::string::npos);
  EXPECT_NE(text.find("NumBytesOutput_01=0\r\n"), std::string::npos);

  machine_.WriteSystemFile("sistema.txt", "[TCP-IO]\r\nNumeroCPU=40\r\n");
  ReadFieldbusCpus(kSistema, table);
  // 40 is limited to 32 CPUs, and keys are completed just up to number 32.
  EXPECT_EQ(table.NumeroCPU, 32);
  EXPECT_NE(Sistema().find("CPUAddress_32=0\r\n"), std::string::npos);
  EXPECT_EQ(Sistema().find("CPUAddress_33"), std::string::npos);

  machine_.WriteSystemFile("sistema.txt", "[TCP-IO]\r\nNumeroCPU=-4\r\n");
  ReadFieldbusCpus(kSistema, table);
  EXPECT_EQ(table.NumeroCPU, 0);
  // The negative count is 0 in the table but stays in the file, and no CPU keys are added.
  EXPECT_EQ(Sistema(), "[TCP-IO]\r\nNumeroCPU=-4\r\n");
}

}  // namespace
