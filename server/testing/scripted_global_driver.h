#pragma once
// A scriptable driver for the global commands: answers each request code with the status
// and pending words scripted for it, in turn (the last repeats; unscripted: done), and
// records every driver and service request in one ordered log. Installs itself as the
// current driver link for its lifetime.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/devicelink/device_services.h"

namespace server_testing {

struct ScriptedAnswer {
  int16_t status = 0;
  int16_t pending = 0;
};

struct LoggedRequest {
  bool service = false;  // a service record (operation in code)
  int16_t code = 0;      // request code, or the service operation
  int16_t id = 0;        // handle id, or the service handle
  double value = 0.0;    // the double at byte 12 of a 20-byte request
};

class ScriptedGlobalDriver final : public DriverLink {
 public:
  ScriptedGlobalDriver();
  ~ScriptedGlobalDriver() override;
  ScriptedGlobalDriver(const ScriptedGlobalDriver&) = delete;
  ScriptedGlobalDriver& operator=(const ScriptedGlobalDriver&) = delete;

  void Answer(int16_t code, std::vector<ScriptedAnswer> answers);
  // Every request answers this way, scripts aside (a driver that keeps everything pending).
  void AnswerEverything(ScriptedAnswer answer);

  void SendDriverCommand(VosDrvCommandRecord* record) override;
  void SendServiceCommand(VosDrvServiceRecord* record) override;
  int16_t SendPlcRequest(VosDrvPlcRecord* record) override;
  bool HasMainDevice() const override { return true; }

  std::vector<LoggedRequest> Log() const;
  std::vector<LoggedRequest> Requests(int16_t code) const;  // driver requests of code
  std::vector<int16_t> Codes() const;                       // driver request codes in order
  int ServiceRequests(int16_t operation) const;
  // (point, value) of every I/O point entry sent.
  std::vector<std::pair<int16_t, int16_t>> PointEntries() const;
  void Clear();  // the log
  void Reset();  // the log, the scripts and the answer to everything

 private:
  struct Script {
    std::vector<ScriptedAnswer> answers;
    size_t next = 0;
  };
  mutable std::mutex mutex_;
  std::map<int16_t, Script> scripts_;
  bool answerAll_ = false;
  ScriptedAnswer all_;
  std::vector<LoggedRequest> log_;
  std::vector<std::pair<int16_t, int16_t>> points_;
};

}  // namespace server_testing
