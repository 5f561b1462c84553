#include "hmibase/stato_processo.h"

#include <cmath>
#include <cstdio>

#include "hmibase/impostazioni.h"
#include "platform/com/ivelomarch.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

namespace {

constexpr int kRegistroStato = 12;
constexpr int kRegistroRiferimentoFeed = 25;
constexpr int kRegistroFeed = 62;
constexpr double kMmPerPollice = 0.03937007874015748;

// Index 0 of a returned array of doubles; 0.0 for anything else.
double PrimoValore(int numero, const com::VARIANT& var) {
  if (numero == 0) return 0.0;
  const com::SafeArray* array = var.ArrayValue();
  if (!array || !array->Doubles() || array->Doubles()->empty()) return 0.0;
  return array->Doubles()->front();
}

int Troncato(double v) {
  if (!std::isfinite(v) || v >= 2147483648.0 || v <= -2147483649.0) return 0;
  return static_cast<int>(v);
}

std::string Formato(const char* formato, double v) {
  char testo[64];
  std::snprintf(testo, sizeof testo, formato, v);
  return testo;
}

}  // namespace

const DescrizionePagina& DescrizioneTornio() {
  static const DescrizionePagina d{-4, "%.5lf"};
  return d;
}

const DescrizionePagina& DescrizioneCNC() {
  static const DescrizionePagina d{-2, "%.3lf"};
  return d;
}

void StatoProcesso::AquisisciStatoProcsso() {
  if (!processo) return;
  FileImpostazioni file(fileImpostazioni);
  const std::string& sezione = processo->NomeProcesso;
  auto leggi = [&](const char* chiave) {
    std::string v = file.Leggi(sezione, chiave, "-999");
    if (v == "-999") {
      v = "0";
      file.Scrivi(sezione, chiave, v);
    }
    return static_cast<int>(NumeroIntero(v));
  };
  cicloInCorso = leggi("CicloInCorso");
  if (globaleComandiMacchina != 0) SetGVar(globaleComandiMacchina, cicloInCorso);
  statoMacchina = cicloInCorso;
  cicloInPassoPasso = leggi("CicloInPassoPasso");
  cicloInHold = leggi("CicloInHold");
  if (globaleStatoMacchina != 0) SetGVar(globaleStatoMacchina, cicloInHold);
}

void StatoProcesso::ScriviStatoProcsso() {
  if (!processo) return;
  FileImpostazioni file(fileImpostazioni);
  file.Scrivi(processo->NomeProcesso, "CicloInCorso", std::to_string(cicloInCorso));
  file.Scrivi(processo->NomeProcesso, "CicloInPassoPasso", std::to_string(cicloInPassoPasso));
  file.Scrivi(processo->NomeProcesso, "CicloInHold", std::to_string(cicloInHold));
}

void StatoProcesso::ScriviTempo(double secondi, const std::string& chiave) {
  if (processo) {
    FileImpostazioni file(fileImpostazioni);
    file.Scrivi(processo->NomeProcesso, chiave, Formato("%g", secondi));
  }
  const int s = Troncato(secondi);
  char testo[48];
  std::snprintf(testo, sizeof testo, "(%02d:%02d:%02d)", s / 3600, (s % 3600) / 60, s % 60);
  vista_.SetTesto(kIdTempoEsecuzione, testo);
}

bool StatoProcesso::LeggiRegistro(const std::string& asse, int tipo, double* valore, int* errore) {
  if (!server) return false;
  return server->ReadAxisRegister(1, com::BSTR(asse), 0, tipo, valore, errore) == com::S_OK;
}

bool StatoProcesso::LeggiValore(const std::string& asse, int id, int tipo, double* ultimo,
                                double* valore) {
  int errore = 0;
  if (LeggiRegistro(asse, tipo, valore, &errore)) return true;
  vista_.SetTesto(id, "Errore = " + std::to_string(errore));
  // So the next good read shows its value, even the one shown before the failure.
  *ultimo = kValoreForzato;
  return false;
}

int StatoProcesso::ParolaStato(const std::string& asse) {
  double w = 0.0;
  int errore = 0;
  LeggiRegistro(asse, kRegistroStato, &w, &errore);
  return Troncato(w);
}

double StatoProcesso::GetFeedManual(double* percento) {
  double massimo = 0.0;
  double pct = 0.0;
  if (processo) {
    for (const std::string& nome : processo->AssiFisiciTesta) {
      double v = 0.0;
      int errore = 0;
      if (!LeggiRegistro(nome, kRegistroFeed, &v, &errore)) continue;
      if (v > massimo) {
        massimo = v;
        double r = 0.0;
        if (LeggiRegistro(nome, kRegistroRiferimentoFeed, &r, &errore) && r > 0) {
          pct = massimo / r * 100.0;
        }
      }
    }
  }
  if (percento) *percento = pct;
  return massimo;
}

void StatoProcesso::AxisValueRefresh(const std::string& asse, int id, double* ultimo, int i,
                                     bool sottrai, double offset, short* statoBit2, int tipo) {
  if (!processo || i < 0 || i >= kAssiProcesso) return;
  const size_t k = static_cast<size_t>(i);
  bool leggiStato = false;
  if (tipo == 0) {
    leggiStato = true;
    tipo = processo->Reali[k] ? 1 : processo->Teoriche[k] ? 0 : processo->Errore[k] ? 2 : 0;
  }
  double v = 0.0;
  if (!LeggiValore(asse, id, tipo, ultimo, &v)) return;
  if (leggiStato) {
    const int w = ParolaStato(asse);
    const int16_t allarme = (w & ((1 << 26) | (1 << 27))) ? 1 : 0;
    if (allarme != processo->StatoAsse[k]) {
      processo->StatoAsse[k] = allarme;
      *ultimo = kValoreForzato;
    }
    const short b = (w & (1 << 2)) ? 1 : 0;
    if (statoBit2 && *statoBit2 != b) {
      *statoBit2 = b;
      *ultimo = kValoreForzato;
    }
  }
  if (processo->Diametro[k]) v = 2 * v;
  if (sottrai) v -= offset;
  if (v == *ultimo) return;
  *ultimo = v;
  if (processo->Pollici[k]) {
    vista_.SetTesto(id, Formato("%.4lf", v * kMmPerPollice) + "\"");
  } else {
    vista_.SetTesto(id, Formato(descrizione_.formatoQuota, v));
  }
}

void StatoProcesso::DisplayAxisValueRefresh(const std::string& asse, int id, double* ultimo,
                                            bool sottrai, double offset, short* statoBit2, int tipo,
                                            short* statoAllarme) {
  const bool leggiStato = tipo == 0;
  double v = 0.0;
  if (!LeggiValore(asse, id, tipo, ultimo, &v)) return;
  if (leggiStato) {
    const int w = ParolaStato(asse);
    const short allarme = (w & ((1 << 26) | (1 << 27))) ? 1 : 0;
    const short b = (w & (1 << 2)) ? 1 : 0;
    if (statoAllarme && *statoAllarme != allarme) {
      *statoAllarme = allarme;
      *ultimo = kValoreForzato;
    }
    if (statoBit2 && *statoBit2 != b) {
      *statoBit2 = b;
      *ultimo = kValoreForzato;
    }
  }
  if (sottrai) v -= offset;
  if (v == *ultimo) return;
  *ultimo = v;
  vista_.SetTesto(id, Formato("%.3lf", v));
}

double StatoProcesso::GetPVar(int n) {
  if (!server || !processo) return 0.0;
  int numero = 0;
  int errore = 0;
  com::VARIANT var;
  server->GetSubSystemProcessParameters(descrizione_.sottosistemaTesta, com::BSTR(""),
                                        com::BSTR(std::to_string(processo->NumeroTesta)),
                                        com::BSTR("VALUE_P"), n, n, 0, &numero, &var, &errore);
  return PrimoValore(numero, var);
}

double StatoProcesso::GetGVar(int n) {
  if (!server) return 0.0;
  int numero = 0;
  int errore = 0;
  com::VARIANT var;
  server->GetSubSystemRegistry(1, com::BSTR("Global"), n, n, &numero, &var, &errore);
  return PrimoValore(numero, var);
}

void StatoProcesso::SetGVar(int n, double valore) {
  if (!server) return;
  int errore = 0;
  com::VARIANT var = com::Variant::Array(com::SafeArray::FromDoubles({valore}));
  server->SetSubSystemRegistry(1, com::BSTR("Global"), n, n, 1, &var, &errore);
}

void EstraiNomePatheFile(const std::string& completo, std::string* percorso, std::string* nome) {
  const size_t at = completo.rfind('\\');
  if (at == std::string::npos) {
    if (percorso) percorso->clear();
    if (nome) *nome = completo;
    return;
  }
  if (percorso) *percorso = completo.substr(0, at + 1);
  if (nome) *nome = completo.substr(at + 1);
}
