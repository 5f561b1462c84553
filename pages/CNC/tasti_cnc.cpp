/*
 * Configures the page's twelve soft keys from a settings file, sets their texts and enabling for
 * the cycle state, and runs a handshake with the PLC for each integrated key. ConsensoTasto
 * announces a press and refuses it; GestionePlcTasti, called periodically, raises the notice
 * point, waits for consent and executes the key again, and this time ConsensoTasto lets the
 * command through. FineComandoTasto, ResetTasto or AzzeraHandshake then brings the key back to
 * idle. The key records hold all the state, and screen and PLC points are reached through the
 * view. Indices are zero-based, so index 0 is key F1.
 */
#include "pages/CNC/tasti_cnc.h"

#include "hmibase/impostazioni.h"

namespace {

constexpr const char* kSezione = "CNC_MENU";
constexpr const char* kAssente = "-999";

enum Stato : int16_t { kIdle = 0, kAnnunciato = 1, kInAttesa = 2, kConsenso = 3, kInCorso = 4 };

// The key's table in file order: name after "F<n>_", default written back.
struct CampoNumero {
  const char* chiave;
  const char* predefinito;
  int16_t ConfigurazioneTasto::*numero;
  std::string ConfigurazioneTasto::*nome;  // the point named beside the kind, or null
  const char* chiaveNome;
};

const CampoNumero kPunti[] = {
    {"IntegrazionePlc", "0", &ConfigurazioneTasto::IntegrazionePlc, nullptr, nullptr},
    {"TipoIOAbilitazioneDaPlc", "0", &ConfigurazioneTasto::TipoIOAbilitazioneDaPlc,
     &ConfigurazioneTasto::NomeIOAbilitazioneDaPlc, "NomeIOAbilitazioneDaPlc"},
    {"TipoIOPremiDaPlc", "0", &ConfigurazioneTasto::TipoIOPremiDaPlc,
     &ConfigurazioneTasto::NomeIOPremiDaPlc, "NomeIOPremiDaPlc"},
    {"TipoIOAvvisoPremutoA_Plc", "0", &ConfigurazioneTasto::TipoIOAvvisoPremutoA_Plc,
     &ConfigurazioneTasto::NomeIOAvvisoPremutoA_Plc, "NomeIOAvvisoPremutoA_Plc"},
    {"TipoIOAttesaConsensoDaPlc", "0", &ConfigurazioneTasto::TipoIOAttesaConsensoDaPlc,
     &ConfigurazioneTasto::NomeIOAttesaConsensoDaPlc, "NomeIOAttesaConsensoDaPlc"},
    {"TipoIOAttesaAnnullaDaPlc", "0", &ConfigurazioneTasto::TipoIOAttesaAnnullaDaPlc,
     &ConfigurazioneTasto::NomeIOAttesaAnnullaDaPlc, "NomeIOAttesaAnnullaDaPlc"},
};

}  // namespace

// The string numbers do not simply follow the index: index 4 gives 11 and index 10 gives 14. An
// index out of range gives 0.
int StringaTasto(int k) {
  static constexpr int kStringhe[kTastiCNC] = {1, 2, 3, 4, 11, 6, 7, 8, 9, 10, 14, 13};
  return k >= 0 && k < kTastiCNC ? kStringhe[k] : 0;
}

void TastiCNC::LeggiConfigurazioneTasti(const std::string& fileWindows) {
  FileImpostazioni file(fileWindows);
  // A missing file gains 300 keys: one replace of the file, not one each.
  file.Rinvia();
  for (int n = 1; n <= kTastiCNC; ++n) {
    ConfigurazioneTasto& t = tasti_[static_cast<size_t>(n - 1)];
    // The code below only sets presente to true, so a record kept from an earlier read would go on
    // showing a text that the file has lost.
    t = ConfigurazioneTasto{};
    std::string f = "F";
    f += std::to_string(n);
    f += '_';
    // A key missing (or "-999") takes its default, and the default is written back.
    auto leggi = [&](const std::string& chiave, const char* predefinito) {
      std::string v = file.Leggi(kSezione, f + chiave, kAssente);
      if (v != kAssente) return v;
      file.Scrivi(kSezione, f + chiave, predefinito);
      return std::string(predefinito);
    };
    for (size_t i = 0; i < t.testi.size(); ++i) {
      const std::string suffisso = i == 0 ? "" : std::to_string(i);
      std::string testo = file.Leggi(kSezione, f + "Testo" + suffisso, kAssente);
      if (testo == kAssente) {
        // Writing -999 makes the key visible in the file while it still reads as absent, so the
        // built-in string stays in use.
        file.Scrivi(kSezione, f + "Testo" + suffisso, kAssente);
      } else {
        t.testi[i].presente = true;
        t.testi[i].testo = testo.substr(0, kMaxTestoTasto);
      }
    }
    for (size_t i = 0; i < t.testi.size(); ++i) {
      const std::string suffisso = i == 0 ? "" : std::to_string(i);
      t.testi[i].colore = ColoreEsadecimale(leggi("ColoreAbilitato" + suffisso, "0x000000"));
    }
    for (const CampoNumero& c : kPunti) {
      t.*c.numero = static_cast<int16_t>(NumeroIntero(leggi(c.chiave, c.predefinito)));
      if (c.nome) t.*c.nome = leggi(c.chiaveNome, "");
    }
    t.TempoMassimoAttesaDaPlcSec = NumeroDecimale(leggi("TempoMassimoAttesaDaPlcSec", "0"));
    t.TipoIODisabilitaTastoDaPLC =
        static_cast<int16_t>(NumeroIntero(leggi("TipoIODisabilitaTastoDaPLC", "0")));
    t.NomeIODisabilitaTastoDaPLC = leggi("NomeIODisabilitaTastoDaPLC", "");
    t.Default = static_cast<int16_t>(NumeroIntero(leggi("Default", "1")));
  }
}

void TastiCNC::ImpostaTestiTasti() {
  for (int k = 0; k < kTastiCNC; ++k) {
    const ConfigurazioneTasto::Testo& t = Tasto(k).testi[0];
    if (t.presente) {
      vista_.SetTestoTasto(k, t.testo);
      vista_.SetColoreTasto(k, t.colore);
    } else {
      vista_.SetTestoTasto(k, vista_.Stringa(StringaTasto(k)));
    }
  }
}

void TastiCNC::ImpostaTastoBreak(bool breakAttivo) {
  constexpr int kTastoBreak = 9;
  constexpr int kStringaBreak = 52;
  if (breakAttivo) {
    const ConfigurazioneTasto::Testo& t = Tasto(kTastoBreak).testi[0];
    vista_.SetTestoTasto(kTastoBreak, t.presente ? t.testo : vista_.Stringa(kStringaBreak));
    vista_.SetColoreTasto(kTastoBreak, t.presente ? t.colore : RGB(255, 255, 0));
  }
  // SettaTastiFunzione leaves indices 10 and 11 alone, and GestionePlcTasti skips a key whose flag
  // is not 1, so their flag is set here whatever breakAttivo says.
  Tasto(10).AbilitatoDaPagina = 1;
  Tasto(11).AbilitatoDaPagina = 1;
}

// For a key with PLC integration the view is left untouched unless Default is 2. With
// IntegrazionePlc 1 and Default 1 the call does nothing; with Default 2, or with IntegrazionePlc
// 0, it reaches the view. Callers keep AbilitatoDaPagina up to date themselves.
void TastiCNC::AbilitaTastoCondizionato(int k, bool abilitato) {
  const ConfigurazioneTasto& t = Tasto(k);
  if (t.IntegrazionePlc != 0 && t.Default != 2) return;
  vista_.AbilitaTasto(k, abilitato);
}

void TastiCNC::Abilita(int k) {
  AbilitaTastoCondizionato(k, true);
  Tasto(k).AbilitatoDaPagina = 1;
}

// Only Default 0 keeps the key enabled; 1, the value written for a missing key, and 2 both disable
// it.
void TastiCNC::PerDefault(int k) {
  const bool on = Tasto(k).Default == 0;
  AbilitaTastoCondizionato(k, on);
  Tasto(k).AbilitatoDaPagina = on ? 1 : 0;
}

void TastiCNC::Testo(int k, int indice, int stringa) {
  const ConfigurazioneTasto::Testo& t = Tasto(k).testi[static_cast<size_t>(indice)];
  if (t.presente) {
    vista_.SetTestoTasto(k, t.testo);
    vista_.SetColoreTasto(k, t.colore);
  } else {
    vista_.SetTestoTasto(k, vista_.Stringa(stringa));
  }
}

// Hold takes precedence over single step, and both count only while a cycle is in progress: flags
// 1, 1, 1 give kHold, while 0, 1, 1 give kNessuno. Each state picks a text slot of keys 2 and 6,
// with the string number as fallback when the file gives no text.
void TastiCNC::SettaTastiFunzione(int cicloInCorso, int cicloInPassoPasso, int cicloInHold) {
  enum { kNessuno, kHold, kPasso, kCorsa } stato;
  if (cicloInCorso == 0) {
    stato = kNessuno;
  } else if (cicloInHold != 0) {
    stato = kHold;
  } else if (cicloInPassoPasso != 0) {
    stato = kPasso;
  } else {
    stato = kCorsa;
  }
  // Keys 1, 3, 4, 5, 7: enabled with no cycle, else by Default.
  for (int k : {0, 2, 3, 4, 6}) {
    if (stato == kNessuno) {
      Abilita(k);
    } else {
      PerDefault(k);
    }
  }
  // In a plain run key 5 also drops out of GestionePlcTasti, even if its Default is 0; what
  // PerDefault passed to the view stays.
  if (stato == kCorsa) Tasto(4).AbilitatoDaPagina = 0;
  switch (stato) {
    case kNessuno:
      Abilita(1), Testo(1, 0, 2);
      Abilita(5), Testo(5, 0, 5);
      PerDefault(7);
      PerDefault(8);
      break;
    case kCorsa:
      PerDefault(1), Testo(1, 1, 34);
      PerDefault(5), Testo(5, 3, 33);
      Abilita(7);
      Abilita(8);
      break;
    case kHold:
      Abilita(1), Testo(1, 1, 34);
      Abilita(5), Testo(5, 2, 32);
      Abilita(7);
      PerDefault(8);
      break;
    case kPasso:
      Abilita(1), Testo(1, 2, 35);
      Abilita(5), Testo(5, 1, 31);
      Abilita(7);
      PerDefault(8);
      break;
  }
  Abilita(9);
}

void TastiCNC::Avviso(const ConfigurazioneTasto& t, double valore) {
  vista_.ScriviPunto(t.TipoIOAvvisoPremutoA_Plc, t.NomeIOAvvisoPremutoA_Plc, valore);
}

void TastiCNC::Idle(int k) {
  ConfigurazioneTasto& t = Tasto(k);
  // The disable point is read only when it is configured: a key with an enable point alone
  // stays usable.
  if (t.TipoIODisabilitaTastoDaPLC != 0) {
    // The point is active low: reading 0 means disabled. The view and the page flag are touched
    // only when the reading changes, not on each poll.
    const int16_t disabilitato =
        vista_.LeggiPunto(t.TipoIODisabilitaTastoDaPLC, t.NomeIODisabilitaTastoDaPLC) == 0 ? 1 : 0;
    t.DisabilitatoDaPlc = disabilitato;
    if (disabilitato != t.DisabilitatoDaPlcPrecedente) {
      t.DisabilitatoDaPlcPrecedente = disabilitato;
      if (disabilitato) {
        AbilitaTastoCondizionato(k, false);
        // Indices 10 and 11 keep their flag, because SettaTastiFunzione would not set it again and
        // GestionePlcTasti would go on skipping them.
        if (k < 10) t.AbilitatoDaPagina = 0;
      } else {
        AbilitaTastoCondizionato(k, true);
        t.AbilitatoDaPagina = 1;
      }
    }
  }
  if (t.TipoIOAbilitazioneDaPlc != 0) {
    // Refreshed only while the key is idle; the later handshake states and ConsensoTasto work with
    // the last value read here.
    t.BloccatoDaPlc =
        vista_.LeggiPunto(t.TipoIOAbilitazioneDaPlc, t.NomeIOAbilitazioneDaPlc) == 0 ? 1 : 0;
  }
  if (t.TipoIOPremiDaPlc != 0 && t.BloccatoDaPlc == 0 &&
      vista_.LeggiPunto(t.TipoIOPremiDaPlc, t.NomeIOPremiDaPlc) != 0) {
    vista_.EseguiTasto(k);
  }
}

void TastiCNC::Attesa(int k) {
  ConfigurazioneTasto& t = Tasto(k);
  if (t.TipoIOAttesaConsensoDaPlc != 0 &&
      vista_.LeggiPunto(t.TipoIOAttesaConsensoDaPlc, t.NomeIOAttesaConsensoDaPlc) != 0) {
    // The state must change before the key is executed: ConsensoTasto lets a command through only
    // from kConsenso and would otherwise refuse it. Consent is also tested before cancellation, so
    // it wins when both points are set.
    t.StatoHandshake = kConsenso;
    vista_.EseguiTasto(k);
    return;
  }
  if (t.TipoIOAttesaAnnullaDaPlc != 0 &&
      vista_.LeggiPunto(t.TipoIOAttesaAnnullaDaPlc, t.NomeIOAttesaAnnullaDaPlc) != 0) {
    t.StatoHandshake = kIdle;
    Avviso(t, 0);
    return;
  }
  // A maximum time of 0 waits without limit.
  if (t.TempoMassimoAttesaDaPlcSec == 0) return;
  const uint32_t ora = vista_.TickCount();
  // With a start at tick 10000 and 2.5 seconds allowed, the limit is 12500: tick 12499 still
  // waits, 12500 gives up. Comparing with the start as well makes a wrap of the 32-bit counter end
  // the wait early instead of prolonging it.
  if (ora < t.IstanteLimite && ora >= t.IstanteInizio) return;
  t.StatoHandshake = kIdle;
  Avviso(t, 0);
}

void TastiCNC::GestionePlcTasti() {
  for (int k = 0; k < kTastiCNC; ++k) {
    ConfigurazioneTasto& t = Tasto(k);
    if (t.AbilitatoDaPagina != 1 || t.IntegrazionePlc != 1) continue;
    switch (t.StatoHandshake) {
      case kIdle:
        Idle(k);
        break;
      case kAnnunciato:
        Avviso(t, 1);
        // With neither a consent nor a cancel point configured there is nothing to wait for, so
        // consent is taken as given in the same poll that raised the notice.
        if (t.TipoIOAttesaConsensoDaPlc == 0 && t.TipoIOAttesaAnnullaDaPlc == 0) {
          t.StatoHandshake = kConsenso;
          vista_.EseguiTasto(k);
        } else {
          t.StatoHandshake = kInAttesa;
          if (t.TempoMassimoAttesaDaPlcSec != 0) {
            t.IstanteInizio = vista_.TickCount();
            t.IstanteLimite =
                t.IstanteInizio + static_cast<uint32_t>(t.TempoMassimoAttesaDaPlcSec * 1000.0);
          }
        }
        break;
      case kInAttesa:
        Attesa(k);
        break;
      case kConsenso:
        break;
      case kInCorso:
        // A command in progress ends here once the PLC releases its press point, so a press still
        // held does not start it again. Without a press point the end has to come from one of the
        // closing methods.
        if (t.TipoIOPremiDaPlc != 0 && t.BloccatoDaPlc == 0 &&
            vista_.LeggiPunto(t.TipoIOPremiDaPlc, t.NomeIOPremiDaPlc) == 0) {
          FineComandoTasto(k);
        }
        break;
      default:
        t.StatoHandshake = kIdle;
        Avviso(t, 0);
        break;
    }
  }
}

// Returns 0 when the command may run and 1 when it must not. A key without integration gets 0 at
// once. Otherwise the first call moves idle to kAnnunciato and returns 1, and the call made after
// consent moves kConsenso to kInCorso and returns 0. Presses in between, or during the command,
// get 1 and change nothing, unless the key is blocked, which resets the handshake.
int16_t TastiCNC::ConsensoTasto(int k) {
  ConfigurazioneTasto& t = Tasto(k);
  if (t.IntegrazionePlc != 1) return 0;
  if (t.TipoIOAbilitazioneDaPlc != 0 && t.BloccatoDaPlc == 1) {
    t.StatoHandshake = kIdle;
    Avviso(t, 0);
    return 1;
  }
  if (t.StatoHandshake == kIdle) {
    t.StatoHandshake = kAnnunciato;
    return 1;
  }
  if (t.StatoHandshake == kConsenso) {
    t.StatoHandshake = kInCorso;
    return 0;
  }
  return 1;
}

void TastiCNC::AzzeraHandshake(int k) {
  ConfigurazioneTasto& t = Tasto(k);
  if (t.IntegrazionePlc != 1) return;
  t.StatoHandshake = kIdle;
  Avviso(t, 0);
}

void TastiCNC::FineComandoTasto(int k) {
  ConfigurazioneTasto& t = Tasto(k);
  if (t.IntegrazionePlc != 1) return;
  if (t.TipoIOAbilitazioneDaPlc != 0 && t.BloccatoDaPlc == 1) {
    t.StatoHandshake = kIdle;
    Avviso(t, 0);
    return;
  }
  Avviso(t, 0);
  // Only a command in progress goes back to idle; an announcement or a wait keeps its state,
  // although the notice point has been cleared.
  if (t.StatoHandshake == kInCorso) t.StatoHandshake = kIdle;
}

void TastiCNC::ResetTasto(int k) {
  ConfigurazioneTasto& t = Tasto(k);
  if (t.IntegrazionePlc != 1) return;
  Avviso(t, 0);
  // Unlike AzzeraHandshake, this leaves the state as it is while the enable point blocks the key.
  if (!(t.TipoIOAbilitazioneDaPlc != 0 && t.BloccatoDaPlc == 1)) t.StatoHandshake = kIdle;
}
