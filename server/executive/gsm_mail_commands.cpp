// The GSM and e-mail service's handler: SMS sent and read over the modem's AT dialogue, calls
// awaited, mail sent and read. A call advances a request by one reply byte or one action and
// keeps its progress in the request record; the walk calls it again on the next wake.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/lock.h"
#include "server/config/server_paths.h"
#include "server/executive/comm_services.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/number_format.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/remote/mail_receive.h"
#include "server/remote/mail_settings.h"
#include "server/remote/modem_call.h"
#include "server/remote/modem_dialogue.h"
#include "server/remote/modem_listing.h"
#include "server/remote/modem_settings.h"
#include "server/remote/remote_channels.h"
#include "server/remote/sms_pdu.h"
#include "server/remote/smtp_client.h"

namespace {

// Room in the array StoreNumbers hands to the number parser, so one text yields at most this many
// values.
constexpr int kMaxNumbers = 63;
// Result of an SMS request that finds another SMS dialogue on the modem. EndSms tells it apart
// because the modem flags then belong to that other dialogue and must stay as they are.
constexpr int16_t kAnotherSms = -9999;
constexpr double kWmsModemBusy = -99999.0;

// Null until SetCommServiceNumberParser installs one; StoreNumbers then takes every text as
// holding no numbers.
CommServiceNumberParser g_parseNumbers = nullptr;

// The request of a command, read and written back whole.
struct Request {
  CommandRecord* command;
  GsmRequest r{};
  // Works on a copy: a changed field is lost for the next call unless Save runs. The command's
  // requestArgument must not be null, which RunGsmMailCommand checks before it builds one.
  explicit Request(CommandRecord* c) : command(c) {
    std::memcpy(&r, c->requestArgument->data, sizeof r);
  }
  void Save() const { std::memcpy(command->requestArgument->data, &r, sizeof r); }
};

// Asks for another pass after a reply byte was used, since more bytes may already be waiting.
// Steps that have just sent a command, or found no byte, return without it.
void Wake() { SignalCommService(CommService::Gsm); }

// The result written and the command completed.
void Finish(Request& q, double result) {
  q.Save();
  (void)ServiceResultWriter(*q.command).Store(q.r.r2, result);
  CompleteCommand(q.command);
}

// Gives the modem back after an SMS listing. Unlike ClearCallCapture it leaves the captured caller
// number and ring state alone.
void ResetDialogue(CSerialPort& port) {
  DrainModemInput(port);
  port.call.smsInProgress = 0;
  ResetListing(port.listing);
  port.call.waitingForReply = kModemIdle;
}

void ResetAndFinish(CSerialPort& port, Request& q, double result) {
  ResetDialogue(port);
  Finish(q, result);
}

void ClearCallCapture(CSerialPort& port) {
  port.call.waitingForReply = kModemIdle;
  DrainModemInput(port);
  port.call.callSeen = 0;
  port.call.ringMatch = 0;
  std::memset(port.call.ringLetters, 0, sizeof port.call.ringLetters);
  std::memset(port.call.callerNumber, 0, sizeof port.call.callerNumber);
  port.call.callerPosition = 0;
}

// ---- SMS ----

// The destination and the text of an SMS request: false (result 1) when either is missing.
bool SmsParts(const Request& q, const GsmModemSettings& modem, std::string* destination,
              std::string* text) {
  const std::string& path = Paths().FileComunication;
  // A value of 0 means no direct number: the destination comes from the phone book, whose entries
  // are read from 1 while the request's index starts at 0. Any other value is the number itself,
  // so 39055 becomes "+39055" once the padding blanks are stripped.
  if (q.r.value == 0.0) {
    if (!ReadPhoneBookNumber(path, static_cast<int16_t>(q.r.r1.index + 1), modem, destination)) {
      return false;
    }
  } else {
    std::string number = FormatNumberField(20, 0, q.r.value);
    number.erase(0, number.find_first_not_of(' '));
    *destination = "+" + number;
  }
  if (!ReadSmsMessageText(path, static_cast<int16_t>(q.r.number), modem, text)) return false;
  // The request's own text follows the text read from the file. strnlen bounds it because the
  // field may be full, with no terminating zero.
  text->append(q.r.text, strnlen(q.r.text, sizeof q.r.text));
  return true;
}

// Runs twice for each message: step 0 of RunSms needs the length and step 2 the hex text. The PDU
// is not kept between the calls, so both builds must give the same one; the request fields that
// feed it must not change in between.
bool BuildPdu(const Request& q, SmsSubmitPdu* pdu) {
  std::string destination;
  std::string text;
  const GsmModemSettings modem = ReadGsmModemSettings(Paths().FileComunication);
  if (!SmsParts(q, modem, &destination, &text)) return false;
  return BuildSmsSubmitPdu(modem.serviceCenterNumber, destination, text, pdu);
}

void SendCommand(CSerialPort& port, const std::string& text) {
  (void)SendModemCommand(port, static_cast<int16_t>(text.size()), text.c_str(), kModemReplyAwaited);
}

// The request's end: the next phone-book number after a sent message, else its result.
void EndSms(CSerialPort& port, Request& q, double result) {
  q.r.progress = 0;
  q.r.second = 0;
  // Sending from the phone book repeats the whole dialogue for each entry. With 3 entries the
  // index runs 0, 1, 2; after the third message it is 3, the test below fails and the command ends
  // with 0. A failed message ends the run at once with result 1.
  if (q.r.value == 0.0 && result == 0.0) {
    ++q.r.r1.index;
    const GsmModemSettings modem = ReadGsmModemSettings(Paths().FileComunication);
    if (q.r.r1.index < modem.phoneBookEntries) {
      // Without this, step 0 of the next entry would take its own flag for another SMS and end
      // with kAnotherSms.
      port.call.smsInProgress = 0;
      q.Save();
      Wake();
      return;
    }
  }
  if (result != kAnotherSms) {
    port.call.waitingForReply = kModemIdle;
    port.call.smsInProgress = 0;
  }
  Finish(q, result);
}

void RunSms(CSerialPort& port, Request& q) {
  uint8_t b = 0;
  switch (q.r.progress) {
    case 0: {
      if (port.call.smsInProgress != 0) return EndSms(port, q, kAnotherSms);
      port.call.smsInProgress = 1;
      SmsSubmitPdu pdu;
      if (!BuildPdu(q, &pdu)) return EndSms(port, q, 1);
      SendCommand(port, "AT+cmgs=" + std::to_string(pdu.cmgsLength) + "\r\n");
      q.r.second = 0;
      q.r.progress = 1;
      q.Save();
      return;
    }
    case 1:  // the prompt: LF, '>', blank
      if (port.GetByte(&b) != 1) return;
      // The reply CR LF '>' blank runs 0, 1, 2 and on to step 2. State 1 skips anything before
      // '>', so a line end left from an earlier reply does not upset the match.
      if (q.r.second == 0 && b == '\n') {
        q.r.second = 1;
      } else if (q.r.second == 1 && b == '>') {
        q.r.second = 2;
      } else if (q.r.second == 2) {
        if (b == ' ') {
          q.r.second = 0;
          q.r.progress = 2;
          port.call.waitingForReply = kModemIdle;
        } else {
          q.r.second = 1;
        }
      }
      q.Save();
      Wake();
      return;
    case 2: {
      SmsSubmitPdu pdu;
      if (!BuildPdu(q, &pdu)) return EndSms(port, q, 1);
      // The closing byte 0x1A is Ctrl-Z, which tells the modem that the message is complete and
      // may be sent.
      SendCommand(port, std::string(pdu.hex) + "\x1a");
      q.r.progress = 3;
      q.r.second = 0;
      q.Save();
      return;
    }
    case 3: {
      // "+CMGS: n" and then "OK" is sent; "+CMS ERROR", "ERROR" or any other line is not.
      if (port.GetByte(&b) != 1) return;
      // A reference into the request copy, so the new state is kept by the Save below.
      int16_t& s = q.r.second;
      bool failed = false;
      bool sent = false;
      // Example: CR LF "+CMGS: 12" CR LF CR LF "OK" goes 0, 1 at LF, 2 at '+', then 3 to 6 over
      // "CMGS", 7 at the line's end and 8 at 'O'; 'K' means sent. "+CMS ERROR" fails in state 4,
      // where 'S' meets the expected 'G'.
      switch (s) {
        case 0:
          if (b == '\n') s = 1;
          break;
        case 1:
          if (b == '+') {
            s = 2;
          } else {
            failed = true;
          }
          break;
        case 2:
        case 3:
        case 4:
        case 5: {
          static constexpr char kConfirmation[] = "CMGS:";
          if (b == static_cast<uint8_t>(kConfirmation[s - 2])) {
            s = static_cast<int16_t>(s + 1);
          } else {
            failed = true;
          }
          break;
        }
        case 6:  // the confirmation's line, up to its end
          if (b == '\n') s = 7;
          break;
        case 7:  // the final result line
          if (b == 'O') {
            s = 8;
          } else if (b != '\r' && b != '\n') {
            failed = true;
          }
          break;
        case 8:
          if (b == 'K') {
            sent = true;
          } else {
            failed = true;
          }
          break;
        default:
          failed = true;
      }
      if (failed || sent) {
        port.call.waitingForReply = kModemIdle;
        return EndSms(port, q, sent ? 0 : 1);
      }
      q.Save();
      Wake();
      return;
    }
    default:
      return EndSms(port, q, 1);
  }
}

// ---- WMS ----

// Writes values into the variables first..last of a range, as many as it holds.
int StoreRange(CommandRecord& command, const ServiceVariable32& first,
               const ServiceVariable32& last, const double* values, int count) {
  // Kind 0 marks a range that was not given. With first index 10, last index 12 and 6 values,
  // three are stored and 3 is returned; the rest are dropped.
  if (first.kind == 0) return 0;
  ServiceResultWriter writer(command);
  int stored = 0;
  for (int32_t index = first.index; stored < count && index <= last.index; ++index) {
    (void)writer.Store(first.kind, index, values[stored]);
    ++stored;
  }
  return stored;
}

void StoreNumbers(Request& q, const char* text) {
  double values[kMaxNumbers] = {};
  const int found = g_parseNumbers != nullptr ? g_parseNumbers(text, values) : 0;
  // The count written to r5 is of the numbers stored, not of those found: 5 numbers in a text with
  // room for 3 give 3.
  const int stored = StoreRange(*q.command, q.r.r6, q.r.r7, values, found);
  (void)ServiceResultWriter(*q.command).Store(q.r.r5, stored);
}

// "2026/12/14 5:25:4": year, month, day, hour, minute, second.
void StoreSmsDate(Request& q, const char* stamp) {
  int v[6] = {};
  // A stamp that does not yield all six fields leaves the date variables untouched.
  if (std::sscanf(stamp, "%d/%d/%d %d:%d:%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
    return;
  }
  const double values[6] = {double(v[0]), double(v[1]), double(v[2]),
                            double(v[3]), double(v[4]), double(v[5])};
  (void)StoreRange(*q.command, q.r.r3, q.r.r4, values, 6);
}

// Sends one delete per call. RunWms reads its reply in states 23 and 24 and comes back here, until
// the plan has no index left and the command completes.
void SendNextDelete(CSerialPort& port, Request& q) {
  int32_t index = 0;
  if (!NextDelete(port.listing, &index)) {
    ResetDialogue(port);
    q.Save();
    CompleteCommand(q.command);  // the result variable keeps the listed count
    return;
  }
  SendCommand(port, "AT+cmgd=" + std::to_string(index) + "\r\n");
  q.r.second = 23;
  q.Save();
}

// The step stays at the listing's while deletes follow: their replies are read there.
void EndListing(CSerialPort& port, Request& q) {
  port.call.waitingForReply = kModemIdle;
  // Taken now because ResetDialogue resets the listing.
  const int32_t listed = port.listing.listedCount;
  (void)ServiceResultWriter(*q.command).Store(q.r.r2, listed);
  if (listed == 0) {
    ResetDialogue(port);
    q.Save();
    CompleteCommand(q.command);
    return;
  }
  // The mode picks the message to hand over and what to delete afterwards. 99, -99 and -999 read
  // the last one listed, other modes the first. Then -1 deletes the first, -99 the last and -999
  // all; 99 and the remaining modes delete nothing.
  const int32_t mode = q.r.number;
  const bool last = mode == 99 || mode == -99 || mode == -999;
  const char* pdu = last ? port.listing.pdu : port.listing.firstPdu;
  if (pdu[0] == '\0') return ResetAndFinish(port, q, 0);
  SmsDeliver sms;
  DecodeSmsDeliverPdu(pdu, &sms);
  (void)ServiceResultWriter(*q.command).Store(q.r.r1, std::atof(sms.sender));
  StoreSmsDate(q, sms.timeStamp);
  StoreNumbers(q, sms.text);
  const int32_t plan = mode == -1     ? kDeleteFirst
                       : mode == -99  ? kDeleteLast
                       : mode == -999 ? kDeleteAll
                                      : 0;
  if (plan == 0 || PlanDeletes(port.listing, plan) == 0) {
    ResetDialogue(port);
    q.Save();
    CompleteCommand(q.command);
    return;
  }
  SendNextDelete(port, q);
}

void RunWms(CSerialPort& port, Request& q) {
  uint8_t b = 0;
  int16_t& s = q.r.second;
  switch (q.r.progress) {
    case 0:
      // A busy modem ends the request at once with kWmsModemBusy instead of queueing behind the
      // other use. The dialogue is not reset, since it belongs to someone else.
      if (port.call.smsInProgress != 0 || port.call.waitingForReply != kModemIdle ||
          port.call.ringMatch != 0) {
        return Finish(q, kWmsModemBusy);
      }
      // A listing still marked as running is cleared here and answered with -999, so that a later
      // request can start afresh.
      if (port.listing.listing != 0) return ResetAndFinish(port, q, -999);
      SendCommand(port, "AT+CPMS=\"SM\"\r\n");
      // Also keeps SMS requests out while the listing and its deletes run: RunSms answers
      // kAnotherSms when this is set.
      port.call.smsInProgress = 1;
      StartListing(port.listing);
      q.r.progress = 1;
      s = 0;
      q.Save();
      return;
    case 1:  // the storage reply: LF '+' LF 'O' LF
      if (port.GetByte(&b) != 1) return;
      if (s == 0 && b == '\n') {
        s = 1;
      } else if (s == 1) {
        // A reply line that does not start with '+', such as "ERROR", ends the request with -888.
        if (b != '+') return ResetAndFinish(port, q, -888);
        s = 2;
      } else if (s == 2 && b == '\n') {
        s = 3;
      } else if (s == 3 && b == 'O') {
        s = 4;
      } else if (s == 4 && b == '\n') {
        s = 0;
        q.r.progress = 2;
      }
      q.Save();
      Wake();
      return;
    case 2: {
      port.call.smsInProgress = 1;
      // The length sent leaves out the terminating zero: sizeof gives 12, the modem gets 11 bytes.
      static constexpr char kList[] = "AT+CMGL=4\r\n";
      (void)SendModemText(port, static_cast<int16_t>(sizeof kList - 1), kList);
      StartListing(port.listing);
      q.r.progress = 4;
      s = 0;
      q.Save();
      return;
    }
    case 4:
      if (port.GetByte(&b) != 1) return;
      // Each message takes states 1 to 5: '+', the index between ':' and the first comma, the rest
      // of the header up to LF, then the PDU line. State 1 skips blank lines, and its 'O' starts
      // the final "OK" (21, 22). An empty storage gives that "OK" straight away and a listed count
      // of 0.
      switch (s) {
        case 0:
          if (b == '\n') s = 1;
          break;
        case 1:
          if (b == '+') {
            s = 2;
          } else if (b == 'O') {
            s = 21;
          }
          break;
        case 2:
          if (b == ':') s = 3;
          port.listing.indexLength = 0;
          port.listing.indexText[0] = '\0';
          break;
        case 3:
          if (b == ',') {
            EndListedIndex(port.listing);
            s = 4;
          } else {
            AppendIndexChar(port.listing, static_cast<char>(b));
          }
          break;
        case 4:
          if (b == '\n') {
            s = 5;
            port.listing.pduLength = 0;
            port.listing.pdu[0] = '\0';
          }
          break;
        case 5:
          if (b == '\n') {
            EndListedPdu(port.listing);
            // Back to the start of a line, where either another '+' entry or the final "OK"
            // follows.
            s = 1;
          } else if (b != '\r' && !AppendPduChar(port.listing, static_cast<char>(b))) {
            // The PDU buffer is full; the listing is given up rather than decoding a cut message.
            return ResetAndFinish(port, q, -555);
          }
          break;
        case 21:
          if (b != 'K') return ResetAndFinish(port, q, -1);
          s = 22;
          break;
        case 22:
          if (b == '\n') return EndListing(port, q);
          break;
        case 23:
          if (b == 'K') s = 24;
          break;
        case 24:
          if (b == '\n') {
            port.call.waitingForReply = kModemIdle;
            return SendNextDelete(port, q);
          }
          break;
        default:
          break;
      }
      q.Save();
      Wake();
      return;
    default:
      return ResetAndFinish(port, q, -1);
  }
}

// ---- calls ----

void RunWrg(CSerialPort& port, Request& q) {
  ServiceResultWriter writer(*q.command);
  // Number -1 drops what was captured and completes at once with zeros, without waiting for a
  // call.
  if (q.r.number == -1) {
    ClearCallCapture(port);
    q.Save();
    (void)writer.Store(q.r.r2, 0.0);
    (void)writer.Store(q.r.r1, 0.0);
    CompleteCommand(q.command);
    return;
  }
  // The first pass clears any earlier capture, so that only a call seen from now on completes the
  // wait. Later passes return without a result until callSeen is set.
  if (q.r.progress == 0) {
    q.r.progress = 1;
    ClearCallCapture(port);
    q.Save();
    Wake();
    return;
  }
  if (port.call.callSeen == 0) return;
  double second = 0.0;
  // Number 0 asks for the caller's number and uses up the call. Other numbers answer 0 in r1 and
  // leave callSeen and the captured number in place.
  if (q.r.number == 0) {
    second = std::atof(port.call.callerNumber);
    port.call.callSeen = 0;
  }
  q.r.progress = 0;
  q.Save();
  (void)writer.Store(q.r.r2, 0.0);
  (void)writer.Store(q.r.r1, second);
  CompleteCommand(q.command);
}

// ---- mail ----

// The command's result written only while it is still queued: a task stop may have completed
// and recycled it while ExecutiveLock was let go.
void FinishIfQueued(CommandRecord* command, const GsmRequest& r, double result,
                    const std::vector<std::pair<ServiceVariable32, double>>& more = {}) {
  if (!StillQueued(CommService::Gsm, command)) return;
  ServiceResultWriter writer(*command);
  for (const auto& [variable, value] : more) (void)writer.Store(variable, value);
  (void)writer.Store(r.r2, result);
  CompleteCommand(command);
}

void RunEml(CommandRecord* command) {
  // Everything the sending needs is copied first, because the command may be recycled while the
  // lock is released.
  const GsmRequest r = Request(command).r;
  const std::string extra(r.text, strnlen(r.text, sizeof r.text));
  const std::string path = Paths().FileComunication;
  int result = 0;
  {
    // The lock is released for the mail exchange alone and held again at the end of this block,
    // before the queue and the command are looked at.
    ExecutiveUnlocked unlocked;
    result = SendProfileMail(path, r.number, extra);
  }
  FinishIfQueued(command, r, result);
}

void RunWem(CommandRecord* command) {
  Request q(command);
  // Read before the field is cleared below; the copy r taken after that holds 0 here.
  const int n = q.r.second;
  q.r.second = 0;
  q.r.progress = 0;
  q.Save();
  const GsmRequest r = q.r;
  const std::string path = Paths().FileComunication;
  ReceivedMail got;
  int result = 0;
  {
    ExecutiveUnlocked unlocked;
    result = ReceiveProgramMail(path, n, r.number, ReadMailTransportSettings(), &got);
  }
  if (got.refusedSender) {
    LogEvent(
        "WEM: mittente \"" + got.sender + "\" non in MailSenders, messaggio lasciato sul server",
        0);
  }
  // Needed before the block below, which writes through the command; FinishIfQueued's own test
  // would come too late for that.
  if (!StillQueued(CommService::Gsm, command)) return;
  if (got.processed) {
    Request w(command);
    (void)ServiceResultWriter(*command).Store(r.r1, got.attachments);
    double date[6] = {};
    if (ParseMailDate(got.date, date)) (void)StoreRange(*command, r.r3, r.r4, date, 6);
    StoreNumbers(w, got.text.c_str());
  }
  FinishIfQueued(command, r, result);
}

}  // namespace

void SetCommServiceNumberParser(CommServiceNumberParser parser) { g_parseNumbers = parser; }

// Routes a request by command code and then by its four-character code, trailing blank included.
// Mail requests are handled before the modem is looked up, so they work without one; the GSM
// requests are completed by CompleteWithoutDevice when there is no port.
int16_t RunGsmMailCommand(CommandRecord* command) {
  if (command->requestArgument == nullptr) return 0;
  Request request(command);
  const std::string code(request.r.code, 4);
  if (command->commandCode == kMailOrTelephoneServiceCode) {
    if (code == "EML ") RunEml(command);
    if (code == "WEM ") RunWem(command);
    return 0;
  }
  if (command->commandCode != kGsmServiceCode) return 0;
  CSerialPort* port = GsmModemPort();
  if (port == nullptr) {
    CompleteWithoutDevice(*command, CommService::Gsm);
    return 0;
  }
  if (code == "SMS ") {
    RunSms(*port, request);
  } else if (code == "WMS ") {
    RunWms(*port, request);
  } else if (code == "WRG ") {
    RunWrg(*port, request);
  } else if (code == "CGS ") {
    // CGS does nothing on the modem: it completes with result 0.
    Finish(request, 0.0);
  } else if (code == "RWS ") {
    // RWS drops the captured call and completes without writing a result variable.
    ClearCallCapture(*port);
    CompleteCommand(command);
  }
  return 0;
}
