#pragma once
// The Cavrel motion board's configuration image and calibration table, built from two files
// of the system folder and sent together as one block (INVIA_CONF_CALIB_CAVREL).
//
//   byte 0            3776        4492                                    17568
//        |  calibration: 1123 floats  |
//                     |  configuration image: 13792 bytes                   |
//
// The two ranges overlap in bytes 3776-4491 (floats 944-1122): there the calibration text's
// values replace the first 716 bytes of the image. Each board's block starts from zeros, the
// image is filled from the configuration file, then the calibration text is laid over it; a
// text that is rejected leaves the calibration part zero.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/win32_api.h"

constexpr size_t kCavrelBlockBytes = 17568;
constexpr size_t kCavrelImageOffset = 3776;  // the configuration image in the block
constexpr size_t kCavrelImageBytes = 13792;
constexpr size_t kCalibrationFloats = 1123;        // floats 0-1122 from byte 0
constexpr size_t kCalibrationClearedBytes = 3776;  // floats 0-943, cleared before the defaults
static_assert(kCavrelImageOffset + kCavrelImageBytes == kCavrelBlockBytes);
static_assert(kCalibrationFloats * 4 > kCavrelImageOffset);

// Offsets inside the configuration image.
constexpr size_t kImageNameSlots = 128;
constexpr size_t kImageNameBytes = 40;  // NUL-terminated: at most 39 characters
constexpr size_t kImageGroups = 12;
constexpr size_t kImageRows = 10;
constexpr size_t kImageColumnsA = 10;
constexpr size_t kImageColumnsB = 8;
constexpr size_t kImageHeaderValues = 8;      // h0-h7
constexpr size_t kImageTableAOffset = 5120;   // int32 [12][10][10], initially -1
constexpr size_t kImageTableBOffset = 9920;   // int32 [12][10][8], initially -1
constexpr size_t kImageHeaderOffset = 13760;  // int32 h0-h7, initially 0
static_assert(kImageTableAOffset == kImageNameSlots * kImageNameBytes);
static_assert(kImageTableBOffset ==
              kImageTableAOffset + 4 * kImageGroups * kImageRows * kImageColumnsA);
static_assert(kImageHeaderOffset ==
              kImageTableBOffset + 4 * kImageGroups * kImageRows * kImageColumnsB);
static_assert(kCavrelImageBytes == kImageHeaderOffset + 4 * kImageHeaderValues);

// The block as sent: little-endian bytes.
struct CavrelCalibrationBlock {
  alignas(8) uint8_t bytes[kCavrelBlockBytes];
};
static_assert(sizeof(CavrelCalibrationBlock) == kCavrelBlockBytes);

// The files of the two boards, in the system folder.
inline constexpr std::string_view kFirstBoardConfigFile = "stdconf.cfg";
inline constexpr std::string_view kFirstBoardCalibrationFile = "cnccalib.txt";
inline constexpr std::string_view kSecondBoardConfigFile = "conf_slv.cfg";
inline constexpr std::string_view kSecondBoardCalibrationFile = "calib_slv.txt";

// Results of the two readers.
enum class BoardConfigResult : int {
  Read = 0,
  NotOpened = 1,  // the image holds its initial values
};
enum class CalibrationResult : int {
  Accepted = 0,
  Rejected = -1,  // unreadable file or an entry that does not parse; the block is unchanged
};

// The initial image: names zero, tables A and B -1, header 0. Returns 0.
int InitBoardConfigImage(uint8_t* image);
// Fills the image (kCavrelImageBytes) from a configuration file, read by its own counts:
//   8 bytes h0-h7 (h4 groups, h5 rows, h6 columns of table A, h7 names), each stored as an
//   int32; h7 NUL-terminated names; table A one signed byte per cell, stored minus 1;
//   table B 8 little-endian int32 per group and row.
// Only the cells inside the image are stored (names cut to 39 characters), and h4-h7 are
// stored bounded by the image, so the board never reads past it; cells the file does not
// reach keep their initial values.
BoardConfigResult ReadBoardConfigFile(const std::string& hostPath, uint8_t* image);

// The calibration text, step by step.
bool ReadWholeFile(const std::string& hostPath, std::string& text);  // false when unreadable
// Normalises in place (see the .cpp); returns the new length.
size_t NormaliseCalibrationText(std::string& text);
// Lines of a normalised text that hold "=".
int CountCalibrationLines(std::string_view text);
// Key and value readers from pos (skipping one leading LF, "," or "="); pos ends on the
// character that ended the field. false when the field is unreadable.
bool ParseCalibrationKey(std::string_view text, size_t& pos, int& parameter);
bool ParseCalibrationValue(std::string_view text, size_t& pos, double& value);
// The float index of a parameter number, -1 when the table has no place for it.
int CalibrationFloatIndex(int parameter);

// Fills the calibration floats from a calibration text.
CalibrationResult ParseCalibrationTable(const std::string& hostPath, CavrelCalibrationBlock& block);
// The same from a text in memory.
CalibrationResult ParseCalibrationText(std::string text, CavrelCalibrationBlock& block);

// A whole block from zeros: the image from configPath, the calibration from
// calibrationPath (a rejected text is logged and leaves the calibration part zero).
void BuildCavrelCalibrationBlock(const std::string& configPath, const std::string& calibrationPath,
                                 CavrelCalibrationBlock& block);

// Builds the block of a board from the system folder's files and sends it on board with
// INVIA_CONF_CALIB_CAVREL, as input only; a null board (0) sends nothing.
void DownloadBoardCalibration(win32::HANDLE board);       // stdconf.cfg, cnccalib.txt
void DownloadSlaveBoardCalibration(win32::HANDLE board);  // conf_slv.cfg, calib_slv.txt
