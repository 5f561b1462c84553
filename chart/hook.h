#pragma once
// The dialog hook: graphs and their windows open every dialog through it, so a host can put
// its own dialogs in place of the library's. The library's default hook comes with the graph.
#include <string>

#include "chart/types.h"
#include "platform/mfc/cstring.h"

class QWidget;

namespace diagrex {

class CGraph;
class CLine;

class CGraphHookAbs {
 public:
  virtual ~CGraphHookAbs() = default;
  // The cartesian scale, in and out; nonzero when the user confirmed.
  virtual int AskScale(CGraph* graph, QWidget* parent, double& xFrom, double& xTo, double& yFrom,
                       double& yTo) = 0;
  virtual int AskPolarScale(CGraph* graph, QWidget* parent, double& minRadius,
                            double& maxRadius) = 0;
  virtual int ShowLineStatistics(CGraph* graph, QWidget* parent, double from, double to) = 0;
  virtual int AskPrintNotes(CGraph* graph, QWidget* parent, mfc::CString& heading,
                            mfc::CString& notes, int& printDate) = 0;
  virtual int ShowMeasure(CGraph* graph, QWidget* window, CExtent measured) = 0;
  virtual void NotifyParent(CGraph* graph, QWidget* window, int code) = 0;
  // One clipboard row of a line's point.
  virtual int FormatPointText(CGraph* graph, CLine* line, int point, std::string& text) = 0;
};

}  // namespace diagrex
