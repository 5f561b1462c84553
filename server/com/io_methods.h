#pragma once
// The I/O methods of the object: ReadIO, WriteIO, ReadFieldIO and WriteFieldDescription
// (WaitIO is wait_io_method.h; a point's edge task starts with StartIoEdgeTask of
// executive/com_object_state.h).
//
//   iKindIO (ReadIO, WriteIO)   1 digital input, 2 digital output, 3 analog input,
//                               4 analog output, 5 global variable G1..G32767 (by number)
//   iKindValue                  1 bit, 2 byte (8 points n..n+7 / analog low 8 bits),
//                               3 word (16 points / 16-bit value), 4 double word,
//                               13 (ReadIO) the enable mask of 16 digital points
//   iKindIO (field methods)     1-5 as above, 6 physical axis, 7 abscissa, 8 ordinate of a
//                               virtual pair, 9 spindle
//
// Each method answers 0 when done and 1 when refused, with *piError:
//   1 no driver device; 2 no such element or point, width or kind not allowed, a text that
//   does not fit its buffer, or a point request the driver did not complete; 3 a global
//   variable number outside 1..32767.
// ReadFieldIO and WriteFieldDescription answer an unknown element with error 2 and result 0.
#include <cstdint>
#include <string>
#include <string_view>

int ReadIoMethod(int iKindName, std::string_view sIOName, int iNumberIO, int iKindIO,
                 int iKindValue, double* pdValue, int* piError);
int WriteIoMethod(int iKindName, std::string_view sIOName, int iNumberIO, int iKindIO,
                  int iKindValue, double dValue, int* piError);
// sValue receives the text (Windows-1252); "Error" on every failure.
int ReadFieldIoMethod(int iKindName, std::string_view sIOName, int iNumberIO, int iKindIO,
                      int iKindValue, std::string* sValue, int* piError);
// Writes the key "Description" of the element's section of sistema.txt. A value of 128
// characters or more, or holding CR, LF or NUL, is refused with error 2 (it would not read
// back as written).
int WriteFieldDescriptionMethod(int iKindName, std::string_view sIOName, int iNumberIO, int iKindIO,
                                int iKindValue, std::string_view sValue, int* piError);
