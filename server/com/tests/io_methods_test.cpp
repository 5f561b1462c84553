// ReadIO, WriteIO, ReadFieldIO and WriteFieldDescription on a small sistema.txt and a
// scripted driver device: point groups by width, the refusals, the edge task a bit write
// starts, and the element texts.
#include "server/com/io_methods.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/fake_driver.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/global_variables.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_link.h"
#include "server/records/command_lists.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/device_link_environment.h"
#include "server/testing/element_tables_environment.h"

namespace server_testing {
namespace {

using win32::testing::FakeAnswer;
using win32::testing::FakeRequest;
using win32::testing::ScopedFakeDevice;
using win32::testing::Word;

// Marks the point requests: tests script the device's answers and filter its recorded requests by
// this code.
constexpr uint32_t kPlc = 0x222004;
// A value that no case expects as a reading, so finding it afterwards means the method did not
// write its output.
constexpr double kUntouched = -77.0;

// Builds one element of sistema.txt: the i= line names it, and the keys stand between b={ and e=}.
std::string Block(const std::string& header, const std::vector<std::string>& keys) {
  std::vector<std::string> lines = {"i=" + header, "b={"};
  lines.insert(lines.end(), keys.begin(), keys.end());
  lines.push_back("e=}");
  return Crlf(lines);
}

std::string Point(int number, const std::string& name, const std::string& kind,
                  const std::vector<std::string>& more = {}) {
  std::vector<std::string> keys = {"KIND_SENSOR=\"" + kind + "\""};
  keys.insert(keys.end(), more.begin(), more.end());
  return Block("IO_NAME(" + std::to_string(number) + ",\"" + name + "\")", keys);
}

// Inputs 10-12 (11 disabled), outputs 1-16 (3 with a value-0 task on change only),
// analog input and output 1, axes X and Y, the pair VA/VB and spindle S1.
std::string Elements() {
  std::string text;
  text += Point(10, "IN10", "DIGITAL_INPUT");
  // A disabled input still exists: it is sent with its group, and it does not end the group as the
  // missing 13 does.
  text += Point(11, "IN11", "DIGITAL_INPUT", {"DISABLED=1"});
  text += Point(12, "IN12", "DIGITAL_INPUT");
  for (int n = 1; n <= 16; ++n) {
    std::vector<std::string> more;
    if (n == 3)
      more = {"TASKZEROPP=\"edge\"", "TASKZERONAME=\"OFF\"", "TASKCHANGEFRONT=1",
              "TASKCHANGEVALUE=1"};
    text += Point(n, "OUT" + std::to_string(n), "DIGITAL_OUTPUT", more);
  }
  text += Point(1, "AIN1", "ANALOG_INPUT");
  text += Point(1, "AOUT1", "ANALOG_OUTPUT");
  // Order matters: X and Y take axis numbers 1 and 2, so the pair that follows gets 3 and 4, which
  // the field tests use.
  text += Block("PHYSICAL_AXIS_NAME(\"X\")", {"KIND_AXIS=\"LINEAR\"", "DESCRIPTION=\"axis x\""});
  text += Block("PHYSICAL_AXIS_NAME(\"Y\")", {"KIND_AXIS=\"LINEAR\""});
  text += Block("VIRTUAL_AXES_NAME(\"VA\",\"VB\")",
                {"KIND_AXIS=\"ARM\"", "DESCRIPTION_A=\"arm a\"", "DESCRIPTION_O=\"arm o\""});
  text += Block("SPINDLE_NAME(\"S1\")", {"DESCRIPTION=\"main spindle\""});
  // An ordinary section beside the element blocks; value kind 3 of ReadFieldIoMethod reads its
  // Description.
  text += Crlf({"[VB]", "Description=from the file"});
  return text;
}

// Each test gets its own sistema.txt on a temporary C: drive and a fake driver device. The element
// tables are global, so they are emptied and their counters zeroed before loading, and freed again
// at the end. Edge tasks started by a write show up on ProcessStepList.
class IoMethodsTest : public DeviceLinkTest {
 protected:
  IoMethodsTest() {
    Paths().PathSistema = "C:\\SISTEMA\\";
    Paths().FileSistemaTxt = "C:\\SISTEMA\\sistema.txt";
    const std::string folder = registry_.DriveC() + "/SISTEMA";
    std::filesystem::create_directories(folder);
    WriteWholeFile(folder + "/sistema.txt", Elements());
    FreeSystemElementTables();
    ZeroSystemElementCounters();
    LoadSystemElementsFromFile(folder + "/sistema.txt");
    // The program behind output 3's keys: TASKZEROPP "edge" leads to EDGE.PP and TASKZERONAME to
    // its section OFF.
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("EDGE.PP"),
                             {{"", 1, "MAIN"}, Section("OFF"), {"", 1, "IN OFF"}}, "EDGE.PP");
    OpenAsMain(device_.Name());
  }
  ~IoMethodsTest() override { FreeSystemElementTables(); }

  // The {point, value} entries of a recorded point request.
  static std::vector<std::pair<int, int>> Entries(const FakeRequest& request) {
    // A request holds 16-bit little-endian words: the count at byte 8, then four bytes per entry
    // from byte 10. Entry 1, for example, has its point at byte 14 and its value at byte 16.
    std::vector<std::pair<int, int>> entries;
    const auto word = [&](size_t at) {
      return static_cast<int16_t>(request.input[at] | (request.input[at + 1] << 8));
    };
    for (int i = 0; i < word(8); ++i) entries.emplace_back(word(10 + 4 * i), word(12 + 4 * i));
    return entries;
  }
  static int Tasks() { return ProcessStepList->list.count; }

  win32::testing::TempFolder temp_;
  // Takes temp_ as its argument, so it has to be declared after it.
  win32::testing::ScopedRegistry registry_{temp_};
  AutomationTaskEnvironment env_;
  ScopedFakeDevice device_{"\\\\.\\VelomarchTimerDevice0"};
};

// In the cases, kindName 1 looks up by name and 2 by number. kindIO is 1 for digital inputs, 2 for
// digital outputs, 3 and 4 for analog inputs and outputs, and 5 for globals. kindValue is 1 for a
// bit, 2 for a byte, 3 for a word, 4 for a double word and 13 for the mask.
struct ReadCase {
  const char* what;
  int kindName;
  const char* name;
  int number;
  int kindIO;
  int kindValue;
  int result;
  int error;
  double value;  // kUntouched: left as it was
};

TEST_F(IoMethodsTest, ReadIoByWidthKindAndName) {
  GlobalVariables[7] = 2.5;
  // Inputs answer 1, 0, 1; the analog point 0xFFFE.
  device_->Script(kPlc, {Word(12, 1), Word(16, 0), Word(20, 1)});
  // The readings 1, 0, 1 of inputs 10 to 12 give 1 + 4 = 5, and a missing point ends the group
  // without an error. Rows with result 0 and kUntouched are accepted combinations that write
  // nothing, so a caller cannot rely on the value after every success. Error 2 stands for a point
  // or kind that cannot be read, error 3 for a global outside 1 to 32767.
  const ReadCase cases[] = {
      {"byte of 10 stops at the missing 13", 2, "", 10, 1, 2, 0, 0, 5.0},
      {"word of 10 likewise", 2, "", 10, 1, 3, 0, 0, 5.0},
      {"bit by name", 1, "IN10", 0, 1, 1, 0, 0, 1.0},
      {"mask: 11 disabled", 2, "", 10, 1, 13, 0, 0, 5.0},
      {"analog mask unchanged", 2, "", 1, 3, 13, 0, 0, kUntouched},
      {"output double word unchanged", 2, "", 1, 2, 4, 0, 0, kUntouched},
      {"input double word", 2, "", 10, 1, 4, 1, 2, kUntouched},
      {"other width unchanged", 2, "", 10, 1, 7, 0, 0, kUntouched},
      {"analog bit", 2, "", 1, 3, 1, 1, 2, kUntouched},
      {"analog output by name", 1, "AOUT1", 0, 4, 2, 1, 2, kUntouched},
      {"missing number", 2, "", 9, 1, 1, 1, 2, kUntouched},
      {"unknown name", 1, "NOPE", 0, 1, 1, 1, 2, kUntouched},
      {"bad name kind", 3, "IN10", 10, 1, 1, 1, 2, kUntouched},
      {"unknown kind", 2, "", 10, 6, 1, 1, 2, kUntouched},
      {"global 7", 2, "", 7, 5, 1, 0, 0, 2.5},
      {"global 0", 2, "", 0, 5, 1, 1, 3, kUntouched},
      {"global 32768", 2, "", 32768, 5, 1, 1, 3, kUntouched},
  };
  for (const ReadCase& c : cases) {
    // Both are set anew for each case, so nothing written by the case before can pass for a result
    // of this one.
    double value = kUntouched;
    int error = -1;
    EXPECT_EQ(ReadIoMethod(c.kindName, c.name, c.number, c.kindIO, c.kindValue, &value, &error),
              c.result)
        << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(value, c.value) << c.what;
  }
  // The byte read went out as one batch of the three existing points.
  const auto requests = device_->RequestsWithCode(kPlc);
  ASSERT_FALSE(requests.empty());
  // The first recorded request belongs to the first case, so the order of the table matters here.
  // The points are sent with value 0.
  EXPECT_EQ(Entries(requests[0]), (std::vector<std::pair<int, int>>{{10, 0}, {11, 0}, {12, 0}}));
}

TEST_F(IoMethodsTest, ReadIoAnalogWidthsAndFailures) {
  // Byte 12 is the value of the first entry. 0xFFFE read as a byte gives 0xFE = 254, and as a
  // signed word -2.
  device_->Script(kPlc, {Word(12, 0xFFFE)});
  double value = 0;
  int error = -1;
  EXPECT_EQ(ReadIoMethod(2, "", 1, 3, 2, &value, &error), 0);
  EXPECT_EQ(value, 254.0) << "low 8 bits, unsigned";
  EXPECT_EQ(ReadIoMethod(1, "AIN1", 0, 3, 3, &value, &error), 0);
  EXPECT_EQ(value, -2.0) << "the 16-bit value, signed";

  // A name too long for the conversion buffer names nothing.
  EXPECT_EQ(ReadIoMethod(1, std::string(80, 'A'), 0, 1, 1, &value, &error), 1);
  EXPECT_EQ(error, 2);

  // A point request the device fails is no reading.
  device_->Script(kPlc, {}, win32::testing::kReturnOutLength, false);
  // The reads above left -2.0 here; the reset makes it visible that a failed read leaves the value
  // alone.
  value = kUntouched;
  EXPECT_EQ(ReadIoMethod(2, "", 10, 1, 1, &value, &error), 1);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(value, kUntouched);
}

TEST_F(IoMethodsTest, WriteIoByWidthAndKind) {
  int error = -1;
  // Inputs 13-17 do not exist: the byte of 10 is refused with nothing sent.
  EXPECT_EQ(WriteIoMethod(2, "", 10, 1, 2, 255.0, &error), 1);
  EXPECT_EQ(error, 2);
  // A write needs its whole group to exist and checks that before sending, while a read of the
  // same group simply stops at the first missing point.
  EXPECT_TRUE(device_->Requests().empty());

  // Bit 0 goes to output 1 and bit 15 to output 16; the sixteen outputs defined above exactly fill
  // the word.
  EXPECT_EQ(WriteIoMethod(2, "", 1, 2, 3, 32769.0, &error), 0);  // 0x8001
  EXPECT_EQ(error, 0);
  auto requests = device_->RequestsWithCode(kPlc);
  ASSERT_EQ(requests.size(), 1u);
  const auto entries = Entries(requests[0]);
  // All the points travel in one request, not one request each.
  ASSERT_EQ(entries.size(), 16u);
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(entries[k].first, k + 1);
    EXPECT_EQ(entries[k].second, k == 0 || k == 15 ? 1 : 0) << k;
  }
  // Output 3, which has a value-0 task, was among the points set to 0, so only the group width
  // keeps the task from starting.
  EXPECT_EQ(Tasks(), 0) << "a group write starts no edge task";

  device_->ClearRequests();
  // An analog write of byte width keeps the low 8 bits: 0x1234 is sent as 0x34.
  EXPECT_EQ(WriteIoMethod(2, "", 1, 4, 2, 0x1234, &error), 0);
  requests = device_->RequestsWithCode(kPlc);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Entries(requests[0]), (std::vector<std::pair<int, int>>{{1, 0x34}}));

  // The last two columns are the expected result and error. Two of the rows are not refused: they
  // return 0 and 0 and still send nothing.
  struct Refusal {
    int kindName, number, kindIO, kindValue, result, error;
  } const refusals[] = {
      {2, 1, 3, 1, 1, 2},   // analog inputs cannot be written
      {2, 1, 4, 1, 1, 2},   // analog bit
      {2, 1, 2, 4, 1, 2},   // output double word
      {2, 10, 1, 4, 0, 0},  // input double word: nothing written
      {2, 10, 1, 9, 0, 0},  // other width: nothing written
      {2, 99, 2, 1, 1, 2},  // no such point
      {2, 0, 5, 1, 1, 3},   // global 0
  };
  device_->ClearRequests();
  for (const Refusal& r : refusals) {
    EXPECT_EQ(WriteIoMethod(r.kindName, "", r.number, r.kindIO, r.kindValue, 1.0, &error), r.result)
        << r.number << "/" << r.kindIO << "/" << r.kindValue;
    // error is carried from row to row, so the 0 expected right after the 2 of the output double
    // word shows that the method itself writes it.
    EXPECT_EQ(error, r.error) << r.number << "/" << r.kindIO << "/" << r.kindValue;
  }
  // Holds for the whole table, since the recording was cleared just before the loop.
  EXPECT_TRUE(device_->Requests().empty());

  // A global takes the double as it is, sign and fraction included, where points take whole
  // numbers.
  EXPECT_EQ(WriteIoMethod(2, "", 9, 5, 1, -4.75, &error), 0);
  EXPECT_EQ(GlobalVariables[9], -4.75);
}

TEST_F(IoMethodsTest, BitWriteTruncatesAndStartsTheEdgeTaskOfItsValue) {
  int error = -1;
  // 0.9 is cut to 0 rather than rounded to 1, so the task for value 0 is the one that starts.
  EXPECT_EQ(WriteIoMethod(1, "OUT3", 0, 2, 1, 0.9, &error), 0);
  auto requests = device_->RequestsWithCode(kPlc);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Entries(requests[0]), (std::vector<std::pair<int, int>>{{3, 0}}));
  // An assertion that ends the test, because the next line dereferences the first command of the
  // list.
  ASSERT_EQ(Tasks(), 1) << "the value-0 task";
  const ExecutionContext* context = CommandPool.ListGetAt(ProcessStepList, 1)->programContext;
  EXPECT_STREQ(context->taskName, "OFF");
  // The task receives the output's number and the value written as its first two locals.
  EXPECT_EQ(context->locals[0], 3.0);
  EXPECT_EQ(context->locals[1], 0.0);

  // Change only: the same value again starts nothing; 1 has no program; 0 then starts again.
  EXPECT_EQ(WriteIoMethod(2, "", 3, 2, 1, 0.0, &error), 0);
  // Starts nothing itself, but it changes the output's last value, which is what makes the next 0
  // a change again.
  EXPECT_EQ(WriteIoMethod(2, "", 3, 2, 1, 1.0, &error), 0);
  EXPECT_EQ(Tasks(), 1);
  // Truncation goes toward zero, so -0.5 also writes 0, not -1.
  EXPECT_EQ(WriteIoMethod(2, "", 3, 2, 1, -0.5, &error), 0);
  EXPECT_EQ(Tasks(), 2);
  // All four writes reached the device, the repeated 0 included: the change test governs the task,
  // not the sending.
  EXPECT_EQ(device_->RequestsWithCode(kPlc).size(), 4u);
}

TEST_F(IoMethodsTest, NoDriverDeviceRefusesEveryMethod) {
  // The device is closed first and its handles are then replaced by empty ones, so the methods
  // find no driver at all.
  CloseDriverDevice();
  DriverDevice() = DriverHandles{};
  device_->ClearRequests();  // what the close itself sent
  double value = kUntouched;
  int error = -1;
  EXPECT_EQ(ReadIoMethod(2, "", 10, 1, 1, &value, &error), 1);
  EXPECT_EQ(error, 1);
  // Even a global, which lives in the server's own memory, is refused with error 1: the driver
  // check comes before the kind is looked at.
  EXPECT_EQ(WriteIoMethod(2, "", 9, 5, 1, 3.0, &error), 1);
  EXPECT_EQ(error, 1);
  std::string text;
  EXPECT_EQ(ReadFieldIoMethod(1, "X", 0, 6, 1, &text, &error), 1);
  EXPECT_EQ(text, "Error");
  EXPECT_EQ(error, 1);
  EXPECT_EQ(WriteFieldDescriptionMethod(1, "X", 0, 6, 0, "text", &error), 1);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(value, kUntouched);
  // Globals keep their values between tests, so the check is that 3.0 was not stored, not that the
  // global is 0.
  EXPECT_NE(GlobalVariables[9], 3.0);
  EXPECT_TRUE(device_->Requests().empty());
}

// The kindIO numbers go on from ReadCase: 6 is a single axis, 7 and 8 the first and second axis of
// a pair, 9 a spindle. kindValue 1 asks for the name, 2 for the loaded description and 3 for the
// Description in the element's section of sistema.txt.
struct FieldCase {
  int kindName;
  const char* name;
  int number;
  int kindIO;
  int kindValue;
  const char* text;
  int error;  // -1: left as it was
};

TEST_F(IoMethodsTest, ReadFieldIoNamesAndDescriptions) {
  // Numbers do not count alike: kind 6 counts from 0, so 0 is X and 1 is Y, while kinds 7 and 8
  // take the axis number, 3 for VA and 4 for VB. By name, VB is found under either pair kind. A
  // global's name is its number, so "12" answers G12.
  const FieldCase cases[] = {
      {2, "", 0, 6, 1, "X", -1},  // by number: the axis numbered 1
      {2, "", 1, 6, 2, "", -1},   // Y has no description
      {1, "X", 0, 6, 2, "axis x", -1},
      {1, "VB", 0, 7, 1, "VB", -1},  // the side that matches decides
      {1, "VB", 0, 7, 2, "arm o", -1},
      {2, "", 3, 7, 2, "arm a", -1},  // the pair numbered 3
      {2, "", 4, 8, 1, "VB", -1},     // its ordinate
      {2, "", 3, 8, 1, "Error", 2},
      {1, "12", 0, 5, 1, "G12", -1},
      {2, "", 12, 5, 2, "G12", -1},
      {2, "", 0, 5, 1, "Error", 2},
      {2, "", 1, 9, 2, "main spindle", -1},
      {1, "OUT7", 0, 2, 1, "OUT7", -1},
      {2, "", 1, 4, 1, "AOUT1", -1},
      {1, "VB", 0, 8, 3, "from the file", -1},  // sistema.txt's section VB
      {1, "X", 0, 6, 3, "", -1},                // no such key
      {1, "X", 0, 6, 9, "Error", -1},           // other value kinds
      {1, "NOPE", 0, 6, 1, "Error", 2},
      {1, "X", 0, 10, 1, "Error", 2},
  };
  for (const FieldCase& c : cases) {
    std::string text = "before";
    int error = -1;
    // The result is 0 in each row, even where the text is "Error". Error 2 marks an element that
    // was not found; on success, and for an unknown value kind, the code stays at the -1 set
    // above.
    EXPECT_EQ(ReadFieldIoMethod(c.kindName, c.name, c.number, c.kindIO, c.kindValue, &text, &error),
              0)
        << c.name << c.number << "/" << c.kindIO;
    EXPECT_EQ(text, c.text) << c.name << c.number << "/" << c.kindIO;
    EXPECT_EQ(error, c.error) << c.name << c.number << "/" << c.kindIO;
  }
}

TEST_F(IoMethodsTest, WriteFieldDescriptionWritesTheElementsSection) {
  int error = -1;
  // Number 4 of kind 8 is VB, so this replaces the "from the file" of section [VB]. The read below
  // goes by name and kind 7 and must reach the same section.
  EXPECT_EQ(WriteFieldDescriptionMethod(2, "", 4, 8, 0, "ordinate arm", &error), 0);
  EXPECT_EQ(WriteFieldDescriptionMethod(2, "", 5, 5, 0, "a global", &error), 0);
  EXPECT_EQ(error, 0);
  std::string text;
  EXPECT_EQ(ReadFieldIoMethod(1, "VB", 0, 7, 3, &text, &error), 0);
  EXPECT_EQ(text, "ordinate arm");
  // Written by number and read back by name: both lead to the same section for global 5.
  EXPECT_EQ(ReadFieldIoMethod(1, "5", 0, 5, 3, &text, &error), 0);
  EXPECT_EQ(text, "a global");

  // Not found: error 2 with result 0; texts that would not read back: refused, file kept.
  EXPECT_EQ(WriteFieldDescriptionMethod(1, "NOPE", 0, 6, 0, "x", &error), 0);
  EXPECT_EQ(error, 2);
  // A line break or a zero character would cut the text short in the file, and 128 characters is
  // one more than is accepted. The explicit length 6 keeps the zero character inside the string.
  for (const std::string& bad :
       {std::string("two\r\nlines"), std::string("nul\0in", 6), std::string(128, 'd')}) {
    error = -1;
    EXPECT_EQ(WriteFieldDescriptionMethod(1, "X", 0, 6, 0, bad, &error), 1);
    EXPECT_EQ(error, 2);
  }
  // Still empty, so none of the three refused texts left a Description for X.
  EXPECT_EQ(ReadFieldIoMethod(1, "X", 0, 6, 3, &text, &error), 0);
  EXPECT_EQ(text, "");
  // 127 characters is the longest text accepted. The read returns its first 63, since 64
  // characters include the terminator.
  EXPECT_EQ(WriteFieldDescriptionMethod(1, "X", 0, 6, 0, std::string(127, 'd'), &error), 0);
  EXPECT_EQ(ReadFieldIoMethod(1, "X", 0, 6, 3, &text, &error), 0);
  EXPECT_EQ(text, std::string(63, 'd')) << "read back through 64 characters";
}

}  // namespace
}  // namespace server_testing
