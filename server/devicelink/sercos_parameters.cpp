/*
 * Keeps one process-wide reader behind a mutex. A read copies it under the lock and calls the copy
 * after release, so a slow drive read does not hold up installing or removing a reader.
 */
#include "server/devicelink/sercos_parameters.h"

#include <mutex>
#include <utility>

namespace {

std::mutex& ReaderMutex() {
  static std::mutex mutex;
  return mutex;
}

SercosParameterReader& Reader() {
  static SercosParameterReader reader;
  return reader;
}

}  // namespace

void SetSercosParameterReader(SercosParameterReader reader) {
  std::lock_guard<std::mutex> lock(ReaderMutex());
  Reader() = std::move(reader);
}

bool ReadSercosDriveParameter(int axisNumber, int parameter, double* value) {
  SercosParameterReader reader;
  {
    std::lock_guard<std::mutex> lock(ReaderMutex());
    reader = Reader();
  }
  return reader && reader(axisNumber, parameter, value);
}
