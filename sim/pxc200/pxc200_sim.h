#pragma once
// The simulated PXC200: what the SDK's two libraries do, with a call log and faults a test
// sets. Frames are a picture of the camera input stamped with a frame number, given when
// the grab starts or is queued.
#include <cstdint>
#include <string>
#include <vector>

namespace pxc200sim {

struct Faults {
  bool grabberOpenFails = false;  // "OpenLibrary" of the grabber library returns 0
  bool frameOpenFails = false;
  int missingGrabberSlot = -1;  // a grabber table slot left null
  bool noGrabber = false;       // allocating a grabber gives null
  int nullFrameAt = -1;         // the n-th frame allocation (from 0) gives null
  bool grabsFail = false;       // every grab reports status bit value 2
};

struct Control {
  Faults faults;
  int videoType = 0;
  std::vector<std::string> log;  // each call: "name arg ..."
  uint32_t nextFrameNumber = 1;
  int liveGrabbers = 0;
  int liveFrames = 0;
  int openTables = 0;
  int framesAllocated = 0;
};

// The one simulated board of the process; Reset() before each test.
Control& Sim();
void Reset();

// The pixel a frame shows: camera input (0-based), frame number, column, row (0 the top).
// The number is stamped in the first four pixels of the top row, low byte first.
uint8_t FramePixel(int input, uint32_t number, int column, int row);
// The number stamped in a top row.
uint32_t StampOf(const uint8_t* topRow);
// The camera input of a picture's top row.
int InputOf(const uint8_t* topRow);

// The tables the libraries' "OpenLibrary" fill and "CloseLibrary" release.
int OpenGrabberTable(void** table, int bytes);
int OpenFrameTable(void** table, int bytes);
void CloseTable(void** table, const char* library);

}  // namespace pxc200sim
