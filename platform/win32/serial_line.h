#pragma once
// Serial ports on termios, named as on Windows: "COM3" is the device that the value "COM3"
// of the registry key SYSTEM\SerialPorts names (for example /dev/ttyUSB0), as SYSTEM\Drives
// maps drive letters to folders. A port without a value there does not exist.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/wake_signal.h"

namespace win32 {

inline constexpr std::string_view kSerialPortsKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\SerialPorts";

// The device of a port name ("COM3", or "\\.\COM12" as the ports from 10 on are opened),
// through the process's registry; empty when none.
std::string SerialDevicePath(std::string_view portName);

struct SerialLineSettings {
  uint32_t baud = 9600;
  int dataBits = 8;   // 5-8
  char parity = 'n';  // 'n', 'o' or 'e'
  int stopBits = 1;   // 1 or 2
};

// True when termios can set these: a baud rate with a termios speed, 5-8 data bits, parity
// n, o or e, 1 or 2 stop bits.
bool SerialSettingsSupported(const SerialLineSettings& settings);

// The device opened for reading and writing (not as the controlling terminal), in raw mode
// with the settings, receiver on, no flow control; -1 on any failure (nothing left open).
// exclusive: no other open of the device succeeds while this one lasts (TIOCEXCL).
int OpenSerialLine(const std::string& device, const SerialLineSettings& settings,
                   bool exclusive = false);
// Raises or drops DTR and RTS; false where the device has no modem lines (a pty).
bool SetModemLines(int fd, bool dtr, bool rts);
// Every byte written within timeoutMs; false otherwise.
bool WriteSerial(int fd, const uint8_t* bytes, size_t count, int timeoutMs);
// Up to max bytes that have arrived: how many (> 0); 0 when woken by the signal; -1 when the
// line failed or hung up.
long ReadSerial(int fd, const WakeSignal& wake, uint8_t* buffer, size_t max);
// The bytes that have arrived and wait to be read; -1 when the line cannot say.
long SerialBytesQueued(int fd);
// Both directions' queues discarded.
void PurgeSerial(int fd);

enum class SerialWait { Input, Woken, TimedOut, Failed };
// Waits at most timeoutMs (negative: no limit) for bytes to read or the signal. A line hung
// up (a pty whose far end is closed) waits out the time: it may be opened again.
SerialWait WaitSerialInput(int fd, const WakeSignal& wake, int timeoutMs);

// Both directions discarded, then closed; *fd becomes -1.
void CloseSerialLine(int* fd);

}  // namespace win32
