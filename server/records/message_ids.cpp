// The message table: the catalogue's built-in texts, loaded as the system loads its string
// resources (a text cut to the caller's buffer, an unknown id empty).
#include "server/records/message_ids.h"

#include <iterator>
#include <map>

#include "platform/win32/string_table.h"

namespace {

// One row of the table. It holds only an id and a pointer to a string literal, so the whole table
// can be a compile-time constant, nothing in it has to be freed, and the order check below can
// read it during the build.
struct BuiltInText {
  MessageId id;
  // Characters outside ASCII are written as hex escapes, such as \xF9 in the HandlesExhausted
  // text, so the byte does not depend on how the source file is saved. A hex escape runs on
  // through following hex digits: there a space ends it, but before a letter from a to f or a
  // digit the literal would have to be split in two.
  const char* text;  // Windows-1252
};

// In id order, each id once (checked below).
constexpr BuiltInText kBuiltInTexts[] = {
    {MessageId::AxisNameLabel, "Nome  asse: "},
    {MessageId::MotionFault, "Anomalia sulla movimentazione"},
    {MessageId::TimeoutLabelNotFound, "Label di TIMEOUT non trovata "},
    {MessageId::ServoErrorAtRest, "Errore SERVO non in movimento"},
    {MessageId::PositiveOvertravel, "Oltre corsa positivo"},
    {MessageId::EncoderCountLost, "Perdita di conteggio trasduttore Encoder"},
    {MessageId::ServoErrorInMotion, "Errore SERVO in movimento"},
    {MessageId::ServoErrorAtMotionEnd, "Errore SERVO al termine del movimento"},
    {MessageId::DriveError, "Azionamento in errore"},
    {MessageId::PositionCounterStuck, "Contatore di posizione bloccato"},
    {MessageId::EmergencyOn, "Emergenza inserita!!!"},
    {MessageId::LineLabel, "Linea: "},
    {MessageId::CodeLabel, "Codice: "},
    {MessageId::MorWaitError, "Errore in attesa MOR:"},
    {MessageId::DcsWaitError, "Errore in attesa DCS:"},
    {MessageId::DcsLabelNotFound, "Label di DCS non trovata"},
    {MessageId::DctWaitError, "Errore in attesa DCT:"},
    {MessageId::DctLabelNotFound, "Label di DCT non trovata"},
    {MessageId::TouchLabelNotFound, "Label di TOUCH non trovata"},
    {MessageId::TmsLabelNotFound, "Label di TMS non trovata"},
    {MessageId::TmtLabelNotFound, "Label di TMT non trovata"},
    {MessageId::MovWaitError, "Errore in attesa MOV:"},
    {MessageId::StcWaitError, "Errore in attesa STC:"},
    {MessageId::HlcWaitError, "Errore in attesa HLC:"},
    {MessageId::ManualeWaitError, "Errore in attesa MANUALE:"},
    {MessageId::AbcWaitError, "Errore in attesa ABC:"},
    {MessageId::TmmWaitError, "Errore in attesa TMM:"},
    {MessageId::AxisStopWaitError, "Errore in attesa FERMA ASSI:"},
    {MessageId::CplWaitError, "Errore in attesa CPL:"},
    {MessageId::CapWaitError, "Errore in attesa CAP:"},
    {MessageId::RavWaitError, "Errore in attesa RAV:"},
    {MessageId::SfpWaitError, "Errore in attesa SFP:"},
    {MessageId::SboWaitError, "Errore in attesa SBO:"},
    {MessageId::TouchWaitError, "Errore in attesa TOUCH:"},
    {MessageId::SpdWaitError, "Errore in attesa SPD:"},
    {MessageId::TmsWaitError, "Errore in attesa TMS:"},
    {MessageId::TmtWaitError, "Errore in attesa TMT:"},
    {MessageId::TkmWaitError, "Errore in attesa TKM:"},
    {MessageId::HmsWaitError, "Errore in attesa HMS:"},
    {MessageId::AinLabelNotFound, "Label di AIN non trovata"},
    {MessageId::CpiLabelNotFound, "Label di CPI non trovata"},
    {MessageId::WinLabelNotFound, "Label di WIN non trovata"},
    {MessageId::WdoLabelNotFound, "Label di WDO non trovata"},
    {MessageId::IdiLabelNotFound, "Label di IDI non trovata"},
    {MessageId::IdoLabelNotFound, "Label di IDO non trovata"},
    {MessageId::TdiLabelNotFound, "Label di TDI non trovata"},
    {MessageId::TdoLabelNotFound, "Label di TDO non trovata"},
    {MessageId::WaiLabelNotFound, "Label di WAI non trovata"},
    {MessageId::WndLabelNotFound, "Label di WND non trovata"},
    {MessageId::WouLabelNotFound, "Label di WOU non trovata"},
    {MessageId::DuplicateLabel, "Label duplicata:"},
    {MessageId::DuplicatePartProgram, "Part Program duplicato:"},
    {MessageId::InstructionExecutionError, "Errore nell'esecuzione dell'istruzione"},
    {MessageId::InstructionInterpretationError, "Errore nell'interpretazione dell'istruzione"},
    {MessageId::PartProgramLabel, "Part Pogram:"},
    {MessageId::PartProgramNotFound, "Part Pogram non trovato:"},
    {MessageId::GpProgramReadError, "Errore nella lettura del Part Program automazione:"},
    {MessageId::CncExecutionError, "Errore esecuzione istruzione CNC:"},
    {MessageId::MotionRequestError, "Anomalia movimentazione assi:"},
    {MessageId::ManualAxisError, "Anomalia asse in manuale:"},
    {MessageId::ManualSpindleError, "Anomalia mandrino in manuale:"},
    {MessageId::ManualAxisStopError, "Anomalia ferma asse in manuale:"},
    {MessageId::ManualSpindleStopError, "Anomalia ferma mandrino in manuale:"},
    {MessageId::ManualHomingError, "Anomalia homing asse in manuale:"},
    {MessageId::AxisPositioningError, "Anomalia asse in posizionamento:"},
    {MessageId::AxisLabel, "Asse: "},
    {MessageId::SpindleLabel, "Mandrino: "},
    {MessageId::AxisOvertravel, "Asse in oltre corsa"},
    {MessageId::BadInstruction, "Istruzione non corretta"},
    {MessageId::ExternalBlocksLoadError, "Errore caricamento blocchi Enti Esterni"},
    {MessageId::PlcParameterError, "Errore nei parametri PLC"},
    {MessageId::HeadsExhausted, "Sistemi di Riferimento esauriti"},
    {MessageId::CorrectionReadError, "Errore nella lettura dei parametri compensazione"},
    {MessageId::CycleTapPercentError, "Percentuale K errata"},
    {MessageId::CycleSpindleNameError, "Nome mandrino errato"},
    {MessageId::IsoLineParseError, "Errore nell'interpretazione dell'istruzione ISO"},
    {MessageId::IsoCallNotFound, "Errore per la chiamata non trovata"},
    {MessageId::ElementsLoadError, "Errore caricamento Enti"},
    {MessageId::CncBlocksLoadError, "Errore caricamento Istruzioni CNC"},
    {MessageId::CncProgramReadError, "Errore nella lettura del Part Program CNC"},
    {MessageId::SystemInitialisationError, "Errore nell'inizializzazione del sistema "},
    {MessageId::PeripheralsCaption, "Periferiche Velomarch\x99"},
    {MessageId::PhysicalAxisDeclarationError, "Dichiarazione errata asse fisico :"},
    {MessageId::ErrorCodeLabel, "Codice errore:"},
    {MessageId::VirtualAxisDeclarationError, "Dichiarazione errata asse virtuale :"},
    {MessageId::KernelInitialisationFailed, "Inizializzazione con sistema \"Kernel\" non avvenuta"},
    {MessageId::CorrectionLoadError, "Errore nel caricamento correzioni asse:"},
    {MessageId::SpindleDeclarationError, "Dichiarazione errata mandrino:"},
    {MessageId::DigitalInputDeclarationError, "Dichiarazione errata input digitale numero :"},
    {MessageId::DigitalOutputDeclarationError, "Dichiarazione errata output digitale numero :"},
    {MessageId::AnalogInputDeclarationError, "Dichiarazione errata input analogico numero :"},
    {MessageId::AnalogOutputDeclarationError, "Dichiarazione errata output analogico numero :"},
    {MessageId::EtelAxisError, "Anomalia sistema ETEL asse :"},
    {MessageId::EtelBoardError, "Anomalia sistema ETEL scheda assi :"},
    {MessageId::FileReadError, "Errore nella lettura del file"},
    {MessageId::PlcProgramReadError, "Errore nella lettura del Part Program PLC"},
    {MessageId::PlcOperandError, "Errore nell'esecuzione istruzione PLC:"},
    {MessageId::EtelSequenceError, "Errore nell'esecuzione sequenza ETEL"},
    {MessageId::EtelRegisterReadError, "Errore nella lettura dei registri ETEL"},
    {MessageId::EtelRegisterWriteError, "Errore nella scrittura dei registri ETEL"},
    {MessageId::EtelCommandError, "Errore nell'invio dei comandi ETEL"},
    {MessageId::EtelWaitError, "Errore nell'attesa di comandi lettura ETEL"},
    {MessageId::EtelFunctionError, "Errore nell'esecuzione di funzioni speciali  ETEL"},
    {MessageId::SercosErrorCaption, "Errore Sercos"},
    {MessageId::SercosPhaseError, "Impossibile passare in fase %d"},
    {MessageId::NetworkIoError, "Errore di comunicazione su IO digitali di rete"},
    {MessageId::ProgramErrorCaption, "Errore nel part program di esecuzione automatica"},
    {MessageId::EtelBoardCaption, "Errore su Scheda ETEL DSTEB3"},
    {MessageId::EtelXilinxWrite, "Scrittura Xilinx"},
    {MessageId::EtelXilinxFileMissing, "Non trova file d'inizializzazione Xilinx"},
    {MessageId::EtelXilinxFileClose, "Chiusura file d'inizializzazione"},
    {MessageId::HandlesExhausted, "Handler non pi\xF9 disponibile"},
    {MessageId::EtelNodeMissing, "Motore Etel non presente"},
    {MessageId::FieldbusIoError, "Errore di comunicazione su IO digitali \"Fieldbus\""},
    {MessageId::NegativeOvertravel, "Oltre corsa negativo"},
    {MessageId::GrmWaitError, "Errore in attesa GRM:"},
    {MessageId::HecWaitError, "Errore in attesa HEC:"},
    {MessageId::EvwLabelNotFound, "Label di EVW non trovata"},
    {MessageId::FieldBusComError, "Com Field Bus in Error = "},
    {MessageId::TwinCatAxisError, "Anomalia sistema TwinCAT asse :"},
    {MessageId::TwinCatError, "Anomalia sistema TwinCAT :"},
    {MessageId::TwinCatNotStarted, "Anomalia TwinCAT non avviato"},
    {MessageId::TwinCatInputBytesWrong, "TwinCAT numero bytes input errato"},
    {MessageId::TwinCatOutputBytesWrong, "TwinCAT non avviato o numero bytes output errato"},
    {MessageId::HidNotStarted, "Human Interface Device non avviato"},
    {MessageId::CycleFeedMissing, "Ciclo fisso senza avanzamento F"},
    {MessageId::CycleApproachBelowBottom, "Ciclo fisso con quota J sotto il fondo del foro"},
};

// Compares each row with the one before it while compiling. Gaps are accepted, since 111 followed
// by 113 is still ascending; 113 followed by 113, or by 111, is refused. It looks only at rows
// that are present, so an id added to the enum without a text here passes unnoticed.
constexpr bool InStrictIdOrder() {
  // Starts at 1 because each step reads row i - 1; a table of a single row passes without a
  // comparison.
  for (size_t i = 1; i < std::size(kBuiltInTexts); ++i) {
    // The test is >= and not >, so that an equal pair, which is a duplicate id, fails like a
    // descending one.
    if (MessageNumber(kBuiltInTexts[i - 1].id) >= MessageNumber(kBuiltInTexts[i].id)) return false;
  }
  // Comparing neighbours is enough: when each number is greater than the one before, no two rows
  // can share an id, however far apart they stand.
  return true;
}
// Stops the build when a row is added out of place or twice. Without it a repeated id would
// compile and one of its two texts would be lost without notice when the map is filled.
static_assert(InStrictIdOrder(), "one text per id, in id order");

// Copies the constant rows into the map that the string table is constructed from. MessageTable
// calls it once, so the cost of one string per row is paid a single time.
std::map<uint32_t, std::string> BuiltInTexts() {
  // Keyed by number because the ids have gaps, for example none between 111 and 113, so a row's
  // position in the array does not give its id.
  std::map<uint32_t, std::string> texts;
  // emplace keeps the entry already there when a key repeats, which is why the ids are proved
  // unique above. Each text is copied byte for byte up to its terminating zero, so the strings in
  // the map are still Windows-1252 and not UTF-8.
  for (const BuiltInText& entry : kBuiltInTexts) texts.emplace(MessageNumber(entry.id), entry.text);
  return texts;
}

// Builds the table on the first call instead of at program start, so code that runs during the
// static initialisation of another source file can already ask for a text.
const win32::StringTable& MessageTable() {
  // The language makes the initialisation of a local static happen once: threads that arrive
  // together on the first call wait until the table is complete. It is const, so it is not
  // replaced or refilled afterwards.
  static const win32::StringTable table(BuiltInTexts());
  return table;
}

}  // namespace

// Returns the stored text as it stands. SercosPhaseError keeps its %d, since no phase number is
// passed in here, and labels such as "Linea: " keep their trailing blank so that a value can
// follow directly. Every text in the table is far shorter than the default limit of 255, so the
// cut matters only to a caller that passes a smaller one. Windows-1252 uses one byte per
// character, so a cut cannot split a character.
std::string MessageText(MessageId id, size_t maxChars) {
  // The result is a string of the caller's own, so it can be extended with values and locations
  // without touching the shared table.
  return MessageTable().Load(MessageNumber(id), maxChars);
}
