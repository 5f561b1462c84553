// The e-mail profiles of comunication.txt and their composition: the keys and their codes,
// refusals of what would inject header lines or envelope commands, attachments, the 0600
// rule for passwords; composed mails checked by our parser and by Python's email package.
#include "server/remote/mail_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server/config/server_paths.h"
#include "server/records/event_log.h"
#include "server/remote/mime_message.h"
#include "server/testing/event_test_support.h"
#include "server/testing/machine_folder.h"

namespace {

// Each test gets its own machine folder. Write puts comunication.txt into it and Path names the
// file through Paths(), so both must mean the same place for the functions under test to read what
// was written.
class MailSettingsTest : public ::testing::Test {
 protected:
  // The mode is set by chmod after the write, so neither the umask nor the mode left by an earlier
  // Write decides it; the password checks depend on the exact bits.
  void Write(const std::string& text, mode_t mode = 0600) {
    server_testing::WriteWholeFile(machine.SystemFile("comunication.txt"), text);
    ::chmod(machine.SystemFile("comunication.txt").c_str(), mode);
  }
  static std::string Path() { return Paths().FileComunication; }
  // Gives an empty string while no log exists, so a check that something was not logged also holds
  // when nothing was.
  std::string Log() const {
    return server_testing::FileExists(EventLogPath())
               ? server_testing::ReadWholeFile(EventLogPath())
               : std::string();
  }

  server_testing::ScopedMachineFolder machine;
};

// The first number in a key is the profile, the second the recipient or attachment. Profile 1 is
// complete; profile 2 counts three recipients and two attachments but names only recipient 1 and
// Allegato_2_2; profile 3 has nothing but a sender name. The bytes F6 and E0 are ö and à in
// Latin-1.
constexpr const char* kProfiles =
    "[E-MAIL]\r\n"
    "Oggetto_1=Allarme mandrino\r\n"
    "Nome_Mittente_1=Linea 3\r\n"
    "Indirizzo_Mittente_1=linea3@example.com\r\n"
    "Nome_Destinatario_1_1=Manutenzione, turno\r\n"
    "Indirizzo_Destinatario_1_1=manut@example.com\r\n"
    "Numero_Destinatari_1=3\r\n"
    "Nome_Destinatario_1_2=Capo reparto\r\n"
    "Indirizzo_Destinatario_1_2=capo@example.com\r\n"
    "Nome_Destinatario_1_3=J\xF6rg\r\n"
    "Indirizzo_Destinatario_1_3=joerg@example.com\r\n"
    "Contenuto_1=Temperatura oltre il limite.\r\n"
    "Oggetto_2=Rapporto\r\n"
    "Nome_Mittente_2=Linea 3\r\n"
    "Indirizzo_Mittente_2=linea3@example.com\r\n"
    "Nome_Destinatario_2_1=Qualit\xE0\r\n"
    "Indirizzo_Destinatario_2_1=qualita@example.com\r\n"
    "Numero_Destinatari_2=3\r\n"
    "Numero_Allegati_2=2\r\n"
    "Allegato_2_2=C:\\SISTEMA\\report.bin\r\n"
    "Nome_Mittente_3=x\r\n"
    "[E-MAIL-Server]\r\n"
    "ServerPosta=127.0.0.1\r\n"
    "User=linea3\r\n"
    "Password=pw-at-rest\r\n"
    "[E-MAIL-Ricezione]\r\n"
    "POP=127.0.0.1\r\n"
    "User_1=linea3\r\n"
    "Password_1=pop-secret\r\n";

TEST_F(MailSettingsTest, ProfilesComposeWithTheirRecipientsAndAttachments) {
  Write(kProfiles);
  std::string bytes;
  // 131 is odd, so 256 steps in a row give every byte value once, zero, CR and LF among them; 5000
  // bytes hold 19 such rounds and 136 bytes more. An attachment cut at a zero or altered at a line
  // end would not compare equal.
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>((i * 131) & 0xFF);
  machine.WriteSystemFile("report.bin", bytes);

  ComposedMail mail;
  // The third argument goes straight behind Contenuto_1. Its bare LFs come out as CR LF, and the
  // lone dot stays a single dot, since doubling it belongs to the SMTP transfer and not to the
  // composition.
  ASSERT_EQ(ComposeProfileMail(Path(), 1, "\nT=85.0 C\n.\n", &mail), 0);
  EXPECT_EQ(mail.sender, "linea3@example.com");
  EXPECT_EQ(mail.recipients, (std::vector<std::string>{"manut@example.com", "capo@example.com",
                                                       "joerg@example.com"}));
  CMailMessage m;
  ASSERT_GT(m.Load(mail.text.data(), static_cast<int>(mail.text.size())), 0);
  EXPECT_STREQ(m.GetFieldValue("Subject"), "Allarme mandrino");
  // The name with a comma has to be quoted, or a reader would split it into two recipients.
  EXPECT_STREQ(m.GetFieldValue("To"),
               "\"Manutenzione, turno\" <manut@example.com>, Capo reparto <capo@example.com>, "
               "J\xF6rg <joerg@example.com>");
  EXPECT_EQ(m.Content(), "Temperatura oltre il limite.\r\nT=85.0 C\r\n.\r\n");

  // Three recipients counted, the second without its name: the first alone, still 0.
  ASSERT_EQ(ComposeProfileMail(Path(), 2, "", &mail), 0);
  EXPECT_EQ(mail.recipients, (std::vector<std::string>{"qualita@example.com"}));
  ASSERT_GT(m.Load(mail.text.data(), static_cast<int>(mail.text.size())), 0);
  std::vector<CMailPart*> leaves;
  ASSERT_EQ(m.CollectParts(&leaves), 2);  // the text and Allegato_2_2 only
  // Leaf 0 is the text, so the attachment is leaf 1, named by the last piece of its Windows path.
  EXPECT_EQ(leaves[1]->GetName(), "report.bin");
  EXPECT_EQ(leaves[1]->Content(), bytes);

  if (std::system("/usr/bin/python3 -c 'import email' 2>/dev/null") == 0) {
    std::string eml = machine.WriteSystemFile("m.eml", mail.text);
    // A failed assert makes Python exit with a status other than 0, which the check on the command
    // sees. The decoded attachment goes to the second argument, so that its bytes can be compared
    // on the C++ side.
    std::string script = machine.WriteSystemFile("check.py", R"PY(
import sys, email, email.policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
parts = list(m.iter_attachments())
assert len(parts) == 1, len(parts)
assert parts[0].get_filename() == 'report.bin'
open(sys.argv[2], 'wb').write(parts[0].get_content())
assert str(m['To']) == 'Qualità <qualita@example.com>', str(m['To'])
)PY");
    std::string out = machine.SystemFile("out.bin");
    ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + eml + " " + out).c_str()), 0);
    EXPECT_EQ(server_testing::ReadWholeFile(out), bytes);
  }
  // Debian's munpack, another reader, takes the attachment out under its name.
  if (std::system("command -v munpack >/dev/null") == 0) {
    std::string eml = machine.WriteSystemFile("m.eml", mail.text);
    std::string folder = machine.SystemFile("unpacked");
    ASSERT_EQ(std::system(
                  ("mkdir -p " + folder + " && munpack -q -C " + folder + " " + eml + " >/dev/null")
                      .c_str()),
              0);
    EXPECT_EQ(server_testing::ReadWholeFile(folder + "/report.bin"), bytes);
  }
}

TEST_F(MailSettingsTest, MissingAndUnsafeKeysRefuseTheComposition) {
  // Row by row the profile gains the next key, so the code tells the first one that is missing or
  // unfit. An address with a space gives 105, just like a missing one. A second recipient whose
  // address holds a comma gives 111 and stops the mail, whereas a second recipient without a name
  // merely ends the list, as profile 2 shows above.
  struct Case {
    const char* lines;
    int code;
  } cases[] = {
      {"Nome_Mittente_3=x\r\n", 101},
      {"Oggetto_3=s\r\n", 102},
      {"Oggetto_3=s\r\nNome_Mittente_3=n\r\n", 103},
      {"Oggetto_3=s\r\nNome_Mittente_3=n\r\nIndirizzo_Mittente_3=a@b\r\n", 104},
      {"Oggetto_3=s\r\nNome_Mittente_3=n\r\nIndirizzo_Mittente_3=a@b\r\nNome_Destinatario_3_1="
       "d\r\n",
       105},
      {"Oggetto_3=s\r\nNome_Mittente_3=n\r\nIndirizzo_Mittente_3=a@b\r\nNome_Destinatario_3_1=d\r\n"
       "Indirizzo_Destinatario_3_1=c d@e\r\n",
       105},
      {"Oggetto_3=s\r\nNome_Mittente_3=n\r\nIndirizzo_Mittente_3=a@b\r\nNome_Destinatario_3_1=d\r\n"
       "Indirizzo_Destinatario_3_1=d@e\r\nNumero_Destinatari_3=2\r\nNome_Destinatario_3_2=x\r\n"
       "Indirizzo_Destinatario_3_2=x@y,z@evil\r\n",
       111},
      {"Oggetto_3=s\r\nNome_Mittente_3=n\r\nIndirizzo_Mittente_3=a@b\r\nNome_Destinatario_3_1=d\r\n"
       "Indirizzo_Destinatario_3_1=d@e\r\nNumero_Allegati_3=1\r\nAllegato_3_1=C:"
       "\\SISTEMA\\none\r\n",
       112},
  };
  for (const Case& c : cases) {
    Write(std::string("[E-MAIL]\r\n") + c.lines);
    // A new object for each row, so the emptiness check shows that a refusal leaves no
    // half-composed text or recipients behind.
    ComposedMail mail;
    EXPECT_EQ(ComposeProfileMail(Path(), 3, "", &mail), c.code) << c.lines;
    EXPECT_TRUE(mail.text.empty() && mail.recipients.empty()) << c.lines;
  }
}

// A bare CR in the file ends the value there: what follows it never reaches a header.
TEST_F(MailSettingsTest, ABareCarriageReturnInjectsNothing) {
  Write(
      "[E-MAIL]\r\nOggetto_3=s\rBcc: x@evil\r\nNome_Mittente_3=n\r\nIndirizzo_Mittente_3=a@b\r\n"
      "Nome_Destinatario_3_1=d\rRCPT TO:<x@evil>\r\nIndirizzo_Destinatario_3_1=d@e\r\n");
  ComposedMail mail;
  // The result is 0 and not a refusal: the subject is read as "s" and the recipient's name as "d".
  ASSERT_EQ(ComposeProfileMail(Path(), 3, "", &mail), 0);
  EXPECT_EQ(mail.recipients, std::vector<std::string>{"d@e"});
  EXPECT_EQ(mail.text.find("evil"), std::string::npos) << mail.text;
}

TEST_F(MailSettingsTest, PasswordsOnlyFromAPrivateFile) {
  Write(kProfiles, 0600);
  SmtpServerSettings smtp;
  ASSERT_EQ(ReadSmtpServerSettings(Path(), &smtp), 0);
  EXPECT_EQ(smtp.user, "linea3");
  EXPECT_EQ(smtp.password, "pw-at-rest");
  Pop3Settings pop;
  EXPECT_EQ(ReadPop3Settings(Path(), 1, &pop), 0);
  EXPECT_EQ(pop.password, "pop-secret");
  EXPECT_EQ(ReadPop3Settings(Path(), 2, &pop), -202);

  Write(kProfiles, 0644);
  // The same object is filled a second time, so the empty user and password also prove that the
  // values of the first read were cleared.
  ASSERT_EQ(ReadSmtpServerSettings(Path(), &smtp), 0);
  EXPECT_EQ(smtp.server, "127.0.0.1");
  EXPECT_TRUE(smtp.user.empty() && smtp.password.empty());  // no login at all
  // SMTP can go on without a login, but POP3 cannot, so here the open file mode is an error.
  EXPECT_EQ(ReadPop3Settings(Path(), 1, &pop), -203);
  std::string log = Log();
  EXPECT_NE(log.find("comunication.txt"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw-at-rest"), std::string::npos);
  EXPECT_EQ(log.find("pop-secret"), std::string::npos);

  // Write falls back to mode 0600 here, so the codes come from the missing ServerPosta and POP
  // keys and not from the file's mode.
  Write("[E-MAIL-Server]\r\nUser=u\r\n");
  EXPECT_EQ(ReadSmtpServerSettings(Path(), &smtp), 109);
  Write("[E-MAIL-Ricezione]\r\n");
  EXPECT_EQ(ReadPop3Settings(Path(), 1, &pop), -201);
}

}  // namespace
