// The mail library: header fields and parameters, encoded words, the transfer decoders,
// multipart trees and their limits, messages written with Store read back, and messages
// that Python's email package and Debian's mpack build parsed to the leaves, types, names
// and bytes Python's email gives.
#include "server/remote/mime_message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/testing/bounded_run.h"

namespace {

// The length goes as an int beside the pointer, so the text may hold zero bytes and needs no end
// mark. The result is handed on unchanged: the bytes consumed, 0 for a text that cannot be read,
// or -1 for one nested too deep.
int LoadText(CMailPart* part, const std::string& text) {
  return part->Load(text.data(), static_cast<int>(text.size()));
}

// The coder is owned here and destroyed at the return, so the result leaves as a string of its
// own. The input is a view: the caller's text must live until the call ends.
std::string Decode(std::unique_ptr<MimeCoder> coder, std::string_view in) {
  coder->SetInput(in.data(), static_cast<int>(in.size()));
  return coder->Decoded();
}

TEST(MimeMessageTest, FieldsAndParameters) {
  CMailMessage m;
  std::string text =
      "Content-Type: text/plain; charset=\"iso-8859-1\"; name=report.txt\r\n"
      "Subject: =?iso-8859-1?Q?caf=E9_au?= =?iso-8859-1?Q?_lait?=\r\n"
      "X-Folded: one\r\n two\r\n"
      "no colon here\r\n"
      "\r\nbody";
  // Without a multipart type the body runs to the end of the text, so every byte counts as
  // consumed.
  ASSERT_EQ(LoadText(&m, text), static_cast<int>(text.size()));
  EXPECT_EQ(m.GetName(), "report.txt");
  EXPECT_TRUE(m.HasName());
  EXPECT_EQ(m.GetParameter("Content-Type", "charset"), "iso-8859-1");
  EXPECT_EQ(m.GetParameter("Content-Type", "char"), "");  // a prefix of a name is not it
  // Field names and parameter names are both matched without regard to case.
  EXPECT_EQ(m.GetParameter("content-type", "NAME"), "report.txt");
  // Two Q words around a blank join without it; =XX is the byte; '_' stays.
  EXPECT_STREQ(m.GetFieldValue("subject"), "caf\xE9_au_lait");
  // The value keeps the bytes of its charset, here \xE9 for an e with an acute accent, and is not
  // turned into UTF-8. The charset named in the encoded word is therefore kept beside it for
  // whoever shows the text.
  EXPECT_EQ(m.FindField("Subject")->charset, "iso-8859-1");
  // A folded value keeps its CR LF and the blank after it; unfolding is left to the reader of the
  // value.
  EXPECT_STREQ(m.GetFieldValue("X-Folded"), "one\r\n two");
  // The line without a colon is counted as a field with an empty name, so nothing of the header is
  // lost.
  ASSERT_EQ(m.Fields().size(), 4u);
  EXPECT_EQ(m.Fields()[3].name, "");
  EXPECT_EQ(m.Fields()[3].value, "no colon here");
  EXPECT_EQ(m.Content(), "body");
  // A missing field gives a null pointer and not an empty string, so callers must check it before
  // use.
  EXPECT_EQ(m.GetFieldValue("Missing"), nullptr);
}

// The number is chosen from the main type whatever its case, while GetMainType returns the word as
// it was written: "APPLICATION/pdf" gives 4 and "APPLICATION". A word without a slash, "x-foo",
// gives 7. With no Content-Type at all the part is text, number 0.
TEST(MimeMessageTest, MediaTypes) {
  struct Case {
    const char* header;
    int type;
    const char* main;
  } cases[] = {
      {"Content-Type: video/mp4\r\n", 3, "video"},
      {"Content-Type: APPLICATION/pdf\r\n", 4, "APPLICATION"},
      {"Content-Type: multipart/mixed\r\n", 5, "multipart"},
      {"Content-Type: x-foo\r\n", 7, "x-foo"},
      {"", 0, "text"},
  };
  for (const Case& c : cases) {
    CMailPart part;
    // The empty header makes the text "\r\nx": the blank line comes first, so the part has no
    // fields and the body "x".
    ASSERT_GT(LoadText(&part, std::string(c.header) + "\r\nx"), 0) << c.header;
    EXPECT_EQ(part.GetMediaType(), c.type) << c.header;
    EXPECT_EQ(part.GetMainType(), c.main) << c.header;
  }
}

// A soft break, '=' before CR LF, vanishes, and "=3d" counts like "=3D". Base64 skips line ends
// and needs no padding: "aGVsbG8gd29ybGQ" has 15 characters and still gives all 11 bytes. Of
// "aGk!aGk=" the first three characters give "hi" and the '!' ends the decoding.
TEST(MimeMessageTest, TransferDecoders) {
  struct Case {
    const char* encoding;
    std::string in;
    std::string out;
  } cases[] = {
      {"quoted-printable", "soft=\r\nbreak =3D =3d =d3", "softbreak = = d3"},
      {"quoted-printable", "end=4", "end"},  // '=' among the last two ends it
      {"quoted-printable", "x=41", "xA"},
      {"base64", "aGVs\r\nbG8=", "hello"},
      {"base64", "aGVsbG8gd29ybGQ", "hello world"},
      {"BASE64", "aGk!aGk=", "hi"},  // stops at a character outside the alphabet
      {"x-unknown", "=41", "=41"},   // kept undecoded
      {"", "=41", "=41"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Decode(FindTransferCoder(c.encoding), c.in), c.out) << c.encoding << " " << c.in;
}

// The CR LF before a boundary line belongs to the boundary, so "preamble" and "hello" come without
// it. The text after the closing boundary is not read.
TEST(MimeMessageTest, MultipartLeavesInOrder) {
  std::string text =
      "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
      "preamble\r\n--XX\r\n"
      "Content-Type: text/plain\r\n\r\nhello\r\n"
      "--XX\r\n"
      "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n"
      "--XX--\r\nepilogue";
  CMailMessage m;
  int consumed = LoadText(&m, text);
  // Loading stops after "--XX--\r\n", so the count falls short of the text by the 8 characters of
  // "epilogue".
  EXPECT_EQ(consumed, static_cast<int>(text.size() - std::string("epilogue").size()));
  EXPECT_EQ(m.Content(), "preamble");
  std::vector<CMailPart*> leaves;
  // The container is not collected itself, only its two leaves in the order of the text. The
  // pointers belong to the message's tree: they are not deleted here and may be used only while m
  // lives.
  ASSERT_EQ(m.CollectParts(&leaves), 2);
  EXPECT_EQ(leaves[0]->Content(), "hello");
  EXPECT_EQ(leaves[1]->GetName(), "a.pdf");
  // Content is already decoded: "JVBERi0=" gives the five bytes "%PDF-".
  EXPECT_EQ(leaves[1]->Content(), "%PDF-");
  char buffer[3];
  // GetContent copies no more than the size it is given and adds no terminator, which is why the
  // string below is built with its length.
  EXPECT_EQ(leaves[1]->GetContent(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "%PD");
}

TEST(MimeMessageTest, MalformedAndHostileInput) {
  CMailMessage m;
  // A header line must end in CR LF. Without it nothing is consumed, and the same holds for a
  // folded line that breaks off.
  EXPECT_EQ(LoadText(&m, "Subject: no line end"), 0);
  EXPECT_EQ(LoadText(&m, "Subject: x\r\n folded without end"), 0);
  EXPECT_EQ(m.Load(nullptr, 0), 0);
  // A missing closing boundary: the whole text is consumed, the child kept.
  std::string open =
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nhi";
  EXPECT_EQ(LoadText(&m, open), static_cast<int>(open.size()));
  std::vector<CMailPart*> leaves;
  ASSERT_EQ(m.CollectParts(&leaves), 1);
  EXPECT_EQ(leaves[0]->Content(), "hi");

  // Each level opens a multipart with a boundary of its own and at once starts its first part; no
  // boundary is ever closed. After the last level an empty header and "leaf" follow, so nested(2)
  // gives b0 around b1 around the leaf.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i)
      text += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
              std::to_string(i) + "\r\n";
    return text + "\r\nleaf";
  };
  // Nesting beyond kMimeMaxDepth gives -1, which keeps a small text from driving the parser as
  // deep as it likes. Exactly kMimeMaxDepth levels must still load in full, as checked next.
  EXPECT_EQ(LoadText(&m, nested(1000)), -1);
  CMailMessage ok;
  std::string fine = nested(kMimeMaxDepth);
  EXPECT_EQ(LoadText(&ok, fine), static_cast<int>(fine.size()));

  // Encoded words cut short or malformed stay text or decode what is there.
  for (const char* subject : {"=?", "=?x", "=?x?", "=?x?Q", "=?x?Z?abc?=", "=?x?B?",
                              "=?x?Q?=", "=?x?Q?a=?=", "a =?x?B?////?= b"}) {
    std::string t = std::string("Subject: ") + subject + "\r\n\r\n";
    // A bad encoded word never fails the load; the header around it is still good.
    EXPECT_GT(LoadText(&m, t), 0) << subject;
  }
  // Each '/' stands for 63, so "////" is 24 set bits or three bytes 0xFF. The blanks stay here
  // because they stand between an encoded word and plain text, not between two encoded words.
  EXPECT_STREQ(m.GetFieldValue("Subject"), "a \xFF\xFF\xFF b");
}

// A peer's mail of many lines without a colon before a large body (the POP3 limit allows 64
// MB): each line is a field, and the search for its colon stays on its line. A search that ran
// on into the body took minutes here; the load is given a bound far above its own time.
TEST(MimeMessageTest, ManyFieldsBeforeALargeBodyLoadInBoundedTime) {
  // Were the search for a colon to run on into the body, each of the 200000 lines would scan 32
  // MB, about 6.7e12 bytes in all.
  constexpr int kLines = 200000;
  // The text and the outcome are shared and captured by value, so they live as long as the work
  // does, even when it outlasts the bound and the test has returned.
  auto text = std::make_shared<std::string>();
  for (int i = 0; i < kLines; ++i) *text += "x\r\n";
  *text += "\r\n";
  const size_t bodyStart = text->size();
  text->append(32u << 20, 'b');
  struct Outcome {
    int result = 0;
    size_t fields = 0, content = 0;
  };
  auto outcome = std::make_shared<Outcome>();
  // The assertion leaves the test on a timeout, so the outcome is not read while the load may
  // still be writing it.
  ASSERT_TRUE(FinishesWithin(std::chrono::seconds(120),
                             [text, outcome] {
                               CMailMessage m;
                               outcome->result = LoadText(&m, *text);
                               outcome->fields = m.Fields().size();
                               outcome->content = m.Content().size();
                             }))
      << "a header of " << kLines << " lines before a large body did not load in 120 s";
  EXPECT_EQ(outcome->result, static_cast<int>(text->size()));
  EXPECT_EQ(outcome->fields, static_cast<size_t>(kLines));
  EXPECT_EQ(outcome->content, text->size() - bodyStart);
}

// Cut, flipped and spliced copies of a nested message: a result or 0/-1 each, the content
// never larger than the text (ASan and UBSan see every read).
TEST(MimeMessageTest, MangledMessagesNeverOverrun) {
  // The base has what the parser treats specially: a quoted and a bare boundary, two encoded words
  // side by side, one multipart inside another and both transfer encodings.
  const std::string base =
      "Content-Type: multipart/mixed; boundary=\"o\"\r\nSubject: =?x?Q?a=3Db?= =?x?B?YWJj?=\r\n\r\n"
      "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\nq=3D=\r\np=\r\n--i\r\n"
      "Content-Transfer-Encoding: base64\r\nContent-Type: image/png; name=\"a\"\r\n\r\n"
      "iVBORw0KGgo=\r\n--i--\r\n\r\n--o--\r\n";
  // The fixed seed gives the same sequence at every run, so a failing round can be repeated.
  std::mt19937 rng(11);
  const char alphabet[] = "\r\n-=?:;\" oiQB_x";
  for (int round = 0; round < 4000; ++round) {
    std::string t = base;
    // One to four changes a round: round 0 makes one, round 3 makes four, round 4 one again.
    for (int k = 0; k < 1 + round % 4; ++k) {
      size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0:
          // The subtracted 1 leaves out the literal's terminating zero.
          t[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          t.erase(at, 1 + rng() % 8);
          break;
        default:
          // A piece of up to 12 characters is copied elsewhere in the text, which can double a
          // boundary or set a header into a body.
          t.insert(at, t.substr(rng() % t.size(), 1 + rng() % 12));
          break;
      }
      // An erase can take the last character, and the next change would then divide by a size of
      // zero.
      if (t.empty()) t = "x";
    }
    // The cut may fall anywhere from an empty text to the whole of it.
    t.resize(rng() % (t.size() + 1));
    std::vector<char> exact(t.begin(), t.end());  // no slack after the text for ASan
    CMailMessage m;
    int r = m.Load(exact.data(), static_cast<int>(exact.size()));
    ASSERT_LE(r, static_cast<int>(exact.size()));
    std::vector<CMailPart*> leaves;
    // The tree is walked after a failed load too: it must be fit to use whatever Load returned.
    m.CollectParts(&leaves);
    for (CMailPart* leaf : leaves) ASSERT_LE(leaf->Content().size(), exact.size());
  }
}

TEST(MimeMessageTest, StoreParsesBackEqual) {
  CMailMessage m;
  m.AddField("From", "J\xF6rg M\xFCller <joerg@example.com>", "iso-8859-1");
  // The literal is split after \xFC and \xDF because the 'f' and 'e' that follow are hex digits
  // and would be read into the escape. The subject holds '=', '?', '_' and blanks, which have a
  // meaning of their own inside an encoded word.
  m.AddField("Subject",
             "Pr\xFC"
             "fbericht f\xFCr Achse X = 5 ? _ gr\xF6\xDF"
             "er",
             "iso-8859-1");
  // The '=' in the boundary calls for the quotes. "=_" cannot arise in quoted-printable or base64
  // output, so no encoded body can be taken for this boundary.
  m.AddField("Content-Type", "multipart/mixed; boundary=\"=_b1\"");
  CMailPart* text = m.AddChildForType("text");
  text->AddField("Content-Type", "text/plain; charset=iso-8859-1");
  text->AddField("Content-Transfer-Encoding", "quoted-printable");
  // Each line tries one rule of quoted-printable: a '=' to escape, a lone '.', a blank at the line
  // end, a line of 301 characters that needs soft breaks, and bytes above 0x7F.
  std::string body = "Zeile eins = gleich\r\n.\r\ntrailing blank \r\n" + std::string(200, 'w') +
                     " " + std::string(100, 'y') + "\r\n\xE4\xF6\xFC\r\n";
  text->SetContent(body);
  CMailPart* bin = m.AddChildForType("application");
  bin->AddField("Content-Type", "application/octet-stream; name=\"data.bin\"");
  bin->AddField("Content-Transfer-Encoding", "base64");
  std::string bytes;
  // The low eight bits of i * 7 run through all 256 values, since 7 is odd. The 1000 bytes make
  // 1336 base64 characters, so the encoder must break lines.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
  bin->SetContent(bytes);

  std::string stored;
  m.Store(&stored);
  // GetLength must agree with what Store writes to the byte.
  EXPECT_EQ(m.GetLength(), static_cast<int>(stored.size()));
  // Body lines stay within 76 columns and no line is a lone '.' (header lines are not folded).
  for (size_t start = stored.find("\r\n\r\n"), end;
       (end = stored.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(end - start, 76u) << stored.substr(start, end - start);
    EXPECT_NE(stored.substr(start, end - start), ".");
  }
  EXPECT_EQ(stored.find("Subject: =?iso-8859-1?"), 0u + stored.find("Subject:"));

  CMailMessage back;
  ASSERT_EQ(LoadText(&back, stored), static_cast<int>(stored.size()));
  // In memory the fields hold plain bytes and only the stored text holds encoded words, so the two
  // messages can be compared directly.
  EXPECT_STREQ(back.GetFieldValue("From"), m.GetFieldValue("From"));
  EXPECT_STREQ(back.GetFieldValue("Subject"), m.GetFieldValue("Subject"));
  EXPECT_EQ(back.GetBoundary(), "=_b1");
  std::vector<CMailPart*> leaves;
  ASSERT_EQ(back.CollectParts(&leaves), 2);
  EXPECT_EQ(leaves[0]->Content(), body);
  EXPECT_EQ(leaves[1]->GetName(), "data.bin");
  EXPECT_EQ(leaves[1]->Content(), bytes);
}

TEST(MimeMessageTest, WriteToFileOwnerOnly) {
  win32::testing::TempFolder folder;
  CMailPart part;
  std::string bytes(1500, 'z');
  // A zero byte in the middle shows that the content is written by its length and not as a C
  // string.
  bytes[700] = '\0';
  part.SetContent(bytes);
  std::string path = folder.File("out.bin");
  // The file exists already and is made readable by others just below. WriteToFile must replace
  // its bytes and also narrow its mode, which a mode given only at creation would not do.
  folder.Write("out.bin", "old content that is longer than nothing");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(part.WriteToFile(path.c_str()));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CMailPart empty;
  std::string untouched = folder.File("none");
  // A part without content reports success and creates no file.
  EXPECT_TRUE(empty.WriteToFile(untouched.c_str()));
  EXPECT_NE(::access(untouched.c_str(), F_OK), 0);
  EXPECT_FALSE(part.WriteToFile(folder.File("no/such/dir").c_str()));
}

// Python's email package builds the messages and says what each leaf is; ours must agree.
TEST(MimeMessageTest, AgreesWithPythonEmail) {
  // Without Python there is nothing to compare with, so the test is skipped and not failed.
  if (std::system("/usr/bin/python3 -c 'import email' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3 is not installed";
  win32::testing::TempFolder folder;
  // The script writes m0.eml and m1.eml, then goes on with m2.eml and later ones if they are
  // there. For each it writes a .txt: the subject in hex on the first line, then a line a leaf
  // with its type, its file name or '-', and its bytes in hex.
  std::string script = folder.Write("build.py", R"PY(
import email, os, sys, random
from email.message import EmailMessage
from email.policy import SMTP
from email.header import Header
out = sys.argv[1]
rng = random.Random(7)
msgs = []
m = EmailMessage(policy=SMTP)
m['Subject'] = 'Prüfbericht-für-Achse-Ä'  # blanks: Python writes '_', which we keep
m['From'] = 'Jörg <j@example.com>'
m.set_content('Grüße aus der Werkstatt\n=Gleich\n' + 'lang ' * 40 + '\n.\n',
              charset='iso-8859-1', cte='quoted-printable')
m.add_attachment(bytes(rng.randrange(256) for _ in range(3000)), maintype='application',
                 subtype='pdf', filename='report.pdf')
m.add_attachment(bytes(range(256)) * 3, maintype='application', subtype='octet-stream',
                 filename='data.bin')
msgs.append(m)
a = EmailMessage(policy=SMTP)
a['Subject'] = Header('Ünïcödé subject', 'utf-8').encode()
a.set_content('plain text\n')
a.add_alternative('<p>html</p>\n', subtype='html')
outer = EmailMessage(policy=SMTP)
outer['Subject'] = 'nested'
outer.make_mixed()
outer.attach(a)
outer.add_attachment(b'tail bytes', maintype='application', subtype='x-tail', filename='t.bin')
msgs.append(outer)
for i, msg in enumerate(msgs):
    with open(f'{out}/m{i}.eml', 'wb') as f:
        f.write(msg.as_bytes())
# The messages mpack wrote (m2, m3, ...), read as they are.
i = len(msgs)
while os.path.exists(f'{out}/m{i}.eml'):
    msgs.append(email.message_from_binary_file(open(f'{out}/m{i}.eml', 'rb'), policy=SMTP))
    i += 1
for i, msg in enumerate(msgs):
    with open(f'{out}/m{i}.txt', 'w') as f:
        f.write(str(msg['Subject']).encode('utf-8').hex() + '\n')
        for part in msg.walk():
            if part.is_multipart():
                continue
            payload = part.get_payload(decode=True)
            if part.get_content_maintype() == 'text':
                payload = payload.replace(b'\r\n', b'\n')
            f.write(part.get_content_type() + ' ' + (part.get_filename() or '-') + ' ' +
                    payload.hex() + '\n')
)PY");
  // Debian's mpack, another writer: a PDF with a text part before it, and binary bytes alone;
  // in CR LF lines, as they travel.
  int messages = 2;
  // mpack is optional; without it only Python's two messages are compared.
  if (std::system("command -v mpack >/dev/null") == 0) {
    // The zero byte is added as a string of length 1, because inside the literal it would end the
    // text.
    std::string pdf = "%PDF-1.4\n" + std::string(1, '\0') + "\xff\xfe stream\n";
    for (int i = 0; i < 2000; ++i) pdf += static_cast<char>((i * 151) & 0xFF);
    std::string binary;
    // The i / 256 shifts each block of 256 bytes by one, so the blocks differ and a lost or
    // swapped one shows.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7 + i / 256) & 0xFF);
    folder.Write("r.pdf", pdf);
    folder.Write("dati.bin", binary);
    folder.Write("note.txt", "Rapporto del turno\n");
    std::string f = folder.Path();
    // sed puts a CR before each line feed. The steps are joined with &&, so a failure in any of
    // them fails the assertion.
    ASSERT_EQ(std::system(("cd " + f + " && mpack -s Rapporto -d note.txt -c application/pdf " +
                           "-o m2.lf r.pdf && mpack -s Dati -o m3.lf dati.bin && " +
                           "sed 's/$/\\r/' m2.lf > m2.eml && sed 's/$/\\r/' m3.lf > m3.eml")
                              .c_str()),
              0);
    messages = 4;
  }
  // This must come after mpack: the script looks for the .eml files from m2 on as it runs.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + folder.Path()).c_str()), 0);
  // Hex keeps zero bytes and line ends out of the compared lines. The characters are taken as
  // unsigned, or a byte above 0x7F would give a negative index.
  auto hex = [](std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) h += {digits[c >> 4], digits[c & 15]};
    return h;
  };
  for (int i = 0; i < messages; ++i) {
    std::ifstream eml(folder.File("m" + std::to_string(i) + ".eml"), std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(eml), {});
    std::ifstream expected(folder.File("m" + std::to_string(i) + ".txt"));
    std::string subject;
    std::getline(expected, subject);
    CMailMessage m;
    ASSERT_GT(LoadText(&m, text), 0) << i;
    if (i == 0) EXPECT_EQ(hex(m.GetFieldValue("Subject")), subject);
    std::vector<CMailPart*> leaves;
    m.CollectParts(&leaves);
    std::vector<std::string> ours;
    for (CMailPart* leaf : leaves) {
      // A part without a Content-Type is text/plain by the MIME default, which is also what Python
      // reports.
      const char* field = leaf->GetFieldValue("Content-Type");
      std::string type = field == nullptr ? "text/plain" : field;
      type = type.substr(0, type.find(';'));
      std::string name = leaf->GetParameter("Content-Disposition", "filename");
      std::string bytes(leaf->Content());
      // Python's email gives text payloads with bare line feeds.
      if (type.starts_with("text/"))
        for (size_t at; (at = bytes.find("\r\n")) != std::string::npos;) bytes.erase(at, 1);
      // The line is built just as the script builds it, with '-' for a missing name, so whole
      // lines can be compared.
      ours.push_back(type + " " + (name.empty() ? "-" : name) + " " + hex(bytes));
    }
    std::vector<std::string> theirs;
    for (std::string line; std::getline(expected, line);) theirs.push_back(line);
    EXPECT_EQ(ours, theirs) << "message " << i;
  }
}

}  // namespace
