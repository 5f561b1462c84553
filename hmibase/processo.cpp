/*
 * Builds the list of process records a page works with, one for the base process and one for each
 * configured head, from Sistema.txt, calvorin.ini and the server. The page kind's key set picks
 * sections, letter order and which table rows apply. LeggiProcessi asks one Lettore for each
 * head's name, and a head that has one goes through Lettore::Leggi: first table, display rows,
 * axes, server record, then the lathe's last rows. Later steps use members filled by earlier ones,
 * so the order matters. Reading can also write: several missing keys are stored back with a
 * default or a sentinel.
 */
#include "hmibase/processo.h"

#include <optional>

#include "hmibase/helpers.h"
#include "hmibase/impostazioni.h"
#include "platform/com/ivelomarch.h"

namespace {

// Serves both as the default passed to Leggi and as a value stored in the file, so a key holding
// "-999" is treated like a missing one.
constexpr const char* kAssente = "-999";
// Default used where a key that is not in the file must be told from one already stored as "-999".
constexpr const char* kMancante = "-998";

// In these rules "absent" covers both a missing key and one stored as "-999".
enum class Regola {
  Numero,         // decimal; absent leaves the member
  Testo,          // as read; absent leaves it empty
  Percorso,       // path rule; absent leaves it empty
  DirectoryPP,    // path rule; absent: the part-program folder, written back
  DirectoryRUN,   // path rule; absent: a copy of DirectoryPP
  Globale,        // number; absent 0 and "-999" written back (base form reads "-998")
  Scala,          // fraction; absent 1.0 and "-999" written back
  NumeroScritto,  // number; absent 0 and "-999" written back
  // Notes just whether the key is there, in XRadialeAssente; the value itself is dropped.
  XRadiale,
};

// One key and the member it fills. The rule decides which member pointer must be set: text and
// path rules go through testo, number rules through numero. Scala and XRadiale name their member
// directly and leave both null.
struct Riga {
  const char* sezioneTornio;  // null: not read by the lathe page
  const char* sezioneCNC;     // null: not read by the CNC page
  const char* chiave;         // after "Base_" or "Testa%d_"
  Regola regola;
  std::string CProcessoDati::*testo = nullptr;
  int32_t CProcessoDati::*numero = nullptr;
  bool percorso = false;  // also read by the toolpath page, in the CNC section
  bool editore = false;   // also read by the program editor, in the CNC section
  bool setup = false;     // also read by the set-up page, in the CNC section
};

using P = CProcessoDati;

// Both reading orders in one table: a row the page kind has no section for is skipped.
const Riga kRighePrima[] = {
    {"AbbinamentoNumeroTestaTORNIO", "AbbinamentoNumeroTesta", "NumeroTesta", Regola::Numero,
     nullptr, &P::NumeroTesta, true, true, true},
    {nullptr, "TipologiaMacchina", "Tipo", Regola::Numero, nullptr, &P::TipoMacchina},
    {"AbbinamentoMandrinoTesteTORNIO", "AbbinamentoMandrinoTeste", "Mandrino", Regola::Testo,
     &P::Mandrino, nullptr, true},
    {"AbbinamentoORIGINI_TORNIO", "AbbinamentoORIGINI", "FILE_ORIGINE", Regola::Percorso,
     &P::FileOrigine, nullptr, true, false, true},
    {"AbbinamentoTOOL_TORNIO", "AbbinamentoTOOL", "FILE_TOOL", Regola::Percorso, &P::FileTool,
     nullptr, true, false, true},
    {nullptr, "AbbinamentoFileServizi", "FILE_Servizi", Regola::Percorso, &P::FileServizi},
    {nullptr, "AbbinamentoInputDigitaleControllo", "InputDigitaleControllo", Regola::Testo,
     &P::InputDigitaleControllo},
    {"AbbinamentoPARAMETRI_TORNIO", "AbbinamentoPARAMETRI", "FILE_PARAMETRI", Regola::Percorso,
     &P::FileParametri, nullptr, true, false, true},
    {"AbbinamentoFUNZIONI_MG_TORNIO", "AbbinamentoFUNZIONI_MG", "FILE_FUNZIONI_MG",
     Regola::Percorso, &P::FileFunzioniMG, nullptr, true, false, true},
    {"AbbinamentoCORREZ_TORNIO", "AbbinamentoCORREZ", "FILE_CORREZIONI", Regola::Percorso,
     &P::FileCorrezioni, nullptr, true, false, true},
    {"AbbinamentoDATA_TOOL_TORNIO", "AbbinamentoDATA_TOOL", "FILE_DataTool", Regola::Percorso,
     &P::FileDataTool},
    {"AbbinamentoDirectoryPP_TORNIO", "AbbinamentoDirectoryPP", "Directory_PP", Regola::DirectoryPP,
     &P::DirectoryPP, nullptr, true, true},
    {"AbbinamentoDirectoryRUN_TORNIO", "AbbinamentoDirectoryRUN", "Directory_RUN",
     Regola::DirectoryRUN, &P::DirectoryRUN},
    {"AbbinamentoG_DisabilitazioneTORNIO", "AbbinamentoG_Disabilitazione",
     "Globale_Disabilitazione", Regola::Globale, nullptr, &P::GlobaleDisabilitazione},
    {"AbbinamentoCoppiaTORNIO", "AbbinamentoCoppia", "Globale_Coppia", Regola::Globale, nullptr,
     &P::GlobaleCoppia, true},
    {nullptr, "AbbinamentoScalaVisualizzata", "ScalaVisualizzata", Regola::Scala, nullptr, nullptr,
     true},
    {nullptr, "AbbinamentoGlobaleMoltiplicatoreFeed", "GlobaleMoltiplicatoreFeed",
     Regola::NumeroScritto, nullptr, &P::GlobaleMoltiplicatoreFeed},
};

// Read after the server's record (lathe only).
const Riga kRigheDopo[] = {
    {"AsseXRadialeTORNIO", nullptr, "X_Radiale", Regola::XRadiale},
    {"InterpreteTORNIO", nullptr, "Interprete", Regola::Numero, nullptr, &P::Interprete},
};

// Keeps references to the key set and the environment, so both must outlive it.
class Lettore {
 public:
  Lettore(const ChiaviProcesso& chiavi, const AmbienteProcessi& ambiente)
      : chiavi_(chiavi),
        ambiente_(ambiente),
        sistema_(ambiente.pathUtente + "Sistema.txt"),
        calvorin_(ambiente.fileCalvorin) {}

  // The CNC name comes first here, while Riga lists the lathe section first. Page kinds other than
  // the lathe share the CNC sections.
  std::string Sezione(const char* cnc, const char* tornio) const {
    return chiavi_.tipo == TipoPaginaProcesso::Tornio ? tornio : cnc;
  }
  // "Base_<chiave>" or "Testa<n>_<chiave>".
  static std::string Chiave(int testa, const std::string& chiave) {
    // Head 0 is the base process: key "X" becomes "Base_X" for 0 and "Testa12_X" for 12.
    return (testa == 0 ? std::string("Base_") : "Testa" + std::to_string(testa) + "_") + chiave;
  }

  // An empty result means this head has no process. Heads 1 and up need a name in the file.
  std::optional<std::string> Nome(int testa) {
    const std::string sezione = Sezione("AbbinamentoNomeProcesso", "AbbinamentoNomeProcessoTORNIO");
    const std::string chiave = Chiave(testa, "NOME_PROCESSO");
    std::string nome = sistema_.Leggi(sezione, chiave, kAssente);
    if (nome != kAssente) return nome;
    // The lathe, CNC and toolpath pages go on to create a missing base name, so their list always
    // starts with the base process.
    if (testa != 0 || chiavi_.tipo == TipoPaginaProcesso::Editore ||
        chiavi_.tipo == TipoPaginaProcesso::Setup)
      return std::nullopt;
    sistema_.Scrivi(sezione, chiave, ambiente_.nomeBase);
    return ambiente_.nomeBase;
  }

  void LeggiRighe(const Riga* begin, const Riga* end, int testa, CProcessoDati& p) {
    for (const Riga* r = begin; r != end; ++r) {
      const TipoPaginaProcesso tipo = chiavi_.tipo;
      // The lathe uses its own column and the CNC page the other one; the remaining kinds take the
      // CNC section just for rows flagged for them. With a null section the row is skipped,
      // neither read nor written, and the member keeps its initial value.
      const char* sezione = tipo == TipoPaginaProcesso::Tornio ? r->sezioneTornio
                            : tipo == TipoPaginaProcesso::CNC ||
                                    (tipo == TipoPaginaProcesso::Percorso && r->percorso) ||
                                    (tipo == TipoPaginaProcesso::Editore && r->editore) ||
                                    (tipo == TipoPaginaProcesso::Setup && r->setup)
                                ? r->sezioneCNC
                                : nullptr;
      if (sezione) LeggiRiga(*r, sezione, testa, p);
    }
  }

  void LeggiRiga(const Riga& r, const std::string& sezione, int testa, CProcessoDati& p) {
    const std::string chiave = Chiave(testa, r.chiave);
    // For the base process a missing key reads "-998" and a stored sentinel "-999", so the
    // write-back below happens once. For other heads the two cases look alike.
    const bool globaleBase = r.regola == Regola::Globale && testa == 0;
    const std::string v = sistema_.Leggi(sezione, chiave, globaleBase ? kMancante : kAssente);
    const bool assente = v == kAssente;
    switch (r.regola) {
      case Regola::Numero:
        // An absent key keeps the record's initial value, for example 1 for Interprete.
        if (!assente) p.*r.numero = static_cast<int32_t>(NumeroIntero(v));
        break;
      case Regola::Testo:
        if (!assente) p.*r.testo = v;
        break;
      case Regola::Percorso:
        if (!assente) p.*r.testo = RegolaPercorso(v, ambiente_.pathDefault);
        break;
      case Regola::DirectoryPP:
        if (assente) {
          p.*r.testo = ambiente_.pathPartProgramCNC;
          sistema_.Scrivi(sezione, chiave, ambiente_.pathPartProgramCNC);
        } else {
          p.*r.testo = RegolaPercorso(v, ambiente_.pathDefault);
        }
        break;
      case Regola::DirectoryRUN:
        // Needs DirectoryPP already filled, so its row must stay ahead of this one in the table.
        p.*r.testo = assente ? p.DirectoryPP : RegolaPercorso(v, ambiente_.pathDefault);
        break;
      case Regola::Globale:
        if (v == kMancante && globaleBase) {
          p.*r.numero = 0;
          sistema_.Scrivi(sezione, chiave, kAssente);
        } else if (assente) {
          p.*r.numero = 0;
          // For the base process "-999" is already in the file at this point, so there is nothing
          // to write.
          if (!globaleBase) sistema_.Scrivi(sezione, chiave, kAssente);
        } else {
          p.*r.numero = static_cast<int32_t>(NumeroIntero(v));
        }
        break;
      case Regola::Scala:
        p.ScalaVisualizzata = assente ? 1.0 : NumeroDecimale(v);
        if (assente) sistema_.Scrivi(sezione, chiave, kAssente);
        break;
      case Regola::NumeroScritto:
        p.*r.numero = assente ? 0 : static_cast<int32_t>(NumeroIntero(v));
        if (assente) sistema_.Scrivi(sezione, chiave, kAssente);
        break;
      case Regola::XRadiale:
        p.XRadialeAssente = assente ? 1 : 0;
        break;
    }
  }

  // Display rows: a caption other than the two sentinels shows the row.
  void LeggiVisualizzati(int testa, CProcessoDati& p) {
    const std::string sezione = Sezione("VisualizzaAssiTeste", "VisualizzaAssiTesteTORNIO");
    // Display keys have their own prefix, "VisuaBase_" or "Visua3_", not the one Chiave builds.
    const std::string prefisso = testa == 0 ? "VisuaBase_" : "Visua" + std::to_string(testa) + "_";
    for (char lettera : chiavi_.lettere) {
      const std::string base = prefisso + lettera;
      const std::string nome = sistema_.Leggi(sezione, base + "_NomeVisualizzato", kMancante);
      // A missing caption stores "-999" in both keys, replacing any physical axis already there.
      // The row stays hidden, and the next read finds "-999" and does nothing.
      if (nome == kMancante) {
        sistema_.Scrivi(sezione, base + "_NomeVisualizzato", kAssente);
        sistema_.Scrivi(sezione, base + "_AsseFisico", kAssente);
      } else if (nome != kAssente) {
        // The three lists grow together, so one index describes one row. The physical axis may be
        // "-999" when its key is absent.
        p.AssiVisualizzati.emplace_back(1, lettera);
        p.NomiVisualizzati.push_back(nome);
        p.AssiFisiciVisualizzati.push_back(sistema_.Leggi(sezione, base + "_AsseFisico", kAssente));
      }
    }
  }

  // Returns the stored number, or writes the default and returns that when the key is absent.
  int AsseCalvorin(const std::string& sezione, const std::string& chiave, const char* predefinito) {
    std::string v = calvorin_.Leggi(sezione, chiave, kAssente);
    if (v == kAssente) {
      calvorin_.Scrivi(sezione, chiave, predefinito);
      v = predefinito;
    }
    return static_cast<int>(NumeroIntero(v));
  }

  // Fills the head's axes without gaps: i counts configured axes, not letters, and matches the
  // position in AssiTesta. On a CNC head with X, Z and C, i runs 0, 1, 2 while TipoAsse gets 0, 2,
  // 5. There are nine letters and nine array places, so i stays in range.
  void LeggiAssi(int testa, CProcessoDati& p) {
    const std::string sezione = Sezione("AbbinamentoAssiTeste", "AbbinamentoAssiTesteTORNIO");
    size_t i = 0;
    for (char lettera : chiavi_.lettere) {
      const std::string l(1, lettera);
      const std::string fisico = sistema_.Leggi(sezione, Chiave(testa, l), kAssente);
      // Skips without advancing i or writing the key back.
      if (fisico == kAssente) continue;
      p.AssiTesta.push_back(l);
      p.AssiFisiciTesta.push_back(fisico);
      p.IndiceAsse[i] = static_cast<int16_t>(i);
      p.TipoAsse[i] = static_cast<int16_t>(TipoAsseLettera(lettera));
      // The calvorin.ini section is the process name, so heads with the same name share these axis
      // settings.
      const std::string& s = p.NomeProcesso;
      p.Reali[i] = static_cast<int16_t>(AsseCalvorin(s, "Reali" + l, "0"));
      p.Teoriche[i] = static_cast<int16_t>(AsseCalvorin(s, "Teoriche" + l, "1"));
      p.Errore[i] = static_cast<int16_t>(AsseCalvorin(s, "Errore" + l, "0"));
      // Inch and diameter keys are neither read nor created for rotary axes; both flags stay 0.
      if (AsseRotativo(lettera)) {
        p.Rotativo[i] = 1;
      } else {
        p.Pollici[i] = AsseCalvorin(s, "Pollici" + l, "0") != 0;
        p.Diametro[i] = AsseCalvorin(s, "Diametro" + l, "0") != 0;
      }
      ++i;
    }
  }

  // Asks the server by NumeroTesta, the number read from the first table, not by the head's place
  // in the loop. The text stays empty without a server or on a result other than S_OK.
  void LeggiParametriTesta(CProcessoDati& p) {
    p.ParametriTesta.clear();
    if (!ambiente_.server) return;
    com::BSTR valore;
    com::tagELEMENTS elementi{};
    int errore = 0;
    com::HRESULT hr = ambiente_.server->GetSubSystemProcessRecord(
        chiavi_.sottosistemaTesta, com::BSTR(""), com::BSTR(std::to_string(p.NumeroTesta)),
        com::BSTR("PARAMETERS"), &valore, &elementi, &errore);
    if (hr == com::S_OK) p.ParametriTesta = BstrToAnsi(valore);
  }

  // make must return a record, since it is used at once. The name has to be set before LeggiAssi,
  // and the first table read before LeggiParametriTesta.
  std::unique_ptr<CProcessoDati> Leggi(int testa, const std::string& nome,
                                       std::unique_ptr<CProcessoDati> (*make)()) {
    std::unique_ptr<CProcessoDati> p = make();
    p->NomeProcesso = nome;
    p->IndiceTesta = testa;
    LeggiRighe(std::begin(kRighePrima), std::end(kRighePrima), testa, *p);
    // These two page kinds need neither axes nor the server's record.
    if (chiavi_.tipo == TipoPaginaProcesso::Editore || chiavi_.tipo == TipoPaginaProcesso::Setup)
      return p;
    if (chiavi_.tipo != TipoPaginaProcesso::Percorso) LeggiVisualizzati(testa, *p);
    LeggiAssi(testa, *p);
    LeggiParametriTesta(*p);
    LeggiRighe(std::begin(kRigheDopo), std::end(kRigheDopo), testa, *p);
    return p;
  }

 private:
  const ChiaviProcesso& chiavi_;
  const AmbienteProcessi& ambiente_;
  FileImpostazioni sistema_;
  FileImpostazioni calvorin_;
};

}  // namespace

// Letter order sets the axis index: with X, Y and Z configured, Z is at index 1 here and at index
// 2 on a CNC page. The static object lives to the program's end, so callers may keep the
// reference.
const ChiaviProcesso& ChiaviTornio() {
  static const ChiaviProcesso k{
      TipoPaginaProcesso::Tornio, {'X', 'Z', 'C', 'Y', 'W', 'A', 'B', 'U', 'V'}, -4};
  return k;
}

// Same letters and subsystem as the CNC set; the kind alone changes what is read.
const ChiaviProcesso& ChiaviPercorso() {
  static const ChiaviProcesso k{
      TipoPaginaProcesso::Percorso, {'X', 'Y', 'Z', 'A', 'B', 'C', 'U', 'V', 'W'}, -2};
  return k;
}

const ChiaviProcesso& ChiaviEditore() {
  static const ChiaviProcesso k{
      TipoPaginaProcesso::Editore, {'X', 'Y', 'Z', 'A', 'B', 'C', 'U', 'V', 'W'}, -2};
  return k;
}

const ChiaviProcesso& ChiaviSetup() {
  static const ChiaviProcesso k{
      TipoPaginaProcesso::Setup, {'X', 'Y', 'Z', 'A', 'B', 'C', 'U', 'V', 'W'}, -2};
  return k;
}

const ChiaviProcesso& ChiaviCNC() {
  static const ChiaviProcesso k{
      TipoPaginaProcesso::CNC, {'X', 'Y', 'Z', 'A', 'B', 'C', 'U', 'V', 'W'}, -2};
  return k;
}

// The code does not depend on a page's reading order: Z gives 2 on the lathe too.
int TipoAsseLettera(char lettera) {
  static constexpr std::string_view kLettere = "XYZABCUVW";
  size_t at = kLettere.find(lettera);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool AsseRotativo(char lettera) { return lettera == 'A' || lettera == 'B' || lettera == 'C'; }

// With default "C:\Base\", "%Tool.txt" becomes "C:\Base\Tool.txt", while "D:\50%\a.txt" is
// returned as it is because "%" is not first. No separator is added, and a "%" inside pathDefault
// is not replaced again.
std::string RegolaPercorso(const std::string& path, const std::string& pathDefault) {
  if (path.empty() || path[0] != '%') return path;
  std::string out;
  for (char c : path) {
    if (c == '%') {
      out += pathDefault;
    } else {
      out += c;
    }
  }
  return out;
}

// Heads without a name leave no gap: with 0, 2 and 5 configured the positions are 0, 1 and 2, so
// the head must be taken from IndiceTesta, not from the position.
std::vector<std::unique_ptr<CProcessoDati>> LeggiProcessi(
    const ChiaviProcesso& chiavi, const AmbienteProcessi& ambiente,
    std::unique_ptr<CProcessoDati> (*make)()) {
  Lettore lettore(chiavi, ambiente);
  std::vector<std::unique_ptr<CProcessoDati>> processi;
  for (int testa = 0; testa <= kTesteProcesso; ++testa) {
    std::optional<std::string> nome = lettore.Nome(testa);
    if (nome) processi.push_back(lettore.Leggi(testa, *nome, make));
  }
  return processi;
}
