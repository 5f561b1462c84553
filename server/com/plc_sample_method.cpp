/*
 * Answers process-parameter queries by sub-system: 1 goes to the automation tasks, 3 is answered
 * here from the PLC scan sampler, and the rest go to the ISO channels. For the PLC, the method
 * raises the sampler's request flag, polls until the flag is cleared, then wraps the sampled line
 * or text in a one-element array. The flag is the whole handshake, so the sample fields are read
 * only after the wait has ended.
 */
#include "server/com/plc_sample_method.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/com/process_record_method.h"
#include "server/com/task_register_methods.h"
#include "server/executive/plc_threads.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int kYieldingPolls = 64;  // polls that only yield before each poll sleeps 1 ms
// A PLC signal that stays away must not hold the client's call for ever.
constexpr uint64_t kSampleWaitMs = 2000;

// The run flag is tested first, so a stopped thread is found without taking ExecutiveLock. List
// positions start at 1, so a null first entry means the list is empty.
bool NoPlcProgramToSample() {
  if (Worker(WorkerId::PlcSignal).runFlag.load() == 0) return true;
  win32::Guard guard(ExecutiveLock());
  return CommandPool.ListGetAt(PlcSignalList, 1) == nullptr;
}

ProcessParametersOutcome Refuse(int* piError, int error) {
  if (piError != nullptr) *piError = error;
  return ProcessParametersOutcome::Refused;
}

// Error 5 also overwrites the caller's variant with an Int16 0, whereas the plain Refuse leaves
// the variant as it was.
ProcessParametersOutcome RefuseWithArray(com::VARIANT* pdVar, int* piError) {
  if (pdVar != nullptr) *pdVar = com::VARIANT::Int16(0);
  return Refuse(piError, 5);
}

}  // namespace

// False has two meanings: with *timedOut false there is no PLC program to sample and the caller
// may use the old sample; with it true the wait ran out.
bool WaitForPlcSample(bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  PlcScanSampler& sampler = PlcSampler();
  // Polled, not waited on the clock: the sample comes with the driver's PLC signal. The
  // bound is the server's clock, read before the request is seen.
  const uint64_t deadline = win32::CurrentClock().MonotonicMs() + kSampleWaitMs;
  sampler.request.store(1, std::memory_order_release);
  // The acquire load keeps the later reads of the sample from moving ahead of the moment the flag
  // is seen cleared.
  for (int polls = 0; sampler.request.load(std::memory_order_acquire) != 0; ++polls) {
    // Tested in each round, because the PLC program can end during the wait and nothing would then
    // clear the flag.
    if (NoPlcProgramToSample()) return false;
    if (win32::CurrentClock().MonotonicMs() >= deadline) {
      if (timedOut != nullptr) *timedOut = true;
      return false;
    }
    if (polls < kYieldingPolls) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

ProcessParametersOutcome GetSubSystemProcessParametersMethod(
    int iNumberSubSystem, std::string_view sPathProcess, std::string_view sNameProcess,
    std::string_view sNameParameter, int iFirstParameter, int iLastParameter, int* piNumberValue,
    com::VARIANT* pdVar, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (piNumberValue != nullptr) *piNumberValue = 0;
  if (iLastParameter < iFirstParameter) return Refuse(piError, 4);
  const ProcessSubSystem address = DecodeProcessSubSystem(iNumberSubSystem);
  if (address.subSystem == 0) return Refuse(piError, 1);
  const std::string name = UpperParameterName(sNameParameter);
  if (address.subSystem == 1) {
    return GetTaskProcessParameters(sPathProcess, sNameProcess, name, iFirstParameter,
                                    iLastParameter, piNumberValue, pdVar, piError);
  }
  if (address.subSystem != 3) {
    return GetChannelProcessParameters(address, sPathProcess, sNameProcess, name, iFirstParameter,
                                       iLastParameter, piNumberValue, pdVar, piError);
  }
  const bool line = name == "PROGRAMCOUNTER";
  // Another name is no error: the answer is Done with a count of 0 and the variant untouched.
  if (!line && name != "INSTRUCTIONINPROGRESS") return ProcessParametersOutcome::Done;
  // A PLC query has a single value, so just the range 1 to 1 passes; 1 to 2 gives error 5.
  if (iFirstParameter != 1 || iLastParameter != 1) return RefuseWithArray(pdVar, piError);

  bool timedOut = false;
  (void)WaitForPlcSample(&timedOut);
  if (timedOut) return RefuseWithArray(pdVar, piError);
  const PlcScanSampler& sampler = PlcSampler();
  std::unique_ptr<com::SafeArray> array;
  if (line) {
    array = com::SafeArray::FromDoubles({static_cast<double>(sampler.sourceLine)});
  } else {
    // The length is bounded by the buffer's size, so a text that fills it without a terminating
    // zero is not read past its end.
    const size_t length = strnlen(sampler.sourceText, sizeof sampler.sourceText);
    std::vector<com::Bstr> texts;
    texts.push_back(com::Bstr::FromCp1252(std::string_view(sampler.sourceText, length)));
    array = com::SafeArray::FromTexts(std::move(texts));
  }
  if (array == nullptr) return RefuseWithArray(pdVar, piError);
  if (pdVar != nullptr) *pdVar = com::VARIANT::Array(std::move(array));
  if (piNumberValue != nullptr) *piNumberValue = 1;
  return ProcessParametersOutcome::Done;
}
