#include "server/config/head_areas.h"

#include "server/config/head_settings.h"

namespace {
HeadArea g_headAreas[kHeadAreaCount];
}

HeadArea* GetHeadArea(int head) {
  if (head < 0 || head >= kHeadAreaCount) return nullptr;
  return &g_headAreas[head];
}

void ResetHeadArea(HeadArea& area, int headNumber, bool keepRunState) {
  int16_t runState[2] = {area.runState[0], area.runState[1]};
  area = HeadArea{};
  if (keepRunState) {
    area.runState[0] = runState[0];
    area.runState[1] = runState[1];
  }
  area.headNumber = static_cast<int16_t>(headNumber);
  for (int i = 0; i < kHeadAreaAxes; ++i) {
    area.axisIndexMap[i] = static_cast<int16_t>(i + 1);
    area.axisIndexMap2[i] = static_cast<int16_t>(i + 1);
  }
  const ChannelSettings& cnc = CncChannelSettings();
  area.rapidFeed = cnc.Rapido;
  area.feed = cnc.Feed;
  area.speed = cnc.Speed;
  area.speed2 = cnc.Speed;
  area.parameterCount = kHeadAreaParameters;
}

void PrepareHeadAreas() {
  for (int head = 0; head < kHeadAreaCount; ++head) ResetHeadArea(g_headAreas[head], head, false);
}

void SetHeadAreaFeeds(double rapidFeed, double feed, double speed) {
  for (HeadArea& area : g_headAreas) {
    area.rapidFeed = rapidFeed;
    area.feed = feed;
    area.speed = speed;
    area.speed2 = speed;
  }
}
