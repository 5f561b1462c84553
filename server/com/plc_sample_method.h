#pragma once
// GetSubSystemProcessParameters of the object. For the PLC (sub-system 3): "PROGRAMCOUNTER"
// answers the source line and "INSTRUCTIONINPROGRESS" the text of the instruction the PLC
// signal thread samples next. The method raises the scan sampler's request and waits until
// the thread has taken the sample and cleared it; it stops waiting when no PLC program is
// on the PLC signal list or the thread does not run (the old sample is answered then), and
// after 2 s of the server's clock (error 5). The
// ISO channels are process_record_method.h's, the automation tasks task_register_methods.h's.
#include <string>
#include <string_view>

#include "platform/com/variant.h"
#include "server/com/process_parameters.h"

// The name is cut to 63 characters and upper-cased before it is compared.
ProcessParametersOutcome GetSubSystemProcessParametersMethod(
    int iNumberSubSystem, std::string_view sPathProcess, std::string_view sNameProcess,
    std::string_view sNameParameter, int iFirstParameter, int iLastParameter, int* piNumberValue,
    com::VARIANT* pdVar, int* piError);

// The handshake alone: the request raised, then the wait described above. True when the
// thread took a sample; *timedOut when 2 s of the server's clock passed without one (the
// request stays raised for the next sample).
bool WaitForPlcSample(bool* timedOut = nullptr);
