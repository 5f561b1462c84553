#pragma once
// A sink that records every event it gets as one line of text, for tests to compare; it
// answers QueryInterface for _IVelomarchEventi unless built as a sink without it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/ivelomarch.h"

namespace com::testing {

class RecordingSink : public _IVelomarchEventi {
 public:
  explicit RecordingSink(bool answersEventi = true) : answersEventi_(answersEventi) {}

  HRESULT QueryInterface(const IID& iid, std::shared_ptr<IUnknown>* object) override;

  HRESULT Evento(short iEvento, const BSTR& sMsg, double dValore) override;
  HRESULT EventoArray(short iEvento, SAFEARRAY* psa) override;
  HRESULT OnSystemEvent(const BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                        VARIANT* pParam3) override;
  HRESULT OnCompleteCommand(const BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                            VARIANT* pParam3) override;
  HRESULT OnCompleteElement(const BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                            tagELEMENTS* pElements) override;
  HRESULT OnRequestServiceEvent(const BSTR& sMsg, const BSTR& sMsgFunz, int iParam1, int iParam2,
                                int iNumElem, VARIANT* pParam3) override;
  HRESULT OnRequestServiceEventElement(const BSTR& sMsg, const BSTR& sMsgFunz, int iParam1,
                                       int iParam2, int iNumElem, tagELEMENTS* pElements) override;
  HRESULT EventError(short iErrorCode, short iNumVal, double dVal1, double dVal2, double dVal3,
                     double dVal4, double dVal5, short iNumStr, const BSTR& sStr1,
                     const BSTR& sStr2, const BSTR& sStr3, const BSTR& sStr4,
                     const BSTR& sStr5) override;
  HRESULT EventoDoppio(short iEvento, const BSTR& sMsg, double dValore1, double dValore2) override;

  std::vector<std::string> Events() const;
  // Waits (bounded) until at least count events have arrived.
  bool WaitForCount(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // Runs inside every event, after it is recorded (a sink calling the server back).
  std::function<void(const std::string& event)> onEvent;

 private:
  void Record(std::string line);

  bool answersEventi_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

// "R8[lb]:1,2,3" / "BSTR[lb]:a,b" / "I2:5" ..., for comparing variants in recorded events.
std::string Describe(const VARIANT* variant);

}  // namespace com::testing
