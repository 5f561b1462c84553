/*
 * Turns ticks spent in the spindle into minutes taken off the RealLife of a head's tool row, and
 * saves that value to the head's tool file. The time functions select the row through one lookup,
 * so a tool whose life does not count is neither charged nor stamped by a clock restart. A charge
 * computes the remaining life first, then stores it and moves the stamp, so the same interval is
 * not charged twice. Charging changes only memory; the file changes when a writer is called, which
 * finds the row by tool number rather than by spindle row.
 */
#include "server/iso/heads/tool_life.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/heads/head_tables.h"
#include "server/records/command_record.h"

namespace {

constexpr double kMillisecondsPerMinute = 60000.0;

// The shortest text that reads back as the same double (C locale, as the tables are read).
std::string ShortestText(double value) {
  char text[64];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating NUL, so the string is built from the range up to r.ptr.
  return std::string(text, r.ptr);
}

}  // namespace

ToolRow* ToolWithLife(HeadArea& area, ToolLifeKind kind) {
  const int row = area.toolInSpindleRow;
  if (area.toolInSpindle <= 0 || row < 0 || row >= kHeadToolRowCount) return nullptr;
  ToolRow& tool = area.tools[row];
  if (tool.number == 0 || tool.MaxLife == 0.0) return nullptr;
  if (kind == ToolLifeKind::DrillingTime && tool.Spec == 0.0) return nullptr;
  return &tool;
}

// Complement of ToolWithLife for DrillingTime: the Spec test is reversed, so a spindle row counts
// either time or holes, not both.
ToolRow* HoleToolInSpindle(HeadArea& area) {
  const int row = area.toolInSpindleRow;
  if (area.toolInSpindle <= 0 || row < 0 || row >= kHeadToolRowCount) return nullptr;
  ToolRow& tool = area.tools[row];
  if (tool.number == 0 || tool.MaxLife == 0.0 || tool.Spec != 0.0) return nullptr;
  return &tool;
}

std::optional<double> ToolLifeAt(HeadArea& area, uint32_t now, ToolLifeKind kind) {
  const ToolRow* tool = ToolWithLife(area, kind);
  if (tool == nullptr || area.toolLifeStamp == 0) return std::nullopt;
  const uint32_t elapsed = now - area.toolLifeStamp;
  if (elapsed == 0) return std::nullopt;
  // No floor at zero: an overrun tool goes negative. With RealLife 10.0 and 6000 ms elapsed the
  // result is 9.9.
  return tool->RealLife - static_cast<double>(elapsed) / kMillisecondsPerMinute;
}

bool ChargeToolLife(HeadArea& area, uint32_t now, ToolLifeKind kind) {
  const std::optional<double> life = ToolLifeAt(area, now, kind);
  if (!life) return false;
  // The lookup cannot be null here, since ToolLifeAt gave a value for the same area and kind.
  ToolWithLife(area, kind)->RealLife = *life;
  StampToolLife(area, now);
  return true;
}

void StampToolLife(HeadArea& area, uint32_t now) { area.toolLifeStamp = now != 0 ? now : 1u; }

void RestartToolLifeClock(HeadArea& area, uint32_t now) {
  if (ToolWithLife(area) != nullptr) StampToolLife(area, now);
}

namespace {

void WriteToolLife(const IsoChannelRecord* record, int16_t toolNumber) {
  if (record == nullptr || toolNumber == 0) return;
  HeadArea* area = GetHeadArea(record->headNumber);
  if (area == nullptr) return;
  // strnlen bounds the path to the field, even if no NUL ends it.
  const std::string_view path(area->toolFile, strnlen(area->toolFile, sizeof area->toolFile));
  if (path.empty()) return;
  for (int row = 0; row < kHeadToolRowCount; ++row) {
    const ToolRow& tool = area->tools[row];
    if (tool.number != toolNumber) continue;
    // "inf" or "nan" would read back as 0: the file keeps what it holds.
    if (!std::isfinite(tool.RealLife)) return;
    win32::ProfileSectionBatch batch;
    // Rows count from 0, sections from 1: row 0 is T1.
    batch.section = "T" + std::to_string(row + 1);
    batch.steps = {
        {win32::ProfileBatchStep::Action::Write, "RealLife", ShortestText(tool.RealLife)}};
    WriteTableSection(path, batch);
    return;
  }
}

}  // namespace

void WriteToolLifeCnc(CommandRecord* channel, int16_t toolNumber) {
  if (channel != nullptr) WriteToolLife(channel->cncChannel, toolNumber);
}

void WriteToolLifeForatrice(CommandRecord* channel, int16_t toolNumber) {
  if (channel != nullptr) WriteToolLife(channel->drillChannel, toolNumber);
}

void WriteToolLifeTornio(CommandRecord* channel, int16_t toolNumber) {
  if (channel != nullptr) WriteToolLife(channel->latheChannel, toolNumber);
}
