/*
 * Loads the drilling settings of each head node from the channel's settings file.
 * ReadDrillHeadsForatrice walks the node list, finds each node's section by its process name and
 * lets ReadNode fill the node's settings. It then copies the cycle words, and any offsets, to the
 * head area and motion words shared by the whole head. The settings file name must already be in
 * the channel part.
 */
#include "server/iso/drill/drill_heads.h"

#include <string>

#include "platform/win32/text.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/settings_convention.h"
#include "server/executive/channel_records.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/drill/drill_hole_measurement.h"
#include "server/records/command_record.h"

namespace {

constexpr int16_t kOriginShiftCode = 92;

// Builds the code byte by byte, so it does not depend on the machine's byte order: "NORM" gives
// 0x4D524F4E, with N (0x4E) lowest. The parameter type accepts only arrays of five characters,
// four letters and the terminator.
int32_t Pack(const char (&letters)[5]) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(letters[0])) |
                              static_cast<uint32_t>(static_cast<uint8_t>(letters[1])) << 8 |
                              static_cast<uint32_t>(static_cast<uint8_t>(letters[2])) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(letters[3])) << 24);
}

// An optional key: its value and 1, or 0 and 0 when the section lacks it (nothing written).
double Optional(const std::string& file, const std::string& section, const char* key,
                int16_t* flag) {
  // The marker serves as the default value, so a key that is present with value 0 still sets its
  // flag to 1 and differs from a missing key.
  const std::string text = ReadSettingRaw(file, section, key, kMissingSetting);
  *flag = text == kMissingSetting ? int16_t{0} : int16_t{1};
  return *flag != 0 ? SettingToDouble(text) : 0.0;
}

void ReadNode(const std::string& file, const std::string& section, int processes,
              DrillNodeSettings& d) {
  // Bounded by the node count and by the array size. Keys count from 1, so Abilitato_1 fills entry
  // 0; a missing key means enabled.
  for (int i = 0; i < processes && i < kDrillNodeEnableFlags; ++i) {
    d.enabled[i] = ReadSettingInt16(file, section, "Abilitato_" + std::to_string(i + 1), "1");
  }
  d.offsetX = ReadSettingDouble(file, section, "OffsetX", "0");
  d.offsetY = ReadSettingDouble(file, section, "OffsetY", "0");
  d.speed = ReadSettingDouble(file, section, "Speed", "30000");
  d.feed = ReadSettingDouble(file, section, "Feed", "3000");
  d.backFeed = ReadSettingDouble(file, section, "BackFeed", "100000");
  d.z = ReadSettingDouble(file, section, "Z", "1");
  // Z and H have defaults and so are always given, unlike the optional words below, whose flags
  // depend on the file.
  d.zFlag = 1;
  d.h = ReadSettingDouble(file, section, "H", "10");
  d.hFlag = 1;
  d.k = Optional(file, section, "K", &d.kFlag);
  d.q = Optional(file, section, "Q", &d.qFlag);
  d.ki = Optional(file, section, "KI", &d.kiFlag);
  d.fast = Optional(file, section, "Fast", &d.fastFlag);
  const int32_t code = DrillTypeCode(ReadSetting(file, section, "TipoForatura", "NORM"));
  // An unknown type text yields 0 and leaves the node's previous type code in place.
  if (code != 0) d.typeCode = code;
}

}  // namespace

// The match is exact and case-sensitive, so "norm" gives 0. The two five-letter names are
// shortened to fit four bytes.
int32_t DrillTypeCode(std::string_view text) {
  if (text == "NORM") return Pack("NORM");
  if (text == "QUICK") return Pack("QUIK");
  if (text == "PECK") return Pack("PECK");
  if (text == "DEPTH") return Pack("DEPT");
  return 0;
}

void ReadDrillHeadsForatrice(CommandRecord* command, int16_t head) {
  HeadArea* area = GetHeadArea(head);
  DrillChannelPart* part = DrillPartOf(command);
  CncMotionWords* words = GetCncMotionWords(head);
  if (area == nullptr || part == nullptr || words == nullptr) return;
  const std::string file(win32::FieldText(part->settingsFile, sizeof part->settingsFile));
  int processes = 0;
  // The nodes are counted first because each node's section holds one enable key for every process
  // of the channel.
  for (ChannelHeadRecord* n = command->drillChannel->headList; n != nullptr; n = n->next) {
    ++processes;
  }
  for (ChannelHeadRecord* node = command->drillChannel->headList; node != nullptr;
       node = node->next) {
    const DrillHeadSettings* settings = FindDrillHead(node->headNumber);
    // A node without settings or without a process name is skipped and changes neither itself nor
    // the head area.
    if (settings == nullptr) continue;
    const std::string section(
        win32::FieldText(settings->processName, sizeof settings->processName));
    if (section.empty()) continue;
    DrillNodeSettings& d = node->drill;
    ReadNode(file, section, processes, d);
    // These fields are overwritten on each pass, so the last node that has a section decides them.
    area->drillHFlag = d.hFlag;
    area->drillH = d.h;
    area->drillZFlag = d.zFlag;
    area->drillZ = d.z;
    area->drillQFlag = d.qFlag;
    area->drillQ = d.q;
    area->drillKFlag = d.kFlag;
    area->drillK = d.k;
    area->drillTypeCode = d.typeCode;
    // Only a node with an offset writes the shift. With offsets 10, 0 on the first node and 0, 0
    // on the second, the head keeps 10, 0.
    if (d.offsetX == 0.0 && d.offsetY == 0.0) continue;
    area->drillHeadOffset[0] = d.offsetX;
    area->drillHeadOffset[1] = d.offsetY;
    words->originShift[0] = d.offsetX;
    words->originShift[1] = d.offsetY;
    // Marks the shift as an active G92 in the head's G groups, next to the values just stored.
    area->gGroups[kGGroupOriginShift] = kOriginShiftCode;
  }
}
