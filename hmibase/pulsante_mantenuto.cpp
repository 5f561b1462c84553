/*
 * Turns mouse, focus and widget events into two callbacks, one when a hold starts and one when it
 * ends. tenuto_ is the state the handlers share: the first ending event clears it and reports the
 * release, and later ones find it false and do nothing.
 */
#include "hmibase/pulsante_mantenuto.h"

#include <QMouseEvent>

void PulsanteMantenuto::mousePressEvent(QMouseEvent* event) {
  QPushButton::mousePressEvent(event);
  if (event->button() != Qt::LeftButton || !isEnabled() || tenuto_) return;
  tenuto_ = true;
  grabMouse();
  if (premuto) premuto();
}

void PulsanteMantenuto::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) Rilascia();
  QPushButton::mouseReleaseEvent(event);
}

void PulsanteMantenuto::focusOutEvent(QFocusEvent* event) {
  // Another window or a dialog took the keyboard: the operator is no longer on the button.
  Rilascia();
  QPushButton::focusOutEvent(event);
}

bool PulsanteMantenuto::event(QEvent* event) {
  const QEvent::Type t = event->type();
  if (t == QEvent::UngrabMouse || t == QEvent::Hide ||
      (t == QEvent::EnabledChange && !isEnabled())) {
    Rilascia();
  }
  return QPushButton::event(event);
}

void PulsanteMantenuto::Interrompi() {
  if (!tenuto_) return;
  tenuto_ = false;
  if (QWidget::mouseGrabber() == this) releaseMouse();
  setDown(false);
}

void PulsanteMantenuto::Rilascia() {
  if (!tenuto_) return;
  // Cleared before releaseMouse, because losing the grab sends UngrabMouse back through event,
  // which would otherwise report a second release.
  tenuto_ = false;
  if (QWidget::mouseGrabber() == this) releaseMouse();
  setDown(false);
  if (rilasciato) rilasciato();
}
