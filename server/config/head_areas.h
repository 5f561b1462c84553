#pragma once
// The 32 head areas: the run state of each head that the ISO interpretation keeps.
//
// For now only what the set-up gives every area: its head number, the two axis-index
// maps, the rapid, feed and speed values and the head parameters. The interpretation adds
// its fields when it is built.
#include <cstdint>

inline constexpr int kHeadAreaCount = 32;
inline constexpr int kHeadAreaAxes = 9;         // axis slots X Y Z A B C U V W
inline constexpr int kHeadAreaParameters = 32;  // PARAMETERS

struct HeadArea {
  int16_t runState[2];                     // the two run-state words, kept by a clear
  int16_t headNumber;                      // 0..31
  int16_t axisIndexMap[kHeadAreaAxes];     // element index of each axis slot, 1..9 at set-up
  int16_t axisIndexMap2[kHeadAreaAxes];    // the second map, 1..9 at set-up
  double rapidFeed;                        // rapid feed
  double feed;                             // programmed feed
  double speed;                            // first speed value
  double speed2;                           // second speed value
  int16_t parameterCount;                  // PARAMETERS: 32
  double parameters[kHeadAreaParameters];  // head parameters, 0.0 at set-up
  int16_t isoChannelInUse;                 // an ISO channel runs on this head
};

// Area 0..31; null out of range.
HeadArea* GetHeadArea(int head);

// Clears every area (run-state words too) and sets what the set-up gives it; rapid, feed and
// speeds come from the CNC channel settings as held (their defaults until ParametriCNC is
// read, when LoadCncHeadSettings refreshes them).
void PrepareHeadAreas();
// The same for one area, keeping its two run-state words when asked.
void ResetHeadArea(HeadArea& area, int headNumber, bool keepRunState);
// Rapid, feed and both speeds of every area (the CNC channel load refreshes them).
void SetHeadAreaFeeds(double rapidFeed, double feed, double speed);
