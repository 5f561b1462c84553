#pragma once
// The RTL8139 network controller's registers (offsets in its port range, the chip maker's
// names) and the bits the driver and the simulated chip both use, so both take them from here.
#include <cstdint>

namespace wdm::rtl8139 {

inline constexpr uint32_t kIdr = 0x00;   // IDR0-IDR5, the station address
inline constexpr uint32_t kMar = 0x08;   // MAR0-MAR7, the multicast mask
inline constexpr uint32_t kTsd = 0x10;   // TSD0-TSD3, 4 bytes apart
inline constexpr uint32_t kTsad = 0x20;  // TSAD0-TSAD3
inline constexpr uint32_t kRbStart = 0x30;
inline constexpr uint32_t kCr = 0x37;
inline constexpr uint32_t kCapr = 0x38;
inline constexpr uint32_t kImr = 0x3C;
inline constexpr uint32_t kIsr = 0x3E;
inline constexpr uint32_t kTcr = 0x40;
inline constexpr uint32_t kRcr = 0x44;
inline constexpr uint32_t kTctr = 0x48;
inline constexpr uint32_t k9346Cr = 0x50;
inline constexpr uint32_t kTimerInt = 0x54;

inline constexpr uint8_t kCrReset = 0x10;
inline constexpr uint8_t kCrReceive = 0x08;
inline constexpr uint8_t kCrTransmit = 0x04;
inline constexpr uint8_t kCrBufferEmpty = 0x01;
inline constexpr uint8_t kEepromLoad = 0x40;   // 9346CR: reload from the EEPROM
inline constexpr uint32_t kTsdOwn = 1u << 13;  // the data has moved to the chip
inline constexpr uint32_t kTsdOk = 1u << 15;
inline constexpr uint16_t kIsrReceiveOk = 0x0001;
inline constexpr uint16_t kIsrTransmitOk = 0x0004;
inline constexpr uint16_t kIsrOverflow = 0x0010;
inline constexpr uint16_t kIsrTimeOut = 0x4000;
inline constexpr uint32_t kRingBytes = 16384;

}  // namespace wdm::rtl8139
