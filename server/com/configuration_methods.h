#pragma once
// The automation methods that read and edit sistema.txt and read and prune the event
// log. Each takes the parameters of its IVelomarch method, fills *piError (0 on
// success) and returns S_OK, or S_FALSE when it refused. CVelomarch forwards to them.
#include "platform/com/bstr.h"
#include "platform/com/hresult.h"
#include "platform/com/variant.h"

// System configuration: section names of sistema.txt, or the keys and values of one.
com::HRESULT ReadSystemConfiguration(int iKindObject, const com::BSTR& sNameSession,
                                     int* piNumberBSTR, com::VARIANT* pVarBSTR, int* piError);
com::HRESULT EditSystemConfiguration(const com::BSTR& sNameSession, const com::BSTR& sEntry,
                                     const com::BSTR& sParameter, int* piError);

// Element configuration: the element blocks of sistema.txt.
com::HRESULT GetNumberAndNameKindElement(int iKindOfElement, int* piNumberBSTR,
                                         com::VARIANT* pVarBSTR, int* piError);
com::HRESULT ReadElementConfiguration(int iKindOfElement, int iModeNumberOrName, int iNumber,
                                      const com::BSTR& sName, int* piNumberBSTR,
                                      com::VARIANT* pVarBSTR, int* piError);
com::HRESULT EditElementConfiguration(int iKindOfElement, int iModeNumberOrName, int iNumber,
                                      const com::BSTR& sName, int iMode, const com::BSTR& sEntry,
                                      const com::BSTR& sParameter, int* piError);

// Event log: read messages of VosError.txt and delete them.
com::HRESULT GetEventsLogFile(int iKindCommand, int iNumberMsg, int* piNumberMsgRetrieve,
                              com::VARIANT* pMsg, int* piNumberElementMsg, int* piError);
com::HRESULT DeleteEventsLOGFILE(int iNumberMsg, int* piError);
