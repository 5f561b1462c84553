/*
 * Pins message texts byte for byte, and the cutting of a text to a caller's limit. The texts are
 * looked up by id and compared with literals written out here, so a change of encoding or a
 * trimmed blank in the table shows up as a failure.
 */
#include "server/records/message_ids.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The texts whose bytes are easy to lose: Windows-1252 characters, quotes, double and
// trailing blanks, and one text of each part of the server that reports.
TEST(MessageIdsTest, TextsKeepTheirBytes) {
  struct Case {
    MessageId id;
    std::string text;
  };
  // Spellings are expected exactly as they stand. A hex escape runs on over any hex digits after
  // it, so the character following one must not be such a digit; here a blank or the closing quote
  // ends it.
  const Case cases[] = {
      {MessageId::PeripheralsCaption, "Periferiche Velomarch\x99"},
      {MessageId::HandlesExhausted, "Handler non pi\xF9 disponibile"},
      {MessageId::KernelInitialisationFailed,
       "Inizializzazione con sistema \"Kernel\" non avvenuta"},
      {MessageId::FieldbusIoError, "Errore di comunicazione su IO digitali \"Fieldbus\""},
      {MessageId::AxisNameLabel, "Nome  asse: "},
      {MessageId::TimeoutLabelNotFound, "Label di TIMEOUT non trovata "},
      {MessageId::SystemInitialisationError, "Errore nell'inizializzazione del sistema "},
      {MessageId::PartProgramLabel, "Part Pogram:"},
      {MessageId::EmergencyOn, "Emergenza inserita!!!"},
      {MessageId::NegativeOvertravel, "Oltre corsa negativo"},
      {MessageId::WouLabelNotFound, "Label di WOU non trovata"},
      {MessageId::FieldBusComError, "Com Field Bus in Error = "},
      {MessageId::PlcParameterError, "Errore nei parametri PLC"},
      {MessageId::AxisPositioningError, "Anomalia asse in posizionamento:"},
      {MessageId::TwinCatOutputBytesWrong, "TwinCAT non avviato o numero bytes output errato"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageText(c.id), c.text) << MessageNumber(c.id);
  }
}

TEST(MessageIdsTest, TextsAreCutToTheCallersBuffer) {
  // The limit counts characters: "Errore nel" is exactly ten.
  EXPECT_EQ(MessageText(MessageId::ProgramErrorCaption, 10), "Errore nel");
  EXPECT_EQ(MessageText(MessageId::ProgramErrorCaption, 0), "");
  EXPECT_EQ(MessageText(MessageId::LineLabel, 100), "Linea: ");
}

}  // namespace
