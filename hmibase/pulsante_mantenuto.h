#pragma once
// A push button that reports being held: its press, and its release however it comes (the
// mouse let go or moved off, the grab lost, the focus lost, the button hidden or disabled). A
// held button grabs the mouse, so the release reaches it wherever the mouse goes. The pages'
// hold-to-move buttons: a move that runs only while the operator holds it.
#include <QPushButton>
#include <functional>

class PulsanteMantenuto : public QPushButton {
 public:
  PulsanteMantenuto(const QString& testo, QWidget* parent) : QPushButton(testo, parent) {}
  explicit PulsanteMantenuto(QWidget* parent) : QPushButton(parent) {}
  std::function<void()> premuto;
  std::function<void()> rilasciato;
  bool Tenuto() const { return tenuto_; }
  // Ends the hold without its release callback (the owner has stopped already).
  void Interrompi();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void Rilascia();
  bool tenuto_ = false;
};
