#pragma once
// The frame's home view, shown while no page is current, and the on-screen keyboard.
#include <QWidget>

#include "station/processi.h"

class CVistaPrincipale : public QWidget {
 public:
  explicit CVistaPrincipale(QWidget* parent);
};

// Starts the program that the station value "TastieraVideo" names (no shell), unless the
// one started before still runs; unset: logged once.
void ApriTastieraVideo(const AvviaProcessoFn& avvia);
// The station value TastieraVideo names an on-screen keyboard program.
bool TastieraVideoConfigurata();
