#pragma once
// The SERCOS III ring as the server brings it up through the board's memory: the drives of
// the axis table whose feedback and command output are both on a SERCOS drive (board kinds
// 200-202, addresses 1-32), the ring's phases 0, 2, 3 and 4, one command and one feedback
// connection per drive set through the service channel, then the driver's cycle start.
//
// Board memory (read and written with the board-memory requests on the main handle):
//   0x20004 phase request   0x2000C error reset (3)   0x20020 ring status (phase at +4)
//   0x40000 + 32n service request of node n   0x44000 + 32n its status: IDN, error code at
//   8, status at 18 (0x0002 answered, 0x0040 busy, 0x0080 finished, 0x8000 failed)
//   0x200000 + 0x10000b data buffer b: byte length, three bytes 0, the data
// IDNs are 32-bit: structure instance in bits 24-31, element in 16-23, the IDN in 0-15.
//
// Waits (a phase, a service answer) poll every 100 ms on the server's clock, 100 times.
#include <cstdint>
#include <vector>

#include "server/devicelink/sercos_ring_access.h"

struct SercosIIIServiceResult {
  static constexpr int kFinished = 0;
  static constexpr int kNotAnswered = 1;
  static constexpr int kFailed = 2;
  static constexpr int kBusy = 3;
  static constexpr int kOtherIdn = 4;
};

// The service channel of node n (0 the master, 1-32 the drives): 0 written, 1 busy.
int WriteSercosIIIShortRequest(uint16_t node, uint32_t idn, uint8_t element, const void* data,
                               uint16_t length);
int WriteSercosIIIServiceWord(uint16_t node, uint32_t idn, uint8_t element, const void* data,
                              uint16_t length);
// SercosIIIServiceResult; *code the error code of a failed answer, 0 when finished.
int CheckSercosIIIService(uint16_t node, uint32_t idn, uint16_t* code);
// Send (element 7) and wait: 0 finished, else the last check (1 when the send found it busy).
int SercosIIIServiceWrite(uint16_t node, uint32_t idn, const void* data, uint16_t length);
int SercosIIIServiceWriteBuffer(uint16_t node, uint32_t idn, const void* data, uint16_t length);
// One drive's connections; true on failure.
bool SercosIIIConfigureNode(uint16_t address, uint16_t commandIdn);
bool SercosIIIConfigureNodeFeedback(uint16_t address, uint16_t i1, uint16_t i2, uint16_t i3,
                                    uint16_t i4);
void ResetSercosIIIErrors();

class CSercosIIIRing {
 public:
  using Drive = SercosDrive;

  // 0 ring up (or no SERCOS drive), 1 failure.
  int16_t Start();
  // Phase 0 again; true when the phase change failed.
  bool Stop();
  // Register kind 1-5 of the axis with that number into *value; false (untouched) without
  // a drive, a device or a selector for its address.
  bool ReadDriveParameter(int axisNumber, int kind, double* value) const;
  const std::vector<Drive>& Drives() const { return drives_; }

 private:
  bool SetPhase(uint32_t phase);

  std::vector<Drive> drives_;
  uint8_t status_[40] = {};
};

CSercosIIIRing& SercosIIIRing();
// Discovery's hook: starts the ring and installs its drive reader (a failed start leaves
// the ring's reader out; the server goes on without the ring).
void StartSercosIIIRingAtDiscovery();
// The reset of SystemCommand 3 and of the machine instructions: the errors of the ring that
// discovery found (nothing is written to a device that is not the SERCOS III board).
void ResetSercosIIIRingErrors();
// The shutdown's step: a ring that was started (with drives) goes back to phase 0 and its
// reader is taken out.
void StopSercosIIIRingAtShutdown();
