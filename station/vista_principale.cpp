/*
 * Paints the home view in the system window colour and starts the configured on-screen keyboard,
 * remembering its process id so that a running one is not started twice.
 */
#include "station/vista_principale.h"

#include "hmibase/log.h"
#include "platform/mfc/sys_colors.h"
#include "station/registro_stazione.h"

namespace {
pid_t g_tastiera = -1;
}

CVistaPrincipale::CVistaPrincipale(QWidget* parent) : QWidget(parent) {
  // Without this Qt would not fill a child widget with its palette's Window colour.
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, mfc::ToQColor(mfc::GetSysColor(mfc::COLOR_WINDOW)));
  setPalette(palette);
  setCursor(Qt::ArrowCursor);
}

bool TastieraVideoConfigurata() {
  CString program;
  return LeggiTestoStazione(kChiaveStazione, "TastieraVideo", &program) && !program.IsEmpty();
}

void ApriTastieraVideo(const AvviaProcessoFn& avvia) {
  CString program;
  if (!LeggiTestoStazione(kChiaveStazione, "TastieraVideo", &program)) {
    tavix::LogOnce("osk", "VelomarchStation: no on-screen keyboard (value TastieraVideo unset)");
    return;
  }
  if (g_tastiera > 0 && ProcessoAttivo(g_tastiera)) return;
  // The whole value becomes argv[0]: spaces in a path are kept, and arguments are not split off.
  const std::vector<std::string> argv = {program.Str()};
  g_tastiera = avvia ? avvia(argv) : AvviaProcesso(argv);
}
