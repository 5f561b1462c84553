#pragma once
// The vision library and the frame grabber as the page's tests see them: every operation of
// the page's binding logs its call as one line ("GetPixelValue(10, 20, 0)": texts quoted,
// the window "H", the bitmap "DC", out-parameters "&") and answers from the test's script:
// a result and the values written, in order, into its out-parameters. Slots are real
// buffers of the picture's size.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pages/BLOB/libreria_visione.h"

namespace visione::testing {

class FakePixora {
 public:
  struct Risposta {
    double risultato = 1;
    std::vector<double> uscite;
  };

  FakePixora();  // the current fake until it ends
  ~FakePixora();
  FakePixora(const FakePixora&) = delete;
  FakePixora& operator=(const FakePixora&) = delete;

  // The binding whose every operation is this fake's.
  LibreriaVisione Libreria() const;

  // Each call of the operation answers the next scripted answer; the last one stays.
  void Script(const std::string& operazione, double risultato, std::vector<double> uscite = {});
  void Azzera(const std::string& operazione) { script_.erase(operazione); }
  std::vector<std::string> Chiamate(const std::string& prefisso = "") const;
  void Dimentica() { log_.clear(); }

  int larghezza = 768, altezza = 575;
  std::array<std::vector<uint8_t>, 16> slot;
  // What a grab writes into the buffer (camera from 1); nothing unless set.
  std::function<void(uint8_t* buffer, int camera)> grab;
  bool grabberApre = true;
  // The learnt template PMGetTemplateImage gives (rows bottom-up); none while empty.
  std::vector<uint8_t> modello;
  int larghezzaModello = 0, altezzaModello = 0;

  // For the generic operations.
  static FakePixora& Corrente();
  void Registra(std::string riga) { log_.push_back(std::move(riga)); }
  Risposta Prossima(const std::string& operazione);

 private:
  std::vector<std::string> log_;
  std::map<std::string, std::deque<Risposta>> script_;
};

}  // namespace visione::testing
