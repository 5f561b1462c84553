#pragma once
// The recording fake of the master library: every call the module makes is logged with its
// bytes, states and answers are the test's to set, and the callbacks are the test's to fire.
// Installed with Install(); the devices made while it is installed get a core of it.
#include <cstdint>
#include <string>
#include <vector>

#include "modules/ethercat/kolvane/ecat_master/ecat_master.h"

namespace ecatmaster {

struct RecordedCall {
  std::string name;
  std::vector<std::uint8_t> bytes;  // a descriptor, a record, a frame
  std::uint32_t a = 0, b = 0;
};

class RecordingLibrary {
 public:
  RecordingLibrary();
  ~RecordingLibrary();  // uninstalls
  RecordingLibrary(const RecordingLibrary&) = delete;
  RecordingLibrary& operator=(const RecordingLibrary&) = delete;

  std::vector<RecordedCall> calls;
  // What the library answers.
  std::uint16_t state = 1;      // GetState
  bool followRequests = false;  // RequestState moves state at once
  int addSlaveResult = 1;
  bool masterFails = false;  // CreateMaster gives null
  int openResult = 0;
  int submitResult = 0;
  int sendEcFrameResult = 0;
  int checkFrameResult = 1;
  int keepFrames = 0;
  std::vector<std::vector<std::uint8_t>> checkedFrames;
  std::vector<std::uint8_t*> keptFrames;  // the device's buffers the library kept
  std::uint8_t* inputs = nullptr;         // the images the core made (CreateImage)
  std::uint8_t* outputs = nullptr;
  std::uint32_t inputSize = 0, outputSize = 0;
  IEcMailboxClient* client = nullptr;
  IEcDeviceCallback* callback = nullptr;
  IEthernetProtDevice* device = nullptr;  // of the latest core
  int cores = 0;                          // alive

  // The calls of a name, in order.
  std::vector<RecordedCall> Calls(const std::string& name) const;
  std::size_t Count(const std::string& name) const { return Calls(name).size(); }
  // Each RequestState's argument, in order.
  std::vector<std::uint32_t> Requests() const;
  // Fires the mailbox client with an answer record (identifier, result, data).
  void Answer(std::uint32_t id, std::uint32_t result, const std::vector<std::uint8_t>& data);
};

}  // namespace ecatmaster
