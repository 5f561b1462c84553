#pragma once
// The SERCOS ring as the server brings it up through the window of the SERCOS interface board
// (SercosDevice0): the drives of the axis table whose feedback and command output are both on
// a SERCOS drive (board kinds 200-202), the ring parameters of section Sercos, phases 0, 2, 3
// and 4, each drive's operation mode through the service channel, the command and feedback
// values of its telegrams, then the driver's cycle start.
//
// Window as the server addresses it (read 0x224844, write 0x224848; d the drive slot 0-7,
// serving drive address d + 1):
//   0x000         ring parameter block, 104 bytes: requested phase at 14, phase status at 24
//                 (0xE001 + the phase once reached)
//   0x082 + 214d  command-value entry: flag, IDN, 14 bytes 0
//   0x094 + 214d  feedback entry: five IDNs, 8 bytes 0
//   0x14C + 214d  service entry: length, control byte (0x3F; answered 0x04 done, 0x80 failed),
//                 byte 0, IDN, 32-bit value; the drive's answer replaces the control byte,
//                 so one still reading 0x3F (done bit and all) is unanswered
//   0xFFE         command register: slot mask, then 0x08 parameters loaded, 0x20 change phase,
//                 0x04 service transfer, 0x40 reset errors
// A drive's address is its PHYSICAL_NUMBER_DAC for its mode and command value and its
// PHYSICAL_NUMBER_TRANSDUCERPOSITION for its feedback and reads; other addresses than 1-8
// get no entries.
//
// Waits poll on the server's clock: a phase 100 times 100 ms apart, a service transfer 50
// times 10 ms apart.
#include <cstdint>
#include <vector>

#include "platform/win32/win32_api.h"
#include "server/devicelink/sercos_ring_access.h"

// "S-0-0032" -> 32: the number from the fifth character (12 bits), the parameter set at the
// third (3 bits, << 12), 0x8000 for "P"; 0 for a text too short to hold a number.
uint16_t ParseIdn(const char* text);

class CSercosRing {
 public:
  static constexpr uint32_t kImageBytes = 0x730;
  static constexpr int kSlots = 8;

  // 0 ring up (or no SERCOS drive), 1 failure.
  int16_t Start();
  // Register kind 1-5 of the axis with that number into *value; false (untouched) without a
  // drive, a device or a selector for its address.
  bool ReadDriveParameter(int axisNumber, int kind, double* value) const;
  // Command 0x40 to the command register.
  void ResetSercosErrors();

  // The steps.
  void ReadRingParameters();
  void WriteRingParameters();
  bool SetRingPhase(uint16_t phase);
  // True when every slot of the mask answered done without error (an unanswered slot is no
  // acknowledgement).
  bool WriteDriveParameter(const char* idnText, const int32_t (&values)[kSlots], uint8_t mask,
                           uint16_t length);
  void SetCommandValueIdn(int slot, uint16_t flag, uint16_t idn);
  void SetFeedbackIdns(int slot, const uint16_t (&idns)[5]);

  const std::vector<SercosDrive>& Drives() const { return drives_; }
  const uint8_t* Image() const { return image_; }

 private:
  void SetWord(uint32_t offset, uint16_t value);
  uint16_t Word(uint32_t offset) const;
  void WriteImage(uint32_t offset, uint32_t length);
  void Command(uint8_t mask, uint8_t command);

  uint8_t image_[kImageBytes] = {};
  std::vector<SercosDrive> drives_;
};

CSercosRing& SercosRing();
// The start-up's step: the ring on the SERCOS board that discovery opened (without that
// board no request is sent, so a configured ring fails its first phase); a ring that comes up
// installs its drive reader, a failed one leaves it out and the server goes on without it.
void StartSercosRingAtStartup();
// The reset of SystemCommand 3 and of the machine instructions: the errors of whichever ring
// runs (nothing is written to a device that is not that ring's board).
void ResetSercosRingErrors();
