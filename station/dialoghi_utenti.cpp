/*
 * Runs the login, user properties and user management dialogs. The login collects a name and a
 * password for its caller and checks neither. The management dialog passes the selected user to
 * the properties dialog through public members set before DoModal; that dialog validates and saves
 * by itself, and the list is read again when it ends with OK. Handlers that refuse an input show a
 * message and return, which leaves their dialog open.
 */
#include "station/dialoghi_utenti.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "station/app_stazione.h"
#include "station/stringhe.h"
#include "station/utenti.h"
#include "station/vista_principale.h"

namespace {

constexpr int kIdUtente = 1015, kIdPassword = 1014, kIdConferma = 1016, kIdLivello = 1017;
// The keyboard button of the login and the section field of the user management share 1007. This
// works because Item searches the dialog it is called on, so ids must differ just within one
// dialog.
constexpr int kIdTastiera = 1007;
constexpr int kIdLista = 1003, kIdAggiungi = 1004, kIdModifica = 1005, kIdRimuovi = 1006;
constexpr int kIdSezione = 1007, kIdPagina = 1008, kIdLivelloMinimo = 1009, kIdAggiorna = 1010;

// A control that does not exist reads as empty text, and so as 0 in Numero.
CString Testo(const mfc::Dialog& dialog, int id) {
  auto* edit = dialog.Item<QLineEdit>(id);
  return edit ? mfc::FromQString(edit->text()) : CString();
}

void Imposta(const mfc::Dialog& dialog, int id, const QString& text) {
  if (auto* edit = dialog.Item<QLineEdit>(id)) edit->setText(text);
}

// atoi takes the leading digits: "12a" gives 12, while "" and "abc" give 0, which the checks for
// level and section refuse.
int Numero(const mfc::Dialog& dialog, int id) { return std::atoi(Testo(dialog, id)); }

// Returns void, so a handler can show the message and leave in one return statement.
void Messaggio(QWidget* parent, int id) {
  mfc::MessageBox(parent, mfc::LoadString(id), "VelomarchStation", mfc::MB_OK);
}

}  // namespace

CDlgLogin::CDlgLogin(QWidget* parent, AvviaProcessoFn avvia)
    : mfc::Dialog(138, parent), m_avvia(std::move(avvia)) {}

void CDlgLogin::BuildForm() {
  SetFormSize(186, 74, "Login");
  AddStatic(-1, "Utente", 7, 10, 50, 8);
  AddEdit(kIdUtente, 60, 8, 80, 14);
  AddStatic(-1, "Password", 7, 30, 50, 8);
  QLineEdit* password = AddEdit(kIdPassword, 60, 28, 80, 14);
  password->setEchoMode(QLineEdit::Password);
  AddButton(mfc::IDOK, "OK", 20, 52, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Cancel", 80, 52, 50, 14, false);
  QPushButton* keyboard = AddButton(kIdTastiera, "...", 148, 8, 30, 34, false);
  // The click passes on the m_avvia given to the constructor, which has to stay usable as long as
  // the dialog is open.
  connect(keyboard, &QPushButton::clicked, this, [this] { ApriTastieraVideo(m_avvia); });
  // Without a configured on-screen keyboard the button would have nothing to open.
  if (!TastieraVideoConfigurata()) keyboard->hide();
}

void CDlgLogin::OnOK() {
  // The texts are copied into members before the dialog ends, so the caller can read them after
  // DoModal.
  m_strUtente = Testo(*this, kIdUtente);
  m_strPassword = Testo(*this, kIdPassword);
  EndDialog(mfc::IDOK);
}

CDlgProprietaUtente::CDlgProprietaUtente(QWidget* parent) : mfc::Dialog(8606, parent) {}

void CDlgProprietaUtente::BuildForm() {
  SetFormSize(186, 110, "Proprietà utente");
  AddStatic(-1, "Utente", 7, 10, 60, 8);
  AddEdit(kIdUtente, 70, 8, 100, 14);
  AddStatic(-1, "Password", 7, 30, 60, 8);
  AddEdit(kIdPassword, 70, 28, 100, 14)->setEchoMode(QLineEdit::Password);
  AddStatic(-1, "Conferma", 7, 50, 60, 8);
  AddEdit(kIdConferma, 70, 48, 100, 14)->setEchoMode(QLineEdit::Password);
  AddStatic(-1, "Livello", 7, 70, 60, 8);
  AddEdit(kIdLivello, 70, 68, 30, 14);
  AddButton(mfc::IDOK, "OK", 30, 90, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Cancel", 100, 90, 50, 14, false);
}

// The opener sets m_strUtente and m_nLivello before DoModal. The password fields stay empty, which
// OnOK takes as "unchanged" when m_bModifica is set.
bool CDlgProprietaUtente::OnInitDialog() {
  Imposta(*this, kIdUtente, mfc::ToQString(m_strUtente.Str()));
  Imposta(*this, kIdLivello, QString::number(m_nLivello));
  return true;
}

void CDlgProprietaUtente::OnOK() {
  const CString user = Testo(*this, kIdUtente);
  const int level = Numero(*this, kIdLivello);
  const CString password = Testo(*this, kIdPassword);
  // The checks run in order and stop at the first failure, before anything is saved. A level of
  // "0" or "abc" both arrive as 0 and give the level message.
  if (user.IsEmpty()) return Messaggio(this, IDS_NOME_UTENTE);
  if (level <= 0) return Messaggio(this, IDS_LIVELLO);
  if (!(password == Testo(*this, kIdConferma))) return Messaggio(this, IDS_PASSWORD_DIVERSE);
  const CString levelText = std::to_string(level);
  // Editing with the password fields left empty keeps the stored password.
  if (m_bModifica && password.IsEmpty())
    SalvaUtenteStessaPassword(user, m_strUtente, levelText);
  else
    SalvaUtente(user, password, levelText);
  // Replaced after saving, because SalvaUtenteStessaPassword needs both the new name and the one
  // the dialog was opened with.
  m_strUtente = user;
  m_nLivello = level;
  EndDialog(mfc::IDOK);
}

CDlgGestioneUtenti::CDlgGestioneUtenti(QWidget* parent) : mfc::Dialog(8605, parent) {}

void CDlgGestioneUtenti::BuildForm() {
  SetFormSize(220, 150, "Gestione utenti");
  auto* list = new QListWidget(this);
  // The list is created directly, not through an Add function, so it needs its id set here for
  // Item to find it.
  mfc::SetDlgCtrlID(list, kIdLista);
  list->setGeometry(mfc::DluRect(7, 7, 120, 90));
  struct Button {
    int id;
    const char* text;
    int y;
    void (CDlgGestioneUtenti::*action)();
  };
  const Button buttons[] = {{kIdAggiungi, "&Aggiugi", 7, &CDlgGestioneUtenti::OnAggiungi},
                            {kIdModifica, "&Modifica", 25, &CDlgGestioneUtenti::OnModifica},
                            {kIdRimuovi, "&Rimuovi", 43, &CDlgGestioneUtenti::OnRimuovi}};
  for (const Button& b : buttons) {
    QPushButton* button = AddButton(b.id, b.text, 140, b.y, 70, 14, false);
    // The action is copied into the lambda: b refers to the local array, which is gone by the time
    // a button is clicked.
    connect(button, &QPushButton::clicked, this, [this, action = b.action] { (this->*action)(); });
  }
  AddStatic(-1, "Sezione", 7, 104, 40, 8);
  AddEdit(kIdSezione, 7, 114, 30, 14);
  AddStatic(-1, "Pagina", 45, 104, 40, 8);
  AddEdit(kIdPagina, 45, 114, 30, 14);
  AddStatic(-1, "Livello", 83, 104, 40, 8);
  AddEdit(kIdLivelloMinimo, 83, 114, 30, 14);
  QPushButton* update = AddButton(kIdAggiorna, "Aggi&orna", 120, 114, 50, 14, false);
  connect(update, &QPushButton::clicked, this, [this] { OnAggiornaLivello(); });
  AddButton(mfc::IDOK, "OK", 160, 132, 50, 14, true);
}

bool CDlgGestioneUtenti::OnInitDialog() {
  // These are the lowest values that OnAggiornaLivello accepts: section 1, page 0, level 1.
  Imposta(*this, kIdSezione, "1");
  Imposta(*this, kIdPagina, "0");
  Imposta(*this, kIdLivelloMinimo, "1");
  Aggiorna();
  return true;
}

void CDlgGestioneUtenti::Aggiorna() {
  auto* list = Item<QListWidget>(kIdLista);
  if (!list) return;
  // Clearing also drops the selection, so after a refresh Selezionato gives an empty name until a
  // user is picked again.
  list->clear();
  for (const std::string& name : NomiUtenti()) list->addItem(mfc::ToQString(name));
}

CString CDlgGestioneUtenti::Selezionato() const {
  auto* list = Item<QListWidget>(kIdLista);
  // A list item can be current, holding the keyboard focus, without being selected; such an item
  // does not count. An empty name means no selection.
  if (!list || !list->currentItem() || !list->currentItem()->isSelected()) return {};
  return mfc::FromQString(list->currentItem()->text());
}

void CDlgGestioneUtenti::OnAggiungi() {
  CDlgProprietaUtente properties(this);
  if (properties.DoModal() == mfc::IDOK) Aggiorna();
}

void CDlgGestioneUtenti::OnModifica() {
  const CString name = Selezionato();
  if (name.IsEmpty()) return Messaggio(this, IDS_NESSUN_UTENTE);
  const auto text = LeggiTestoUtente(name);
  // A user whose text cannot be read and one whose text cannot be split both end as nullopt and
  // give the same message.
  const auto fields = text ? DividiTestoUtente(*text) : std::nullopt;
  if (!fields) return Messaggio(this, IDS_CHIAVE_REGISTRO);
  CDlgProprietaUtente properties(this);
  // The members are set before DoModal because OnInitDialog fills the fields from them.
  // m_bModifica lets OnOK keep the stored password.
  properties.m_strUtente = name;
  properties.m_nLivello = fields->Livello();
  properties.m_bModifica = true;
  if (properties.DoModal() == mfc::IDOK) Aggiorna();
}

void CDlgGestioneUtenti::OnRimuovi() {
  const CString name = Selezionato();
  if (name.IsEmpty()) return Messaggio(this, IDS_NESSUN_UTENTE);
  CString question;
  // The resource text serves as the format, so it must take exactly one string argument, the name.
  question.Format(mfc::LoadString(IDS_RIMUOVERE).c_str(), name.GetString());
  // Any reply other than Yes leaves the user in place.
  if (mfc::MessageBox(this, question, "VelomarchStation", mfc::MB_YESNO | mfc::MB_ICONQUESTION) !=
      mfc::IDYES)
    return;
  RimuoviUtente(name);
  Aggiorna();
}

void CDlgGestioneUtenti::OnAggiornaLivello() {
  const int section = Numero(*this, kIdSezione), page = Numero(*this, kIdPagina),
            level = Numero(*this, kIdLivelloMinimo);
  // Section and level start at 1 but page 0 is valid, hence the different comparison. The minimum
  // level is saved once all three values pass.
  if (section <= 0) return Messaggio(this, IDS_SEZIONE);
  if (page < 0) return Messaggio(this, IDS_PAGINA);
  if (level <= 0) return Messaggio(this, IDS_LIVELLO);
  SalvaLivelloMinimo(section, page, level);
}
