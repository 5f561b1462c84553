/*
 * Pairs each exported function's number with its symbol name in one compile-time array, with no
 * logic of its own. The rows rise by ordinal and leave gaps, for example at 34, 49 to 52 and 90. A
 * number therefore has to be read from its row and cannot be worked out from the row's position.
 * The names are C symbols, so each has to match its extern "C" definition letter for letter,
 * including spellings such as HigthLowPassFilter_iFFT2 and Multy_iFTT2.
 */
#pragma once
// The library's exports by ordinal and name. ELF has no ordinals: the client binds by name
// and this table keeps the ordinals its callers know. The build derives the shared
// library's version script from these rows, so the table is what the library exports.
#include <string_view>

namespace pixora {

// One row of the table. The ordinal is the number callers know, so changing it in an existing row
// would point them at a different function; a new export needs a number that no other row uses.
struct ExportRow {
  int ordinal;
  // Views a string literal, which lives as long as the program, so the row owns nothing and can be
  // constexpr.
  std::string_view name;
};

// clang-format off
inline constexpr ExportRow kExportTable[] = {
    {1, "OpenCPixora"},
    {2, "CloseCPixora"},
    {3, "FindAllConicsByEdge"},
    {4, "SetWindowParameters"},
    {5, "ChangeWindowParameters"},
    {6, "ToXRegion"},
    {7, "ToYRegion"},
    {8, "GetImageWindowBorder"},
    {9, "LoadBmpImage"},
    {10, "SaveBmpImage"},
    {11, "PutImageOnWindow"},
    {12, "SetFilterOnRegion"},
    {13, "SetBrightnessOnRegion"},
    {14, "SetContrastOnRegion"},
    {15, "IntegrationOfRegion"},
    {16, "GetPixelValue"},
    {17, "GetAveragePixelsOfRegion"},
    {18, "GetAveragePixelsCircleRegion"},
    {19, "GetAveragePixelsRectRegion"},
    {20, "GetPixelMaxLuxRegion"},
    {21, "LoadIstogramRegion"},
    {22, "DrawIstogram"},
    {23, "GetBackGroundLimits"},
    {24, "GetAllBlobs"},
    {25, "RemoveAllBlobs"},
    {26, "GetValueBlob"},
    {27, "GetDimensionBlob"},
    {28, "GetCircleBlob"},
    {29, "GetEllipseBlob"},
    {30, "GetXAxesRectBlob"},
    {31, "GetYAxesRectBlob"},
    {32, "GetAllPixelsBlob"},
    {33, "GetEdgeBlob"},
    {35, "GetAllIntersectedShapes"},
    {36, "RemoveAllIntersectedShapes"},
    {37, "GetDimensionIntersectedShape"},
    {38, "GetEdgeIntersectedShape"},
    {39, "DrawIntersectedShape"},
    {40, "GetBestEdgeLineOnRegion"},
    {41, "GetBestEdgeCircleOnRegion"},
    {42, "PointsFromBestEdgeLineAcrossEdgeOnRegion"},
    {43, "MaximusFromBestEdgeLineAcrossEdgeOnRegion"},
    {44, "PointsFromLine2PointAcrossEdgeOnRegion"},
    {45, "MaximusFromLine2PointAcrossEdgeOnRegion"},
    {46, "PointsAcross2Elements"},
    {47, "PointFromLineAcrossLine"},
    {48, "Points2FromLineAcrossRegion"},
    {53, "SubPixelPosition"},
    {54, "LineEdgeLocator"},
    {55, "GetEdgeByPosition"},
    {56, "GetEdgeBySize"},
    {57, "GetAllEdgeFind"},
    {58, "GetAllSortEdgeFind"},
    {59, "FFT2"},
    {60, "iFFT2"},
    {61, "SetZeroPartialFFT2"},
    {62, "LoadMemoryFFT2"},
    {63, "closeFFT2"},
    {64, "Filter_iFFT2"},
    {65, "HigthLowPassFilter_iFFT2"},
    {66, "Multy_iFTT2"},
    {67, "GetFirsts3FrequencyFFT2"},
    {68, "ClearBelowModulFFT2"},
    {69, "GetThreshold"},
    {70, "SetThreshold"},
    {71, "SaveFileTiff"},
    {72, "EdgeDetection"},
    {73, "ConvertMultiThreshold"},
    {74, "SetOffsetCenterImage"},
    {75, "GetOffsetCenterImage"},
    {76, "EdgeOnMaskRegion"},
    {77, "GetXYAxesRectBlob"},
    {78, "GetBestLineNearTwoPoints"},
    {89, "CircleByEdge"},
    {91, "EllipseByEdge"},
    {92, "GetValueEllipseConicByEdge"},
};
// clang-format on

}  // namespace pixora
