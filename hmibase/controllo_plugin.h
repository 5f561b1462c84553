#pragma once
// What a control plug-in module gives a page of kind 3 in place of an ActiveX control: one
// exported entry, "CreaControllo", that makes the control's widget with its member table
// (names and ids, searched by exact name), calls members by id and raises events by id.
#include <QWidget>
#include <cstddef>
#include <functional>

#include "platform/mfc/cstring.h"

// The arguments of every member and event, by reference: key number or status, caption or
// text, the three colours (negative: a system colour by its low 16 bits) and the blink.
struct ArgomentiControllo {
  short nTasto = 0;
  mfc::CString strTesto;
  long lColoreTesto = 0;
  long lColoreF = 0;
  long lColoreSfondo = 0;
  long lLampeggio = 0;
};

struct MembroControllo {
  const char* nome;
  int id;
};

class IControlloPlugin {
 public:
  using Evento = std::function<void(int id, ArgomentiControllo& argomenti)>;
  virtual ~IControlloPlugin() = default;
  virtual QWidget* Finestra() = 0;
  // Null when the control has no member table.
  virtual const MembroControllo* Membri(size_t* numero) const = 0;
  // The member's answer; false for an id it does not know.
  virtual bool Invoca(int id, ArgomentiControllo& argomenti) = 0;
  virtual void Avvisa(Evento evento) = 0;
};

// The module's entry: the control with its widget a child of parent; null when it cannot.
// The host deletes the widget, then the control, before it unloads the module.
using CreaControlloPlugin = IControlloPlugin* (*)(QWidget* parent);
inline constexpr const char* kEntrataControllo = "CreaControllo";
