#pragma once
// The page's one binding of the vision library's and the frame grabber's operations: a
// table of function pointers, bound to the libraries unless a test puts its own in.
#include "vision/grabber/lumagra.h"
#include "vision/library/pixora.h"

namespace visione {

// Every operation the page calls, for the table below and for the tests' fakes.
// clang-format off
#define VISIONE_OPERAZIONI(X) \
  /* Opening, slots and display windows. */ \
  X(OpenCPixora) \
  X(CloseCPixora) \
  X(SetWindowParameters) \
  X(ChangeWindowParameters) \
  X(SetOffsetCenterImage) \
  X(GetOffsetCenterImage) \
  X(PutImageOnWindow) \
  X(LoadBmpImage) \
  X(SaveBmpImage) \
  /* Regions and statistics. */ \
  X(SetFilterOnRegion) \
  X(SetBrightnessOnRegion) \
  X(SetContrastOnRegion) \
  X(IntegrationOfRegion) \
  X(GetPixelValue) \
  X(GetAveragePixelsOfRegion) \
  X(GetAveragePixelsCircleRegion) \
  X(GetAveragePixelsRectRegion) \
  X(GetPixelMaxLuxRegion) \
  X(LoadIstogramRegion) \
  X(DrawIstogram) \
  X(GetBackGroundLimits) \
  X(GetThreshold) \
  X(SetThreshold) \
  X(EdgeDetection) \
  /* Blobs and intersected shapes. */ \
  X(GetAllBlobs) \
  X(RemoveAllBlobs) \
  X(GetValueBlob) \
  X(GetDimensionBlob) \
  X(GetCircleBlob) \
  X(GetEllipseBlob) \
  X(GetXAxesRectBlob) \
  X(GetYAxesRectBlob) \
  X(GetAllPixelsBlob) \
  X(GetEdgeBlob) \
  X(DrawBlob) \
  X(GetAllIntersectedShapes) \
  X(RemoveAllIntersectedShapes) \
  X(GetDimensionIntersectedShape) \
  X(GetEdgeIntersectedShape) \
  X(DrawIntersectedShape) \
  /* Edges, lines and measuring. */ \
  X(GetBestEdgeLineOnRegion) \
  X(EdgeOnMaskRegion) \
  X(GetBestEdgeCircleOnRegion) \
  X(PointsFromBestEdgeLineAcrossEdgeOnRegion) \
  X(MaximusFromBestEdgeLineAcrossEdgeOnRegion) \
  X(PointsFromLine2PointAcrossEdgeOnRegion) \
  X(MaximusFromLine2PointAcrossEdgeOnRegion) \
  X(PointsAcross2Elements) \
  X(PointFromLineAcrossLine) \
  X(Points2FromLineAcrossRegion) \
  X(SubPixelPosition) \
  X(LineEdgeLocator) \
  X(GetEdgeByPosition) \
  X(GetEdgeBySize) \
  X(GetAllEdgeFind) \
  X(GetAllSortEdgeFind) \
  /* Drawing on the picture. */ \
  X(DrawElementLine) \
  X(DrawElementCircle) \
  X(DrawTextOnVideo) \
  X(Draw2ElementsLine) \
  X(DrawLine) \
  /* Conics. */ \
  X(CircleByEdge) \
  X(EllipseByEdge) \
  X(FindAllConicsByEdge) \
  X(GetValueEllipseConicByEdge) \
  /* Fourier transform. */ \
  X(FFT2) \
  X(iFFT2) \
  X(SetZeroPartialFFT2) \
  X(LoadMemoryFFT2) \
  X(Multy_iFTT2) \
  X(HigthLowPassFilter_iFFT2) \
  X(Filter_iFFT2) \
  X(GetFirsts3FrequencyFFT2) \
  X(ClearBelowModulFFT2) \
  X(closeFFT2) \
  /* Pattern matching. */ \
  X(PMFind) \
  X(PMCreateTemplate) \
  X(PMGetMatchingData) \
  X(PMGetParameter) \
  X(PMGetDefaultParameter) \
  X(PMSetParameter) \
  X(PMLoadTemplate) \
  X(PMSaveTemplate) \
  X(PMDraw) \
  X(PMGetTemplateImage) \
  /* Frame grabber. */ \
  X(OpenFrameGrabber) \
  X(CloseFrameGrabber) \
  X(GetImage) \
  X(GetContinuosImage) \
  X(GetGlobals) \
  X(SetPhysicalCamera) \
  X(SetContrast) \
  X(SetBrightness)
// clang-format on

#define VISIONE_MEMBRO(nome) decltype(&::nome) nome = ::nome;

struct LibreriaVisione {
  VISIONE_OPERAZIONI(VISIONE_MEMBRO)
};

#undef VISIONE_MEMBRO

}  // namespace visione
