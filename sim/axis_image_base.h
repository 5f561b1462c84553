#pragma once
// What every axis interface image shares (the families are in axis_images.h): its type, its
// memory, the position it holds and the counter that holds it truncated, and the access to
// the little- and big-endian fields of a device's memory.
#include <cstdint>

namespace sim {

class AxisImage {
 public:
  AxisImage(uint16_t type, uint8_t* cell, int counterBits);
  virtual ~AxisImage() = default;
  AxisImage(const AxisImage&) = delete;
  AxisImage& operator=(const AxisImage&) = delete;

  uint16_t Type() const { return type_; }
  uint8_t* Cell() const { return cell_; }  // the feedback interface's first address
  int CounterBits() const { return bits_; }

  void SetPosition(int64_t counts);
  void Move(int64_t delta) { SetPosition(position_ + delta); }
  int64_t Position() const { return position_; }
  // The position truncated to the counter's width.
  uint32_t Counter() const;

  virtual bool FireMark() = 0;
  virtual bool FireProbe(int input) = 0;
  virtual uint32_t Status() const = 0;
  virtual uint32_t Control() const = 0;
  virtual void SetStatusBits(uint32_t mask, bool on) = 0;
  virtual void SetControlBits(uint32_t mask, bool on) = 0;
  virtual void Exchange() { WriteCounter(); }

  // Register accesses of a watched window, offsets from this image's cell.
  virtual void OnRead(int64_t /*offset*/, unsigned /*width*/) {}
  virtual void OnWrite(int64_t /*offset*/, unsigned /*width*/, uint32_t /*value*/) {}

 protected:
  virtual void WriteCounter() = 0;  // the position into the device's counter field
  void SetPositionQuietly(int64_t counts) { position_ = counts; }

  uint16_t type_;
  uint8_t* cell_;
  int bits_;
  int64_t position_ = 0;
};

// ---- field access, for the models and their tests ----
uint16_t Le16(const uint8_t* p);
uint32_t Le32(const uint8_t* p);
void SetLe16(uint8_t* p, uint16_t value);
void SetLe32(uint8_t* p, uint32_t value);
uint16_t Be16(const uint8_t* p);
uint32_t Be32(const uint8_t* p);
void SetBe16(uint8_t* p, uint16_t value);
void SetBe32(uint8_t* p, uint32_t value);
float LeFloat(const uint8_t* p);
void SetLeFloat(uint8_t* p, float value);

}  // namespace sim
