// SMS PDUs per second: for each of 1000 texts of 160 characters of the default alphabet
// (fixed seed), BuildSmsSubmitPdu of the text, then DecodeSmsDeliverPdu of the SMS-DELIVER
// that carries the same user data. Reference in the same run, rounds taken in turn: a bare
// loop that packs the same septets into octets and hex text and unpacks them back. Best of
// the rounds each; allocations per PDU. Last line: smspdu: <PDU/s> vs <PDU/s> = ratio <r>.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/bench/allocation_counter.h"
#include "server/remote/sms_pdu.h"

namespace {

constexpr int kTexts = 1000;
constexpr int kRounds = 15;
constexpr char kDestination[] = "+393331234567";

// Characters the default alphabet holds at their own codes: both sides pack the same septets.
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .,:;=+-*/()%#!?\"'&<>";

struct Sample {
  std::string text;
  std::string deliver;  // the SMS-DELIVER hex of the same user data
};

// The DELIVER of a built SUBMIT: no centre, first octet 04, the destination as originator,
// PID and DCS 00, a time stamp, then the SUBMIT's user-data length and data.
std::string DeliverOf(const SmsSubmitPdu& submit) {
  std::string hex(submit.hex);
  const size_t address = 2 + 4;  // centre "00", first octet, reference
  const size_t digits = std::stoul(hex.substr(address, 2), nullptr, 16);
  const size_t addressChars = 4 + (digits + 1) / 2 * 2;
  const std::string originator = hex.substr(address, addressChars);
  const std::string userData = hex.substr(address + addressChars + 6);  // after PID DCS VP
  return "0004" + originator + "0000" + "62214150520440" + userData;
}

std::vector<Sample> MakeSamples() {
  std::mt19937 rng(20261214);
  std::vector<Sample> samples(kTexts);
  for (Sample& s : samples) {
    for (size_t i = 0; i < kSmsSeptets; ++i) s.text += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    SmsSubmitPdu pdu;
    if (!BuildSmsSubmitPdu("", kDestination, s.text, &pdu)) std::abort();
    s.deliver = DeliverOf(pdu);
    SmsDeliver decoded;
    DecodeSmsDeliverPdu(s.deliver, &decoded);
    if (s.text != decoded.text) {
      std::fprintf(stderr, "smspdu: a DELIVER did not decode to its text\n");
      std::exit(1);
    }
  }
  return samples;
}

volatile size_t g_sink = 0;

double OurRound(const std::vector<Sample>& samples) {
  const auto start = std::chrono::steady_clock::now();
  SmsSubmitPdu pdu;
  SmsDeliver decoded;
  for (const Sample& s : samples) {
    BuildSmsSubmitPdu("", kDestination, s.text, &pdu);
    DecodeSmsDeliverPdu(s.deliver, &decoded);
    g_sink = g_sink + static_cast<size_t>(pdu.cmgsLength) + static_cast<uint8_t>(decoded.text[0]);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The septets packed seven bits each into octets written as hex, then read back and unpacked.
double BareRound(const std::vector<Sample>& samples) {
  static const char* digits = "0123456789ABCDEF";
  const auto start = std::chrono::steady_clock::now();
  char hex[2 * kSmsSeptets + 2];
  char text[kSmsSeptets + 1];
  for (const Sample& s : samples) {
    size_t out = 0;
    unsigned bits = 0;
    unsigned carry = 0;
    for (char c : s.text) {
      carry |= (static_cast<unsigned>(c) & 0x7F) << bits;
      bits += 7;
      while (bits >= 8) {
        hex[out++] = digits[(carry >> 4) & 15];
        hex[out++] = digits[carry & 15];
        carry >>= 8;
        bits -= 8;
      }
    }
    if (bits > 0) {
      hex[out++] = digits[(carry >> 4) & 15];
      hex[out++] = digits[carry & 15];
    }
    size_t n = 0;
    bits = 0;
    carry = 0;
    for (size_t i = 0; i + 1 < out && n < s.text.size(); i += 2) {
      auto nibble = [](char h) { return static_cast<unsigned>(h <= '9' ? h - '0' : h - 'A' + 10); };
      carry |= ((nibble(hex[i]) << 4) | nibble(hex[i + 1])) << bits;
      bits += 8;
      while (bits >= 7 && n < s.text.size()) {
        text[n++] = static_cast<char>(carry & 0x7F);
        carry >>= 7;
        bits -= 7;
      }
    }
    text[n] = '\0';
    g_sink = g_sink + out + static_cast<uint8_t>(text[0]);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const std::vector<Sample> samples = MakeSamples();
  (void)OurRound(samples);  // warm
  (void)BareRound(samples);
  const uint64_t before = bench_support::AllocationCount();
  (void)OurRound(samples);
  const double allocations =
      static_cast<double>(bench_support::AllocationCount() - before) / kTexts;
  double ours = 1e30;
  double bare = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    ours = std::min(ours, OurRound(samples));
    bare = std::min(bare, BareRound(samples));
  }
  const double oursRate = kTexts / ours;
  const double bareRate = kTexts / bare;
  std::printf("texts: %d of %zu characters, best of %d rounds in turn\n", kTexts, kSmsSeptets,
              kRounds);
  std::printf("allocations per PDU: %.2f\n", allocations);
  std::printf("smspdu: %.0f vs %.0f = ratio %.2f\n", oursRate, bareRate, oursRate / bareRate);
  return 0;
}
