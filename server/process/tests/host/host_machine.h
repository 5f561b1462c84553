#pragma once
// The server's side of the host tests: a copy of the sample machine made the process's
// registry, and a tap on the real driver link that notes every record the server sends and
// what the driver answered. (The driver host itself is in hosted_driver.h: the driver's
// headers and the server's name some records alike, so they never meet in one file.)
//
//   server code ──► TappedDriverLink ──► DeviceLink() ──► win32 device calls
//                        │ notes code, id, status, pending      │
//                        ▼                                      ▼
//                  Commands(), Declarations()        driver host: Velomarch driver, core
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/registry_store.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/server_paths.h"
#include "server/devicelink/device_services.h"
#include "server/records/general_parameters.h"

namespace server_host_testing {

// A copy of machine/ in a scratch folder, its registry.reg the process's registry. Saves and
// restores the server's paths, settings and system folder.
class SampleMachineCopy {
 public:
  SampleMachineCopy();
  ~SampleMachineCopy();
  SampleMachineCopy(const SampleMachineCopy&) = delete;
  SampleMachineCopy& operator=(const SampleMachineCopy&) = delete;

  std::string File(const std::string& name) const { return root_ + "/" + name; }

 private:
  win32::testing::TempFolder folder_;
  std::string root_;
  std::unique_ptr<win32::RegistryStore> registry_;
  ServerPaths savedPaths_;
  GeneralParameters savedSettings_;
  std::string savedSystemFolder_;
};

// One command record as the driver answered it.
struct SentCommand {
  int16_t code = 0;
  int16_t id = 0;
  uint16_t length = 0;
  int16_t status = 0;            // after the call
  int16_t pending = 0;           // after the call
  std::vector<uint8_t> request;  // the record's bytes as sent
};

// One point declaration as the driver answered it.
struct SentDeclaration {
  int16_t pointClass = 0;
  int16_t direction = 0;
  int16_t point = 0;
  int16_t status = 0;
};

// Forwards every request to the real link (DeviceLink()) and notes the answers. Installed
// as the current link for its lifetime.
class TappedDriverLink final : public DriverLink {
 public:
  TappedDriverLink();
  ~TappedDriverLink() override;
  TappedDriverLink(const TappedDriverLink&) = delete;
  TappedDriverLink& operator=(const TappedDriverLink&) = delete;

  void SendDriverCommand(VosDrvCommandRecord* record) override;
  void SendServiceCommand(VosDrvServiceRecord* record) override;
  void SendHecCommand(VosDrvCommandRecord* record) override;
  uint32_t RequestSharedArea(uint32_t operation, uint32_t size) override;
  int16_t SendPlcRequest(VosDrvPlcRecord* record) override;
  int16_t SendPlcDeclaration(VosDrvPlcDeclaration* record) override;
  bool SendEventRegistration(VosDrvEventRegistration* record) override;
  bool HasMainDevice() const override;

  std::vector<SentCommand> Commands() const;
  std::vector<SentCommand> CommandsWithCode(int16_t code) const;
  std::vector<SentDeclaration> Declarations() const;
  int PlcRequests() const;
  // The shared-area requests in order: operation and the address answered.
  std::vector<std::pair<uint32_t, uint32_t>> AreaRequests() const;

 private:
  void Note(const VosDrvCommandRecord& record, std::vector<uint8_t> request);

  mutable std::mutex mutex_;
  std::vector<SentCommand> commands_;
  std::vector<SentDeclaration> declarations_;
  int plcRequests_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> areaRequests_;
};

std::string ReadWholeFile(const std::string& path);
// In the file at path, the first from after the first after (from the file's start when after
// is empty) becomes to; false, the file unchanged, when either is not there.
bool ReplaceInFile(const std::string& path, const std::string& from, const std::string& to,
                   const std::string& after = "");
// The records of the event log ("/* ... */"), their texts in order.
std::vector<std::string> EventLogRecords();

}  // namespace server_host_testing
