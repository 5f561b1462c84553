/*
 * Holds the static array of head areas and the operations that set them up, clear them and read
 * values out of them. The global set-up runs every area through the same clear that a stop can
 * apply to one, which ends with feeds and speeds taken from the CNC channel settings. The
 * remaining functions work on an area already set up: conversion to mm, the tool radius, and the
 * list of status values.
 */
#include "server/config/head_areas.h"

#include <cmath>
#include <cstring>

#include "platform/win32/lock.h"
#include "server/config/head_settings.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

namespace head_areas_detail {
HeadArea g_headAreas[kHeadAreaCount];
}  // namespace head_areas_detail

namespace {
using head_areas_detail::g_headAreas;

constexpr double kMmPerInch = 25.4;

// The run-time buffers go first: a clear that dropped the pointers would lose them.
void FreeHeadBuffers(HeadArea& area) {
  // One lock spans the release and the nulling of every pointer, so a holder of it never sees a
  // pointer to a freed block.
  win32::Guard guard(AllocatorLock());
  ReleaseBlock(area.profileBuffer);
  area.profileBuffer = nullptr;
  area.profileCycleState = 0;
  for (ToolRow& row : area.tools) {
    ReleaseBlock(row.correctorTable);
    row.correctorTable = nullptr;
  }
}
}  // namespace

std::span<double> HeadParameters(int head) {
  HeadArea* area = GetHeadArea(head);
  if (area == nullptr) return {};
  const int32_t count = area->ParameterCount;
  // The count is clamped before the cast: -1 would otherwise become a huge size. 32 gives 32
  // values, 9000 gives 8000.
  const size_t live =
      count <= 0 ? 0 : static_cast<size_t>(count > kHeadParameterMax ? kHeadParameterMax : count);
  return std::span<double>(area->Parameters, live);
}

void ClearHeadArea(HeadArea& area, int headNumber, bool keepRunState) {
  FreeHeadBuffers(area);
  // Copied out before the memset, which wipes these fields along with everything else.
  const int32_t runState[2] = {area.runState[0], area.runState[1]};
  const int16_t toolInSpindle = area.toolInSpindle;
  const int16_t toolInSpindleRow = area.toolInSpindleRow;
  std::memset(&area, 0, sizeof area);
  if (keepRunState) {
    area.runState[0] = runState[0];
    area.runState[1] = runState[1];
    area.toolInSpindle = toolInSpindle;
    area.toolInSpindleRow = toolInSpindleRow;
  }
  area.headNumber = static_cast<int16_t>(headNumber);
  for (int i = 0; i < kHeadAreaAxes; ++i) {
    // The maps hold slot numbers from 1, not array indexes: entry 0 holds 1, entry 8 holds 9.
    area.axisIndexMap[i] = static_cast<int16_t>(i + 1);
    area.axisIndexMap2[i] = static_cast<int16_t>(i + 1);
  }
  const ChannelSettings& cnc = CncChannelSettings();
  area.rapidFeed = cnc.Rapido;
  area.feed = cnc.Feed;
  area.speed = cnc.Speed;
  area.speed2 = cnc.Speed;
  area.ParameterCount = kHeadAreaParameters;
}

void PrepareHeadAreas() {
  for (int head = 0; head < kHeadAreaCount; ++head) ClearHeadArea(g_headAreas[head], head, false);
}

void SetHeadAreaFeeds(double rapidFeed, double feed, double speed) {
  for (HeadArea& area : g_headAreas) {
    area.rapidFeed = rapidFeed;
    area.feed = feed;
    area.speed = speed;
    area.speed2 = speed;
  }
}

double InchToMm(double value, int16_t head, int16_t axisNumber) {
  const HeadArea* area = GetHeadArea(head);
  if (area == nullptr || area->inchMode == 0) return value;
  // Rotary axes 4-6 carry angles, which have no inch form: in inch mode 2 becomes 50.8 on axis 1
  // but stays 2 on axis 4.
  const bool linear = (axisNumber >= 0 && axisNumber <= 3) || (axisNumber >= 7 && axisNumber <= 9);
  return linear ? value * kMmPerInch : value;
}

double ActiveToolRadius(const HeadArea& a) {
  const int row = a.toolInSpindleRow;
  if (row < 0 || row >= kHeadToolRowCount) return 0.0;
  // A radius stored with a minus sign still comes back positive.
  return std::fabs(a.toolOffsets[row].value[0]);
}

void ReadHeadValues(const HeadArea& a, double* out) {
  out[1] = a.activeOrigin;
  out[2] = a.toolInSpindle;
  out[5] = a.speed2;
  out[6] = a.feed;
  const int row = a.toolInSpindleRow;
  // Without a valid row, out[7] to out[10] keep what the caller put there, so the caller must fill
  // them beforehand.
  if (row >= 0 && row < kHeadToolRowCount) {
    for (int i = 0; i < 4; ++i) out[7 + i] = a.toolOffsets[row].value[1 + i];
  }
  for (int i = 0; i < kHeadAreaAxes; ++i) {
    out[11 + i] = a.newestPreparedPosition[i];
    out[22 + i] = a.preparedPosition[i];
  }
  out[20] = ActiveToolRadius(a);
  out[21] = a.speed;
}
