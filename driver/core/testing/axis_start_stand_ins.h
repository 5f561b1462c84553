#pragma once
// Stand-ins of the commands and levels that start axes, until they exist:
//  - StartAxesAsAxisStartWill: what the axis-start command does to reach level 3: clear
//    each physical axis's handshake bit 0 and post it to level 3 (and give levels 3 and 5
//    their routines, which the task table does not install yet);
//  - CompletionRecorder: a level-18 routine that records each axis's end code and removes
//    the axis from level 18, as the completion dispatcher would once it has read the code.
#include <cstdint>
#include <vector>

#include "driver/core/frame/rt_core_image.h"

namespace core_testing {

// Inside the core mutex, as a command handler posts. Virtual axes are left alone.
void StartAxesAsAxisStartWill(RtCoreDescriptor& core);
// The same for one axis.
void StartAxisAsAxisStartWill(RtAxis& axis);

class CompletionRecorder {
 public:
  explicit CompletionRecorder(RtCoreDescriptor& core);
  ~CompletionRecorder();  // gives level 18 its routine back
  CompletionRecorder(const CompletionRecorder&) = delete;
  CompletionRecorder& operator=(const CompletionRecorder&) = delete;

  struct Completion {
    const RtAxis* axis;
    uint16_t endCode;
  };
  const std::vector<Completion>& Completions() const { return completions_; }

 private:
  static void Routine(void* context, RtTaskRecord* task);
  RtCoreDescriptor& core_;
  RtTaskRoutine replaced_ = nullptr;
  std::vector<Completion> completions_;
};

}  // namespace core_testing
