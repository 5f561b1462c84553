#pragma once
// The device isopath runs a program against: every motion request done at once (pending 0,
// status 0, the record echoed), the queue query (-21) an empty queue (each handle's write and
// read counts equal to the moves it was sent), and the I/O points as an image that reads
// back what was written (a client's WriteIO sets a point of it with SetPoint). A written
// digital output or forced input that changes its point is told to the point observer.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/win32/device.h"

class ToolpathDevice final : public win32::DeviceEndpoint {
 public:
  enum class Image { DigitalInput, DigitalOutput, AnalogInput, AnalogOutput };

  bool IoControl(uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                 uint32_t outLength, uint32_t& returned) override;

  void SetPoint(Image image, int16_t point, int16_t value);
  int16_t Point(Image image, int16_t point) const;
  // Called on the writing thread, without the device's lock held.
  void ObservePoints(std::function<void(Image, int16_t point, int16_t value)> observer);

 private:
  void Motion(uint8_t* out, uint32_t length);
  void Points(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength);

  mutable std::mutex mutex_;
  std::map<std::pair<Image, int16_t>, int16_t> points_;
  std::map<int16_t, int32_t> moves_;  // by handle: the motion requests sent to it
  std::function<void(Image, int16_t, int16_t)> observer_;
};
