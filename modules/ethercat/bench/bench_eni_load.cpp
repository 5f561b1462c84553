// eni_load: a generated description of 128 slaves read into the configuration object and
// flattened into the kernel area, against pugixml doing the same document work: the file
// parsed and every element path the reader reads selected as text on the same context nodes
// (one XPath evaluation per field read, with the same number conversions). Rounds of the two
// in turn, same run; the medians are compared.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "modules/ethercat/config/config_area.h"
#include "modules/ethercat/config/eni_reader.h"
#include "platform/com/xml_document.h"

namespace {

// ADP counts down from 65535, so i = 3 gives 65532. The two Transition elements give the list
// reads more than one hit per command.
std::string InitCmd(int i) {
  return "<InitCmd><Transition>IP</Transition><Transition>PS</Transition><Comment>command " +
         std::to_string(i) + "</Comment><Cmd>2</Cmd><Adp>" + std::to_string(65535 - i) +
         "</Adp><Ado>16</Ado><Data>e903</Data><Cnt>1</Cnt><Retries>3</Retries></InitCmd>";
}

// Odd slaves carry a mailbox with two CoE commands, so 128 slaves give 64 mailboxes. Each
// PreviousPort names the address before its own: s = 5 has 1006 and points to 1005, while s = 0
// points to 1000, which no slave has. Only slave 1 has a DC element.
std::string Description(int slaves) {
  std::string text =
      "<?xml version=\"1.0\"?><EtherCATConfig><Config><Master><Info><Name>M</Name>"
      "<Source>00A0C9112233</Source></Info><MailboxStates><StartAddr>150994944</StartAddr>"
      "<Count>16</Count></MailboxStates><InitCmds>";
  for (int i = 0; i < 4; ++i) text += InitCmd(i);
  text += "</InitCmds></Master>";
  for (int s = 0; s < slaves; ++s) {
    text += "<Slave><Info><Name>Slave " + std::to_string(s) + "</Name><PhysAddr>" +
            std::to_string(1001 + s) + "</PhysAddr></Info>";
    if (s % 2) {
      text +=
          "<Mailbox><Send><Start>4096</Start><Length>128</Length></Send><Recv><Start>4224</Start>"
          "<Length>128</Length><PollTime>10</PollTime><StatusBitAddr>" +
          std::to_string(s) +
          "</StatusBitAddr></Recv><Protocol>CoE</Protocol><CoE><InitCmds>"
          "<InitCmd><Transition>PS</Transition><Timeout>100</Timeout><Ccs>1</Ccs>"
          "<Index>#x6060</Index><SubIndex>0</SubIndex><Data>08</Data></InitCmd>"
          "<InitCmd><Transition>PS</Transition><Timeout>100</Timeout><Ccs>1</Ccs>"
          "<Index>#x1C12</Index><SubIndex>1</SubIndex><Data>0016</Data></InitCmd>"
          "</InitCmds></CoE></Mailbox>";
    }
    text += "<InitCmds>";
    for (int i = 0; i < 3; ++i) text += InitCmd(i);
    text += "</InitCmds><PreviousPort Selected=\"1\"><Port>D</Port><PhysAddr>" +
            std::to_string(1000 + s) + "</PhysAddr></PreviousPort>" +
            (s == 1 ? "<DC><ReferenceClock>1</ReferenceClock></DC>" : "") + "</Slave>";
  }
  text +=
      "<Cyclic><Frame><Cmd><State>SAFEOP</State><State>OP</State><Cmd>12</Cmd>"
      "<Addr>#x01000000</Addr><DataLength>512</DataLength><Cnt>3</Cnt><InputOffs>26</InputOffs>"
      "<OutputOffs>26</OutputOffs></Cmd><Cmd><State>OP</State><Cmd>7</Cmd><Adp>0</Adp>"
      "<Ado>304</Ado><DataLength>2</DataLength></Cmd></Frame></Cyclic><ProcessImage><Inputs>"
      "<ByteSize>1024</ByteSize></Inputs><Outputs><ByteSize>1024</ByteSize></Outputs>"
      "</ProcessImage></Config></EtherCATConfig>";
  return text;
}

// The reference's reads: one evaluation per field, numbers converted as the reader does.
struct Reference {
  // Gathers from the values read and is printed at the end, so the reads have a visible result and
  // cannot be optimised away.
  long checksum = 0;

  // Each call compiles and evaluates its XPath expression anew and copies the text out. A path
  // that selects nothing gives an empty string.
  std::string Text(pugi::xml_node node, const char* path) {
    const pugi::xml_node hit = node.select_node(path).node();
    return hit ? hit.text().get() : std::string();
  }
  void Number(pugi::xml_node node, const char* path) {
    if (const auto v = com::TextToI4(Text(node, path))) checksum += *v;
  }
  // Adds the first character of each hit: the transitions IP and PS add 73 + 80. Empty text adds
  // 0, since pugixml's get returns an empty string and not null.
  void List(pugi::xml_node node, const char* path) {
    for (const pugi::xpath_node& hit : node.select_nodes(path))
      checksum += hit.node().text().get()[0];
  }
  // The generated commands hold no Validate, BeforeSlave or Requires, but looking for them still
  // costs an evaluation each.
  void InitCmd(pugi::xml_node c) {
    checksum += static_cast<long>(Text(c, "Comment").size() + Text(c, "Data").size());
    Text(c, "Validate");
    List(c, "Transition");
    Number(c, "BeforeSlave");
    Text(c, "Requires");
    Number(c, "Cmd");
    Number(c, "Adp");
    Number(c, "Ado");
    Number(c, "Cnt");
    Number(c, "Retries");
  }
  void MailboxCmd(pugi::xml_node c) {
    checksum += static_cast<long>(Text(c, "Data").size());
    List(c, "Transition");
    for (const char* field : {"Timeout", "Index", "SubIndex", "Ccs"}) Number(c, field);
  }
  // Loading from disk belongs to the measured work, as LoadEniConf is given a path too. Paths
  // start at Config because root is the EtherCATConfig element; the slave and command fields are
  // then read relative to their own nodes.
  void Run(const std::string& path) {
    pugi::xml_document doc;
    doc.load_file(path.c_str());
    const pugi::xml_node root = doc.document_element();
    const pugi::xpath_node_set slaves = root.select_nodes("Config/Slave");
    const pugi::xml_node master = root.select_node("Config/Master").node();
    checksum += static_cast<long>(Text(master, "Info/Source").size());
    for (const auto& c : master.select_nodes("InitCmds/InitCmd")) InitCmd(c.node());
    const pugi::xml_node states = master.select_node("MailboxStates").node();
    Number(states, "StartAddr");
    Number(states, "Count");
    for (const auto& s : slaves) {
      const pugi::xml_node slave = s.node();
      Number(slave, "Info/PhysAddr");
      for (const auto& c : slave.select_nodes("InitCmds/InitCmd")) InitCmd(c.node());
      for (const auto& c : slave.select_nodes("Mailbox/CoE/InitCmds/InitCmd")) MailboxCmd(c.node());
      // The generated text has no SoE part, so this query runs for each slave and returns an empty
      // set.
      for (const auto& c : slave.select_nodes("Mailbox/SoE/InitCmds/InitCmd")) MailboxCmd(c.node());
      if (const pugi::xml_node port = slave.select_node("PreviousPort[@Selected='1']").node()) {
        Text(port, "Port");
        Number(port, "PhysAddr");
      }
      if (const pugi::xml_node dc = slave.select_node("DC").node()) Number(dc, "ReferenceClock");
      checksum += static_cast<long>(Text(slave, "Info/Name").size());
      // Null for the even slaves, so the nine lookups inside run for 64 of the 128.
      if (const pugi::xml_node mailbox = slave.select_node("Mailbox").node()) {
        for (const char* field : {"Send/Start", "Send/Length", "Recv/Start", "Recv/Length",
                                  "Recv/PollTime", "Recv/StatusBitAddr"}) {
          Number(mailbox, field);
        }
        // The predicate tests the element's text, so a hit means the protocol is listed. Only CoE
        // is generated, which adds 1 per mailbox.
        for (const char* p : {"Protocol[.='CoE']", "Protocol[.='FoE']", "Protocol[.='SoE']"}) {
          checksum += mailbox.select_node(p).node() ? 1 : 0;
        }
      }
    }
    Number(root, "Config/ProcessImage/Inputs/ByteSize");
    Number(root, "Config/ProcessImage/Outputs/ByteSize");
    const pugi::xml_node cyclic = root.select_node("Config/Cyclic").node();
    for (const auto& c : cyclic.select_nodes("Frame/Cmd")) {
      // The second cyclic command has no Addr, Cnt, InputOffs or OutputOffs, so four of its six
      // lookups find nothing.
      for (const char* field : {"Cmd", "Addr", "DataLength", "Cnt", "InputOffs", "OutputOffs"}) {
        Number(c.node(), field);
      }
      List(c.node(), "State");
    }
  }
};

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts its own copy, which must not be empty. The 41 rounds give element 20, with 20 on each
// side; an even count would give the upper of the middle two.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // A writable array, because mkdtemp replaces the six X characters in place.
  char folder[] = "/tmp/eni_load_XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string path = std::string(folder) + "/eni.xml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first round reads it.
  std::ofstream(path) << Description(128);

  std::vector<double> ours, reference;
  std::size_t areaBytes = 0;
  long checksum = 0;
  for (int round = 0; round < 41; ++round) {
    auto start = std::chrono::steady_clock::now();
    {
      std::string error;
      // The device and the area are freed at the end of this block, before the clock is read, so
      // their release is timed. The reference's document is likewise released when Run returns.
      const ethercat::DevicePtr device = ethercat::LoadEniConf(path, &error);
      if (!device || device->master->slaveCount != 128) {
        std::fprintf(stderr, "eni_load: %s\n", error.c_str());
        return 1;
      }
      // The size comes first because WriteConfigArea fills a buffer owned by the caller.
      std::vector<std::uint8_t> area(ethercat::ConfigAreaSize(*device));
      areaBytes = ethercat::WriteConfigArea(*device, area.data());
    }
    ours.push_back(Ms(std::chrono::steady_clock::now() - start));
    start = std::chrono::steady_clock::now();
    // A new object per round starts at 0; the sum over all 41 rounds is printed, reduced modulo
    // 1000.
    Reference r;
    r.Run(path);
    checksum += r.checksum;
    reference.push_back(Ms(std::chrono::steady_clock::now() - start));
  }
  ::unlink(path.c_str());
  ::rmdir(folder);
  const double a = Median(ours), b = Median(reference);
  std::printf("eni_load: 128 slaves, area %zu bytes, reference checksum %ld\n", areaBytes,
              checksum % 1000);
  std::printf("eni_load: %.3f ms vs %.3f ms = ratio %.2f (target <= 1.5)\n", a, b, a / b);
  return 0;
}
