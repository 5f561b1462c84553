/*
 * Keeps the list of active messages, newest insertion at the head, together with its count, the
 * current position and the text on the message line. Setting a message finds it in the catalogue,
 * inserts it or checks its latency, stamps it, logs it and shows it, in that order. Removing goes
 * back to the head, and scrolling moves only the position. The list, count and position live in
 * CDatiGlobali and must change together, with the count mirrored after each change.
 */
#include "station/messaggi_attivi.h"

#include <cstdio>

#include "hmibase/dati_globali.h"
#include "hmibase/visualizzatore_msg.h"
#include "platform/win32/clock.h"
#include "platform/win32/path_map.h"
#include "platform/win32/profile_file.h"
#include "station/stato_stazione.h"

namespace {

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
long long Giorni(long long y, unsigned m, unsigned d) {
  // Years begin in March here, so the leap day comes last and January and February belong to the
  // year before.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Each five-month run from March has 153 days; 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 and doe 135080 give 584388 + 135080
  // - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long Secondi(int year, int month, int day, int hour, int minute, int second) {
  // A month or day out of range counts as 1, which keeps the arithmetic in Giorni within its
  // range.
  const unsigned m = static_cast<unsigned>(month < 1 || month > 12 ? 1 : month);
  const unsigned d = static_cast<unsigned>(day < 1 || day > 31 ? 1 : day);
  return Giorni(year, m, d) * 86400 + hour * 3600LL + minute * 60LL + second;
}

// The last occurrence read back from its texts; fields that do not parse keep their defaults.
long long SecondiOccorrenza(const CVoceErrore& voce) {
  int y = 1999, mo = 1, d = 1, h = 0, mi = 0, s = 0;
  const std::string joined = voce.m_strData.Str() + " " + voce.m_strOra.Str();
  // Reading stops at the first mismatch, so a good date with an empty time means midnight of that
  // day.
  std::sscanf(joined.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  return Secondi(y, mo, d, h, mi, s);
}

CString Data(const win32::LocalTime& t) {
  CString text;
  // SecondiOccorrenza parses this shape and the daily logs are named with it, so a change here
  // affects both.
  text.Format("%04d-%02d-%02d", t.year, t.month, t.day);
  return text;
}

void Mostra(CDatiGlobali& dati, const CVoceErrore& voce) {
  CVisualizzatoreMsg* line = dati.m_pVisualizzatoreMsg;
  if (line == nullptr) return;
  line->VisualizzaMessaggio(voce.m_strMessaggio);
  line->SetColori(voce.m_coloreTesto, voce.m_coloreSfondo);
  if (voce.m_bLampeggio) line->AbilitaLampeggio(true);
}

void MostraNiente(CDatiGlobali& dati) {
  // A kept position would refer to a removed entry; without one, ScorriMessaggi does nothing.
  dati.m_posMessaggioCorrente.reset();
  if (dati.m_pVisualizzatoreMsg) dati.m_pVisualizzatoreMsg->VisualizzaMessaggio("");
}

void Rispecchia(CStatoStazione& app, CDatiGlobali& dati) {
  // A negative number means the count is not mirrored; global 0 is a valid target.
  if (dati.m_nGlobaleNumeroAllarmi >= 0)
    app.ScriviGlobale(dati.m_nGlobaleNumeroAllarmi, dati.m_nNumeroAllarmi);
}

// One line of the daily log named after the occurrence's own date.
void ScriviOccorrenza(const CDatiGlobali& dati, const CVoceErrore& voce) {
  const win32::MappedPath path =
      win32::MapWindowsPath(dati.m_strPathLogErrori.Str() + voce.m_strData.Str() + ".txt");
  // A path that cannot be mapped or opened drops the line without stopping the message.
  if (!path.ok) return;
  std::FILE* f = std::fopen(path.hostPath.c_str(), "ab");
  if (f == nullptr) return;
  std::fprintf(f, "%s %s\t%s\n", voce.m_strData.GetString(), voce.m_strOra.GetString(),
               voce.m_strMessaggio.GetString());
  std::fclose(f);
}

}  // namespace

void ImpostaMessaggioAttivo(CStatoStazione& app, int numero) {
  CDatiGlobali* dati = app.m_pDatiGlobali.get();
  if (dati == nullptr) return;
  const win32::LocalTime now = win32::CurrentClock().Now();
  // Done before the catalogue lookup, so the current log name is recorded even for an unknown
  // number.
  if (app.m_strFileSystem.GetLength() > 0) {
    const CString log = dati->m_strPathLogErrori.Str() + Data(now).Str() + ".txt";
    win32::WritePrivateProfileString("SystemName", "FileName", log, app.m_strFileSystem);
  }
  CVoceErrore* voce = nullptr;
  for (const auto& entry : app.m_arrayErrori) {
    if (entry->m_nNumero == numero) {
      voce = entry.get();
      break;
    }
  }
  if (voce == nullptr) return;

  auto& list = dati->m_listMessaggi;
  auto it = list.begin();
  while (it != list.end() && (*it)->m_nNumero != numero) ++it;
  bool mostra = true;
  if (it == list.end()) {
    // The list only points at the entry, which m_arrayErrori owns and which must outlive its place
    // here.
    list.push_front(voce);
    dati->m_posMessaggioCorrente = list.begin();
    ++dati->m_nNumeroAllarmi;
    Rispecchia(app, *dati);
  } else {
    const long long adesso =
        Secondi(now.year, now.month, now.day, now.hour, now.minute, now.second);
    // Strictly greater: with a latency of 1, a repeat after 1 second is not shown again, one after
    // 2 seconds is.
    mostra = adesso - SecondiOccorrenza(*voce) > static_cast<long long>(app.m_nTempoLatenzaErrori);
    if (mostra) dati->m_posMessaggioCorrente = it;
  }
  if (mostra) {
    // Stamped before logging, since ScriviOccorrenza takes the file name and the time from these
    // texts.
    voce->m_strData = Data(now);
    voce->m_strOra.Format("%02d:%02d:%02d", now.hour, now.minute, now.second);
  }
  // Every set of a logged message, a repeat inside the latency with its earlier time.
  if (voce->m_bLog) ScriviOccorrenza(*dati, *voce);
  if (mostra) Mostra(*dati, *voce);
}

void RimuoviMessaggioAttivo(CStatoStazione& app, double numero) {
  CDatiGlobali* dati = app.m_pDatiGlobali.get();
  if (dati == nullptr) return;
  auto& list = dati->m_listMessaggi;
  for (auto it = list.begin(); it != list.end(); ++it) {
    // Compared as doubles, so a fractional number such as 12.5 matches nothing.
    if (*it && static_cast<double>((*it)->m_nNumero) == numero) {
      list.erase(it);
      --dati->m_nNumeroAllarmi;
      Rispecchia(app, *dati);
      break;
    }
  }
  if (list.empty()) {
    MostraNiente(*dati);
    return;
  }
  // Reached even when no number matched, so a message scrolled to gives way to the head.
  dati->m_posMessaggioCorrente = list.begin();
  Mostra(*dati, *list.front());
}

void RimuoviTuttiMessaggi(CStatoStazione& app) {
  CDatiGlobali* dati = app.m_pDatiGlobali.get();
  if (dati == nullptr) return;
  dati->m_listMessaggi.clear();
  // Zeroed first, because Rispecchia sends this field.
  dati->m_nNumeroAllarmi = 0;
  Rispecchia(app, *dati);
  MostraNiente(*dati);
}

void ScorriMessaggi(long datiUtente, bool metaSuperiore) {
  // The value must be a CStatoStazione pointer or 0, which is ignored.
  auto* app = reinterpret_cast<CStatoStazione*>(datiUtente);
  CDatiGlobali* dati = app ? app->m_pDatiGlobali.get() : nullptr;
  if (dati == nullptr || !dati->m_posMessaggioCorrente || dati->m_listMessaggi.empty()) return;
  auto& list = dati->m_listMessaggi;
  auto it = *dati->m_posMessaggioCorrente;
  // With 7, 5, 3 from the head and 3 current, the upper half wraps to 7; from 7 the lower half
  // wraps to 3.
  if (metaSuperiore) {
    ++it;
    if (it == list.end()) it = list.begin();
  } else {
    // The head cannot be decremented, so it becomes the end first and the step back lands on the
    // tail.
    if (it == list.begin()) it = list.end();
    --it;
  }
  dati->m_posMessaggioCorrente = it;
  Mostra(*dati, **it);
}
