#pragma once
// The published field-bus card as the cycle sources see it: its dual-port memory's output
// and input areas, each IoAreaBytes long, and its control page (the last 1 KB) with the
// card's and the host's flag bytes. The card class (boards/) implements it; DriverState
// holds the one published while it is started.
//
// Card flags: bit 7 ready, bit 6 running, bit 5 the card's answer to the host's bit 5,
// bit 2 the card's exchange handshake. Host flags: bits 7 and 6 request resets, bit 5 host
// not ready, bit 2 the host's handshake. An exchange is due while the two bit 2s differ.
#include <cstdint>

class PublishedCard {
 public:
  static constexpr uint32_t kControlPageBytes = 1024;
  static constexpr uint32_t kCardFlags = 0x3FE;  // in the control page
  static constexpr uint32_t kHostFlags = 0x3FF;
  static constexpr uint8_t kReady = 0x80;
  static constexpr uint8_t kRunning = 0x40;
  static constexpr uint8_t kHostState = 0x20;
  static constexpr uint8_t kHandshake = 0x04;

  virtual uint8_t* OutputArea() = 0;
  virtual uint8_t* InputArea() = 0;
  virtual uint8_t* ControlPage() = 0;
  virtual uint32_t IoAreaBytes() const = 0;
  // The byte counts a cycle exchanges with the card (0x22485C, 0x224860).
  virtual uint16_t CardInputBytes() const = 0;
  virtual uint16_t CardOutputBytes() const = 0;
  virtual void SetCardByteCounts(uint16_t inputBytes, uint16_t outputBytes) = 0;

 protected:
  ~PublishedCard() = default;
};
