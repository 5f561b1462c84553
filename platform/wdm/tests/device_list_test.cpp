/*
 * Feeds device list text to the parser and checks the entries and errors that come back. Good and
 * bad lines are mixed on purpose: a bad line must cost one error and leave its neighbours intact.
 * Line numbers are checked throughout, since they count lines of the text, not devices.
 */
#include "platform/wdm/device_list.h"

#include <gtest/gtest.h>

namespace wdm {
namespace {

TEST(DeviceList, ReadsIdsModelsAndSettingsWithAnyLineEnd) {
  const DeviceList list = ParseDeviceList(
      "# the sample machine\r\n"
      "PCI\\VEN_5045&DEV_0041;PCI\\VEN_5045   VelomarchBaseBoard irq=5 Device=0x41\r\n"
      "\r\n"
      "TIME_MS10000\n"
      "VEMOTIME8255\tPortBoard8255 port=0x300   # the port card\r"
      "ROOT port=0x378 ports=3\n");
  // The streamed message is evaluated only on failure, so front() is not called on an empty
  // vector.
  ASSERT_TRUE(list.errors.empty()) << list.errors.front();
  ASSERT_EQ(list.devices.size(), 4u);

  const DeviceEntry& base = list.devices[0];
  EXPECT_EQ(base.line, 2);
  EXPECT_EQ(base.hardwareIds,
            (std::vector<std::string>{"PCI\\VEN_5045&DEV_0041", "PCI\\VEN_5045"}));
  EXPECT_EQ(base.settings.model, "VelomarchBaseBoard");
  EXPECT_EQ(base.settings.Get("irq", 0), 5u);
  EXPECT_EQ(base.settings.Get("device", 0), 0x41u);  // keys in lower case
  EXPECT_EQ(base.settings.hardwareIds, base.hardwareIds);

  EXPECT_EQ(list.devices[1].line, 4);
  EXPECT_TRUE(list.devices[1].settings.model.empty());
  EXPECT_EQ(list.devices[2].settings.model, "PortBoard8255");
  EXPECT_EQ(list.devices[2].settings.Get("port", 0), 0x300u);
  EXPECT_EQ(list.devices[3].line, 6);  // a lone CR ends line 5
  // The first word after the ID holds an '=', so it is read as a setting and the model stays
  // empty.
  EXPECT_TRUE(list.devices[3].settings.model.empty());
  EXPECT_EQ(list.devices[3].settings.Get("ports", 0), 3u);
}

TEST(DeviceList, AMalformedLineIsReportedWithItsNumberAndSkipped) {
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"PCI\\VEN_1;;PCI\\VEN_2", "an empty hardware ID"},
      {"PCI\\VEN_1; Model", "an empty hardware ID"},
      {"TIME_HW Model port=zero", "the setting 'port=zero' is not key=number"},
      {"TIME_HW Model port=", "the setting 'port=' is not key=number"},
      {"TIME_HW Model =5", "the setting '=5' is not key=number"},
      {"TIME_HW Model port=1 PORT=2", "the setting 'port' given twice"},
      {"TIME_HW Model extra", "'extra' where a key=value setting belongs"},
      {"TIME_HW Model irq=99999999999999999999", "is not key=number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const DeviceList list = ParseDeviceList(std::string("GOOD_0\n") + c.line + "\nGOOD_1\n");
    ASSERT_EQ(list.errors.size(), 1u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(list.errors[0].rfind("device list line 2: ", 0), 0u) << list.errors[0];
    EXPECT_NE(list.errors[0].find(c.why), std::string::npos) << list.errors[0];
    ASSERT_EQ(list.devices.size(), 2u);
    EXPECT_EQ(list.devices[1].hardwareIds.front(), "GOOD_1");
  }
  // The two lengths pin the limit: 200 characters are accepted, 201 are not.
  const DeviceList longId = ParseDeviceList(std::string(201, 'A'));
  EXPECT_EQ(longId.errors.size(), 1u);
  EXPECT_TRUE(ParseDeviceList(std::string(200, 'A')).errors.empty());
  const DeviceList control = ParseDeviceList("PCI\x01VEN\n");
  EXPECT_EQ(control.errors.size(), 1u);
}

// '-' in the ID field: equipment with no device, which a model must name; inside a list of
// IDs it would be an ID no device has.
TEST(DeviceList, ADashLineIsEquipmentWithNoDeviceAndNeedsAModel) {
  const DeviceList list = ParseDeviceList(
      "- CanBus board=2 ds402=1\n"
      "-\n"
      "- board=1\n"
      "PCI\\VEN_1;- Model\n"
      "-X Model\n");
  ASSERT_EQ(list.devices.size(), 2u);
  const DeviceEntry& line = list.devices[0];
  EXPECT_TRUE(line.equipmentOnly);
  EXPECT_TRUE(line.hardwareIds.empty());
  EXPECT_TRUE(line.settings.hardwareIds.empty());
  EXPECT_EQ(line.settings.model, "CanBus");
  EXPECT_EQ(line.settings.Get("board", 0), 2u);
  EXPECT_FALSE(list.devices[1].equipmentOnly);  // "-X" is an ID like any other
  EXPECT_EQ(list.devices[1].hardwareIds.front(), "-X");
  ASSERT_EQ(list.errors.size(), 3u);
  EXPECT_NE(list.errors[0].find("line 2: a '-' line names no board model"), std::string::npos);
  // A setting does not stand in for the model, so board=1 alone is refused like the bare dash.
  EXPECT_NE(list.errors[1].find("line 3: a '-' line names no board model"), std::string::npos);
  EXPECT_NE(list.errors[2].find("line 4: '-' among hardware IDs"), std::string::npos);
}

TEST(DeviceList, AFileThatCannotBeReadIsOneError) {
  const DeviceList list = ReadDeviceListFile("/nonexistent/devices.txt");
  EXPECT_TRUE(list.devices.empty());
  ASSERT_EQ(list.errors.size(), 1u);
  EXPECT_NE(list.errors[0].find("cannot be read"), std::string::npos);
}

}  // namespace
}  // namespace wdm
