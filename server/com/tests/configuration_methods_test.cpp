/*
 * Drives the configuration functions against a sistema.txt written into a scoped machine folder,
 * and checks both their COM answers and the text left in the file. The fixture writes the file and
 * then loads the element tables from it; the tests work through its helpers for listing, reading
 * and editing. Two states matter: element numbers and names are resolved in the loaded tables,
 * while parameter values come from the file at the time of the call. An edit therefore shows at
 * once in a value read, but the tables follow the file only after a reload.
 */
#include "server/com/configuration_methods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "server/config/system_elements.h"
#include "server/records/general_parameters.h"
#include "server/records/server_globals.h"
#include "server/testing/element_tables_environment.h"
#include "server/testing/event_test_support.h"
#include "server/testing/machine_folder.h"

namespace {

using com::BSTR;
using com::VARIANT;
using server_testing::ReadWholeFile;
using server_testing::TestDataPath;

// Gives an empty vector when the variant holds no array of texts, so a refused call can be passed
// through here as well. Texts come back as Windows-1252 bytes, so an accented letter compares as
// one byte, such as \xE8.
std::vector<std::string> TextsOf(const VARIANT& v) {
  std::vector<std::string> out;
  const com::SafeArray* array = v.ArrayValue();
  if (!v.IsArray() || !array || !array->Texts()) return out;
  for (const BSTR& text : *array->Texts()) out.push_back(text.ToCp1252());
  return out;
}

// Takes a std::string, not a char pointer, so the length handed on counts embedded NULs; the
// refusal cases with "\0" inside depend on that.
BSTR B(const std::string& utf8) { return BSTR(utf8); }

// The machine of the fixture: one axis X, the pair PA/PB numbered 40, the spindle S1,
// digital inputs 3 and 7 and the digital output 5; no ParametriCNC section.
class ConfigurationMethodsTest : public ::testing::Test {
 protected:
  // The members are constructed before this body runs, so the manual clock and the machine folder
  // already exist here. The tables are global to the process and are emptied before loading, so
  // nothing from an earlier test mixes with this machine.
  ConfigurationMethodsTest() {
    Settings().TimeBeforeSendErrorToGUI = 30;
    SetStartMonotonicMs(clock_->MonotonicMs());
    FreeSystemElementTables();
    // The file has to be in place before LoadSystemElements runs. The returned path is kept so
    // that File can read the same file back.
    sistema_ =
        machine_.WriteSystemFile("sistema.txt", ReadWholeFile(TestDataPath("sistema_methods.txt")));
    LoadSystemElements();
  }
  // The body of the destructor runs before the members are destroyed, so the tables are freed
  // while the machine folder and the clock still exist.
  ~ConfigurationMethodsTest() override { FreeSystemElementTables(); }

  std::string File() const { return ReadWholeFile(sistema_); }

  // The lines of one section, from its "[name]" line up to the next section.
  std::string SectionText(const std::string& name) const {
    const std::string text = File();
    // Brackets and line end are part of the search, so a short name such as X cannot match inside
    // another section's header or a value.
    const size_t begin = text.find("[" + name + "]\r\n");
    if (begin == std::string::npos) return "";
    // The +2 keeps the line end of the section's last line and stops before the next "[". With
    // "[S]\r\ne=}\r\n[X]" the search finds position 8, and 8 + 2 - 0 gives the 10 characters of
    // [S]. The last section has no following header and runs to the end of the file.
    const size_t end = text.find("\r\n[", begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end + 2 - begin);
  }

  std::vector<std::string> List(int kind) {
    // The outs start at -1 so that a call that leaves one unwritten fails the checks. The count is
    // of texts, not elements: the single axis gives "0000001" and "X", hence 2.
    int count = -1, error = -1;
    VARIANT v;
    EXPECT_EQ(GetNumberAndNameKindElement(kind, &count, &v, &error), com::S_OK) << kind;
    EXPECT_EQ(error, 0);
    std::vector<std::string> texts = TextsOf(v);
    EXPECT_EQ(count, static_cast<int>(texts.size()));
    return texts;
  }

  // Mode 1 finds the element by number and mode 2 by name; the argument not in use is passed as 0
  // or "". The result must be S_OK exactly when the expected error is 0, so a refusal test needs
  // only this call and can drop the returned texts.
  std::vector<std::string> ReadElement(int kind, int mode, int number, const std::string& name,
                                       int expectedError = 0) {
    int count = -1, error = -1;
    VARIANT v;
    const com::HRESULT hr =
        ReadElementConfiguration(kind, mode, number, B(name), &count, &v, &error);
    EXPECT_EQ(error, expectedError) << kind << " " << mode << " " << number << " " << name;
    EXPECT_EQ(hr, expectedError == 0 ? com::S_OK : com::S_FALSE);
    return TextsOf(v);
  }

  // Here modeNumberOrName picks the lookup (1 number, 2 name) and mode picks the action: 1 writes
  // one key, 2 resets the section, 3 deletes it. Only the agreement of result and error is checked
  // here; the caller compares the returned error.
  int Edit(int kind, int modeNumberOrName, int number, const std::string& name, int mode,
           const std::string& entry, const std::string& parameter) {
    int error = -1;
    const com::HRESULT hr = EditElementConfiguration(kind, modeNumberOrName, number, B(name), mode,
                                                     B(entry), B(parameter), &error);
    EXPECT_EQ(hr, error == 0 ? com::S_OK : com::S_FALSE);
    return error;
  }

  // Every element the tables hold, as the listing gives it.
  std::vector<std::vector<std::string>> AllElements() {
    std::vector<std::vector<std::string>> all;
    // Kinds are limited to those this machine can list with success: List expects S_OK, and kind
    // 6, for one, is refused here.
    for (int kind : {1, 2, 3, 4, 5}) all.push_back(List(kind));
    return all;
  }

  // Brings the tables in line with the edited file. Comparing AllElements before and after it
  // shows that the edited file still loads to the same numbers and names in the same order.
  void Reload() {
    FreeSystemElementTables();
    LoadSystemElements();
  }

  win32::testing::ScopedManualClock clock_;
  win32::testing::ScopedRecordingNotifier notifier_;
  server_testing::ScopedMachineFolder machine_;
  std::string sistema_;
};

// ---- system configuration

TEST_F(ConfigurationMethodsTest, KindOneGivesTheFourSectionNamesWhateverTheName) {
  for (const BSTR& name : {BSTR(), B("anything")}) {
    int count = -1, error = -1;
    VARIANT v;
    EXPECT_EQ(ReadSystemConfiguration(1, name, &count, &v, &error), com::S_OK);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(TextsOf(v), (std::vector<std::string>{"ParametriGenerali", "ParametriCNC",
                                                    "ParametriPLC", "AbbinamentoAssiTeste"}));
  }
}

TEST_F(ConfigurationMethodsTest, KindTwoGivesTheValuesOfASectionMissingKeysAsMinus999) {
  int count = -1, error = -1;
  VARIANT v;
  EXPECT_EQ(ReadSystemConfiguration(2, B("ParametriCNC"), &count, &v, &error), com::S_OK);
  EXPECT_EQ(count, 6);
  // The section is absent from the file, yet the answer keeps its full length, one text for each
  // of its six keys, so positions stay fixed for the caller.
  EXPECT_EQ(TextsOf(v), std::vector<std::string>(6, "-999"));

  EXPECT_EQ(ReadSystemConfiguration(2, B("ParametriGenerali"), &count, &v, &error), com::S_OK);
  const std::vector<std::string> general = TextsOf(v);
  ASSERT_EQ(count, 11);
  EXPECT_EQ(general[0], "2");
  EXPECT_EQ(general[1], "1000");
  EXPECT_EQ(general[2], "-999");
  EXPECT_EQ(general[10], "32");
}

TEST_F(ConfigurationMethodsTest, ReadRefusals) {
  // Error 2 means kind 2 with an unknown section name, error 1 a kind other than 1 or 2. A
  // trailing blank is not trimmed away, and the count is set to 0 on refusal.
  struct Case {
    int kind;
    std::string name;
    int error;
  } cases[] = {
      {2, "parametricnc", 2},                      // names are compared exactly
      {2, "ParametriCNC ", 2},       {2, "X", 2},  // an element section is not a general one
      {2, std::string(200, 'P'), 2},               // longer than its buffer: no such section
      {0, "ParametriCNC", 1},        {3, "ParametriCNC", 1},
  };
  for (const Case& c : cases) {
    int count = -1, error = -1;
    VARIANT v;
    EXPECT_EQ(ReadSystemConfiguration(c.kind, B(c.name), &count, &v, &error), com::S_FALSE)
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(count, 0);
  }
}

TEST_F(ConfigurationMethodsTest, ArrayFailureGivesVtI2AndErrorOne) {
  // Makes the creation of any safe array fail, whatever its type and size, for as long as this
  // object is in scope.
  com::ScopedSafeArrayFailure fail([](com::VarType, size_t) { return true; });
  int count = -1, error = -1;
  VARIANT v;
  EXPECT_EQ(ReadSystemConfiguration(1, BSTR(), &count, &v, &error), com::S_FALSE);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(v.Vt(), com::VARIANT::Int16(0).Vt());
}

TEST_F(ConfigurationMethodsTest, EditedLaunchStringComesBackAndOnlyThatLineChanges) {
  const std::string before = File();
  int error = -1;
  EXPECT_EQ(
      EditSystemConfiguration(B("ParametriPLC"), B("StringaLancio"), B("nuovo caffè.awl"), &error),
      com::S_OK);
  EXPECT_EQ(error, 0);
  int count = -1;
  VARIANT v;
  EXPECT_EQ(ReadSystemConfiguration(2, B("ParametriPLC"), &count, &v, &error), com::S_OK);
  EXPECT_EQ(TextsOf(v), std::vector<std::string>{"nuovo caff\xE8.awl"});  // held in Windows-1252
  std::string expected = before;
  // Replacing just this entry in the saved text and comparing the whole file proves that every
  // other byte stayed as it was.
  const std::string old = "StringaLancio=avvio.awl";
  expected.replace(expected.find(old), old.size(), "StringaLancio=nuovo caff\xE8.awl");
  EXPECT_EQ(File(), expected);
  // The running server keeps what it loaded: the element tables are untouched.
  EXPECT_EQ(List(1), (std::vector<std::string>{"0000001", "X"}));
}

TEST_F(ConfigurationMethodsTest, RefusedSystemEditsLeaveTheFileUnchanged) {
  // A line break in a value would start a new line and could open a section of its own, and "=" or
  // "]" would change how a key or header is parsed. Strings holding a NUL are built with an
  // explicit length, since a plain literal would end at it.
  struct Case {
    std::string section, key, value;
  } cases[] = {
      {"ParametriPLC", "StringaLancio", "a\r\n[X]\r\ne=}"},
      {"ParametriPLC", "StringaLancio", "a\nb"},
      {"ParametriPLC", "StringaLancio", "a\rb"},
      {"ParametriPLC", "StringaLancio", std::string("a\0b", 3)},
      {"ParametriPLC", std::string("Stringa\0Lancio", 14), "x"},
      {std::string("ParametriPLC\0", 13), "StringaLancio", "x"},
      {"ParametriPLC", "Stringa=Lancio", "x"},
      {"ParametriPLC", "Stringa]", "x"},
      {"ParametriPLC]\r\n[X", "k", "x"},
      {"Parametri]PLC", "k", "x"},
      {"Parametri=PLC", "k", "x"},
      {"ParametriPLC", "", "x"},
      {"ParametriPLC", "StringaLancio", std::string(128, 'v')},  // longer than its buffer
      {"X", "KP", "9"},  // element sections are not settings
      {"x", "KP", "9"},
      {"DO5", "KIND_SENSOR", "9"},
      {"PB", "k", "9"},
      {"UnaSezioneQualsiasi", "k", "9"},
  };
  const std::string before = File();
  for (const Case& c : cases) {
    int error = -1;
    EXPECT_EQ(EditSystemConfiguration(B(c.section), B(c.key), B(c.value), &error), com::S_FALSE)
        << c.section;
    EXPECT_EQ(error, 1) << c.section << " " << c.key;
  }
  EXPECT_EQ(File(), before);
  // A settings section the server reads may be created.
  int error = -1;
  EXPECT_EQ(EditSystemConfiguration(B("ParametriCNC"), B("Rapido"), B("9000"), &error), com::S_OK);
  // The fixture has no such section, so the write has to create the header together with its first
  // key.
  EXPECT_NE(File().find("[ParametriCNC]\r\nRapido=9000\r\n"), std::string::npos);
}

TEST_F(ConfigurationMethodsTest, FailedSystemWriteGivesErrorOne) {
  // The path changes only after the fixture has loaded its tables, so it is the write alone that
  // meets the missing folder.
  Paths().FileSistemaTxt = "C:\\MANCA\\sistema.txt";  // its folder does not exist
  int error = -1;
  EXPECT_EQ(EditSystemConfiguration(B("ParametriPLC"), B("StringaLancio"), B("x"), &error),
            com::S_FALSE);
  EXPECT_EQ(error, 1);
}

// ---- element configuration

TEST_F(ConfigurationMethodsTest, ListsGiveNumbersAndNames) {
  // Pairs list the name before the number, the reverse of the other kinds. Numbers are padded to
  // seven digits, and PB takes the number after its pair's: 40 + 1 = 41.
  EXPECT_EQ(List(2), (std::vector<std::string>{"PA", "0000040", "PB", "0000041"}));
  EXPECT_EQ(List(1), (std::vector<std::string>{"0000001", "X"}));
  EXPECT_EQ(List(3), (std::vector<std::string>{"0000001", "S1"}));
  EXPECT_EQ(List(4),
            (std::vector<std::string>{"0000003", "DI3", "0000007", "DI7"}));  // gaps skipped
  EXPECT_EQ(List(5), (std::vector<std::string>{"0000005", "DO5"}));
  EXPECT_TRUE(List(14).empty());  // no input on a board

  int count = -1, error = -1;
  VARIANT v;
  EXPECT_EQ(GetNumberAndNameKindElement(6, &count, &v, &error), com::S_FALSE);  // no analog inputs
  EXPECT_EQ(error, 2);
  EXPECT_EQ(v.Vt(), com::VARIANT::Int16(0).Vt());
  // Kind 8 is no kind at all and gives error 1, while kind 6 above is known but has nothing to
  // list and gives error 2. Kind 14 is different again: it succeeds with an empty list.
  EXPECT_EQ(GetNumberAndNameKindElement(8, &count, &v, &error), com::S_FALSE);
  EXPECT_EQ(error, 1);
}

TEST_F(ConfigurationMethodsTest, AxisReads130TextsWithTheKeylessPairRepeatingTheValue) {
  // Keys and values alternate, key n at 2n and its value at 2n + 1, so 130 texts are 65 pairs.
  // Pair 18, at 36 and 37, has no key and holds the value of pair 17 twice. A key missing from the
  // section reads as -999.
  const std::vector<std::string> texts = ReadElement(1, 2, 0, "X");
  ASSERT_EQ(texts.size(), 130u);
  EXPECT_EQ(texts[0], "Kind_axis");
  EXPECT_EQ(texts[1], "-999");
  EXPECT_EQ(texts[34], "VoltMaxIntegratedError");
  EXPECT_EQ(texts[35], "3.25");
  EXPECT_EQ(texts[36], texts[35]);
  EXPECT_EQ(texts[37], texts[35]);
  EXPECT_EQ(texts[38], "K_DAC_1Volt");
  EXPECT_EQ(texts[39], "409.6");
  EXPECT_EQ(texts[128], "Number_OMO_switch_port");
  EXPECT_EQ(ReadElement(1, 1, 1, ""), texts);  // by number the same
}

TEST_F(ConfigurationMethodsTest, ElementReadsOfEachKind) {
  const std::vector<std::string> ordinate = ReadElement(2, 1, 41, "");  // the abscissa's section
  ASSERT_EQ(ordinate.size(), 40u);
  EXPECT_EQ(ordinate[18], "Lenght_arm_1");
  EXPECT_EQ(ordinate[19], "250.5");
  EXPECT_EQ(ReadElement(2, 2, 0, "PB"), ordinate);
  const std::vector<std::string> spindle = ReadElement(3, 2, 0, "S1");
  ASSERT_EQ(spindle.size(), 38u);
  EXPECT_EQ(spindle[18], "Turn_max");
  EXPECT_EQ(spindle[19], "12000");
  const std::vector<std::string> input = ReadElement(4, 1, 3, "");
  // Seven pairs, as many as the keys a reset writes for a digital point.
  ASSERT_EQ(input.size(), 14u);
  EXPECT_EQ(input[12], "Physical_number");
  EXPECT_EQ(input[13], "3");
  EXPECT_EQ(ReadElement(4, 2, 0, "DI7").size(), 14u);
}

TEST_F(ConfigurationMethodsTest, ElementReadRefusals) {
  // The errors name the argument refused: 1 kind, 2 mode, 3 number, 4 name. Error 5 is left for
  // the array that cannot be created, so its failure object comes last; declared earlier it would
  // act on the other reads too.
  ReadElement(9, 1, 1, "", 1);
  ReadElement(1, 3, 1, "", 2);
  ReadElement(4, 1, 4, "", 3);  // an empty slot between points
  ReadElement(4, 1, 1024, "", 3);
  ReadElement(4, 1, -1, "", 3);
  ReadElement(2, 1, 42, "", 3);
  ReadElement(4, 2, 0, "DO5", 4);  // a point of another kind
  ReadElement(1, 2, 0, "x", 4);    // names are compared exactly
  ReadElement(1, 2, 0, "", 4);
  ReadElement(1, 2, 0, std::string(70, 'X'), 4);
  com::ScopedSafeArrayFailure fail([](com::VarType, size_t) { return true; });
  ReadElement(1, 2, 0, "X", 5);
}

TEST_F(ConfigurationMethodsTest, WriteKeyKeepsTheClosingLineLast) {
  EXPECT_EQ(Edit(1, 2, 0, "X", 1, "KP", "2.5"), 0);
  EXPECT_EQ(Edit(1, 2, 0, "X", 1, "Step", "7"), 0);
  // Step lands after the other keys but before "e=}", which closes the block. The "i=" line keeps
  // its original spacing, because writing a key leaves the rest of the section alone.
  EXPECT_EQ(SectionText("X"),
            "[X]\r\ni=PHYSICAL_AXIS_NAME(\"X\")\r\nb={\r\nKP=2.5\r\nVoltMaxIntegratedError=3.25\r\n"
            "K_DAC_1Volt=409.6\r\nVel_max=20000\r\nStep=7\r\ne=}\r\n");
  EXPECT_EQ(ReadElement(1, 2, 0, "X")[27], "2.5");  // KP
  EXPECT_EQ(Edit(2, 1, 41, "", 1, "Lenght_arm_2", "3"),
            0);  // the ordinate writes its pair's section
  EXPECT_NE(SectionText("PA").find("Lenght_arm_2=3\r\ne=}\r\n"), std::string::npos);
  // Taken after the edits and before the reload, so the comparison checks that the edited blocks
  // can still be loaded.
  const auto before = AllElements();
  Reload();
  EXPECT_EQ(AllElements(), before);
}

TEST_F(ConfigurationMethodsTest, ResetOfADigitalOutputWritesTheInputFormInPlace) {
  const auto before = AllElements();
  EXPECT_EQ(Edit(5, 1, 5, "", 2, "", ""), 0);
  EXPECT_EQ(
      SectionText("DO5"),
      "[DO5]\r\ni=IO_NAME ( 0000005, \"DO5\" )\r\nb={\r\nIndex_system=0\r\nFalseTrue_logic=0\r\n"
      "Kind_sensor=\"DIGITAL_OUTPUT\"\r\nKind_board=0\r\nBoard_number=0\r\nAddress_port=0\r\n"
      "Physical_number=0\r\ne=}\r\n");
  // The header of X directly after the closing line shows that the section was rewritten where it
  // stood, not removed and appended at the end.
  EXPECT_NE(File().find("e=}\r\n[X]\r\n"), std::string::npos);  // still before the axis
  Reload();
  EXPECT_EQ(AllElements(), before);
}

TEST_F(ConfigurationMethodsTest, ResetOfTheAxisKeepsItsPlaceAndNumbering) {
  const auto before = AllElements();
  EXPECT_EQ(Edit(1, 2, 0, "X", 2, "", ""), 0);
  const std::string section = SectionText("X");
  // Searching backwards with limit 0 allows a match only at the start, which makes this a "starts
  // with" test.
  EXPECT_EQ(
      section.rfind(
          "[X]\r\ni=PHYSICAL_AXIS_NAME ( \"X\" )\r\nb={\r\nKind_Axis=\"ARM\"\r\nKind_Axis_0=0\r\n",
          0),
      0u);
  const std::string end = "FalseTrue_logic_STEP_switch=0\r\ne=}\r\n";
  // Stops the test before the unsigned subtraction below could wrap around on a section shorter
  // than the expected ending.
  ASSERT_GT(section.size(), end.size());
  EXPECT_EQ(section.substr(section.size() - end.size()), end);
  EXPECT_NE(File().find("e=}\r\n[PA]\r\n"), std::string::npos);
  // The file holds "ARM" in quotes under Kind_Axis, while the read asks for Kind_axis and gives
  // the bare text: key case is ignored and the quotes are dropped.
  EXPECT_EQ(ReadElement(1, 2, 0, "X")[1], "ARM");
  Reload();
  EXPECT_EQ(AllElements(), before);
}

TEST_F(ConfigurationMethodsTest, DeleteRemovesTheSection) {
  EXPECT_EQ(Edit(3, 2, 0, "S1", 3, "", ""), 0);
  EXPECT_EQ(File().find("[S1]"), std::string::npos);
  EXPECT_EQ(ReadElement(3, 2, 0, "S1")[1], "-999");  // still loaded, its values gone
}

TEST_F(ConfigurationMethodsTest, RefusedElementEditsLeaveTheFileUnchanged) {
  // Error 5 covers a bad entry or parameter, 2 a bad lookup or edit mode, 1 the kind, 3 the number
  // and 4 the name. The block's own keys i, b and e are refused in either case and with blanks
  // around them, since overwriting one would break the block. Names are compared at full length,
  // so "X" followed by a NUL is not X.
  struct Case {
    int kind, byWhat, number;
    std::string name;
    int mode;
    std::string entry, parameter;
    int error;
  } cases[] = {
      {1, 2, 0, "X", 1, "i", "x", 5},  // the block's own keys
      {1, 2, 0, "X", 1, "b", "x", 5},
      {1, 2, 0, "X", 1, "E", "x", 5},
      {1, 2, 0, "X", 1, " e ", "x", 5},
      {1, 2, 0, "X", 1, "KP", "1\r\n}", 5},
      {1, 2, 0, "X", 1, "KP", "1\n}", 5},
      {1, 2, 0, "X", 1, "KP", "1\r}", 5},
      {1, 2, 0, "X", 1, "KP", std::string("1\0}", 3), 5},
      {1, 2, 0, "X", 1, std::string("K\0P", 3), "1", 5},
      {1, 2, 0, "X", 1, "K=P", "1", 5},
      {1, 2, 0, "X", 1, "K]P", "1", 5},
      {1, 2, 0, "X", 1, "[KP", "1", 5},
      {1, 2, 0, "X", 1, "", "1", 5},
      {1, 2, 0, "X", 1, "KP", std::string(128, '1'), 5},
      {1, 2, 0, "X", 1, std::string(128, 'K'), "1", 5},
      {1, 2, 0, "X", 4, "KP", "1", 2},
      {1, 2, 0, "X", 0, "KP", "1", 2},
      {1, 0, 0, "X", 1, "KP", "1", 2},
      {0, 2, 0, "X", 1, "KP", "1", 1},
      {8, 2, 0, "X", 1, "KP", "1", 1},
      {1, 1, 7, "", 1, "KP", "1", 3},
      {4, 1, 4, "", 2, "", "", 3},
      {1, 2, 0, "Y", 1, "KP", "1", 4},
      {1, 2, 0, "X\r\n[Y]", 1, "KP", "1", 4},
      {1, 2, 0, std::string("X\0", 2), 1, "KP", "1", 4},
  };
  const std::string before = File();
  for (const Case& c : cases) {
    EXPECT_EQ(Edit(c.kind, c.byWhat, c.number, c.name, c.mode, c.entry, c.parameter), c.error)
        << c.kind << " " << c.name << " " << c.mode << " [" << c.entry << "]";
  }
  // One comparison after all the cases is enough: a write by any of them would show here.
  EXPECT_EQ(File(), before);
}

TEST_F(ConfigurationMethodsTest, FailedElementWriteGivesErrorFive) {
  Paths().FileSistemaTxt = "C:\\MANCA\\sistema.txt";
  // X is still found in the loaded tables, so the error is 5 for the failed write, not 4 for an
  // unknown name; a reset reports the same.
  EXPECT_EQ(Edit(1, 2, 0, "X", 1, "KP", "1"), 5);
  EXPECT_EQ(Edit(1, 2, 0, "X", 2, "", ""), 5);
}

}  // namespace
