#pragma once
// The moves of the drilling and lathe G tables: the block's one motion code, a motion forced
// whatever the block held, the slots of the modal groups (a slot already set refuses a second
// code with -4), and the slot codes these tables read alike.
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_drill_words.h"
#include "server/iso/block/iso_parse_error.h"

template <class Block>
class IsoGTable {
 public:
  explicit IsoGTable(Block& block) : b_(block) {}

  int16_t Motion(int64_t code, bool geometry) {
    if (b_.words.motionFlag != 0) return kRefused;
    Forced(code, geometry);
    return 0;
  }
  void Forced(int64_t code, bool geometry) {
    b_.words.motionFlag = 1;
    b_.words.motionCode = static_cast<int16_t>(code);
    b_.hasWords = 1;
    if (geometry) b_.hasGeometry = 1;
  }
  int16_t Slot(int16_t& field, int64_t code, bool geometry) {
    if (field != 0) return kRefused;
    field = static_cast<int16_t>(code);
    if (geometry) b_.hasGeometry = 1;
    return 0;
  }

  // G17-G19, G40-G42, G50, G51, G60-G62 into their slots: true with result set, else false.
  bool CommonSlot(int64_t c, int16_t& result) {
    if (c >= 17 && c <= 19) {
      result = Slot(b_.gPlane, c, true);
    } else if (c == 40) {
      b_.g40Present = 1;
      result = Slot(b_.g40, c, true);
    } else if (c == 41 || c == 42) {
      result = Slot(b_.gCompSide, c, true);
    } else if (c == 50 || c == 51) {
      result = Slot(b_.g50, c, true);
    } else if (c == 60 || c == 61) {
      result = Slot(b_.g60, c, true);
    } else if (c == 62) {
      result = Slot(b_.g62, c, true);
    } else {
      return false;
    }
    return true;
  }

  // The drilling dialect's G77 and G79 modes, G80 and the G90/G91 axis marks, as the drilling
  // table and the lathe's mode 2 read them: true with result set, else false.
  bool DrillModeCode(int64_t c, int16_t& result) {
    if (c == 77 || c == 79) {
      result = Slot(b_.g77, c, false);
    } else if (c == 80) {
      b_.g80 = 80;
      Forced(80, true);
      result = 0;
    } else if (c == 90 || c == 91) {
      MarkIsoAxesUnderMode(b_);
      b_.g90 = static_cast<int16_t>(c);
      b_.hasGeometry = 1;
      result = 0;
    } else {
      return false;
    }
    return true;
  }

 protected:
  static constexpr int16_t kRefused = static_cast<int16_t>(IsoParseError::GWord);
  Block& b_;
};
