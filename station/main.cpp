// VelomarchStation: the operator station. Ends with 0 when another station of this session
// runs (it is brought to the front), 1 when the start-up fails.
#include <QApplication>

#include "station/app_stazione.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  CAppStazione station;
  if (!station.InitInstance()) {
    const bool second = !station.PrimaIstanza();
    station.ExitInstance();
    return second ? 0 : 1;
  }
  const int rc = QApplication::exec();
  station.ExitInstance();
  return rc;
}
