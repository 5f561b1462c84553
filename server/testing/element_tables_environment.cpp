/*
 * Loads element tables from texts or fixtures and checks that the test gives back every block it
 * took. The constructor empties the tables and notes the live block count, the loaders fill the
 * tables through a file on disk, and the destructor frees them and compares the count. The free
 * functions supply fixture paths, expected byte images and line endings for such tests.
 */
#include "server/testing/element_tables_environment.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "server/config/system_elements.h"
#include "server/records/event_log.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

namespace server_testing {

std::string TestDataPath(const std::string& name) {
  return std::string(SERVER_TEST_DATA) + "/" + name;
}

std::vector<uint8_t> ReadHexImage(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const unsigned long offset = std::strtoul(line.substr(0, colon).c_str(), nullptr, 16);
    // Each line's offset must equal the number of bytes read so far: after 16 bytes the next line
    // has to start with 0010. Otherwise the result is empty, as it also is for a file that cannot
    // be opened.
    if (offset != bytes.size()) return {};  // a gap: the fixture is damaged
    std::istringstream hex(line.substr(colon + 1));
    std::string byte;
    while (hex >> byte)
      bytes.push_back(static_cast<uint8_t>(std::strtoul(byte.c_str(), nullptr, 16)));
  }
  return bytes;
}

// The caller must ensure that actual holds at least expected.size() bytes, since only the expected
// length is known here.
long FirstDifference(const uint8_t* actual, const std::vector<uint8_t>& expected) {
  for (size_t i = 0; i < expected.size(); ++i) {
    if (actual[i] != expected[i]) return static_cast<long>(i);
  }
  return -1;
}

ElementTablesTest::ElementTablesTest() {
  Settings().TimeBeforeSendErrorToGUI = 30;
  Settings().NoMessageBox = 0;
  SetStartMonotonicMs(clock_->MonotonicMs());
  FreeSystemElementTables();
  // Counted after the tables are freed, so records left by an earlier test do not enter the
  // baseline.
  blocksBefore_ = LiveBlockCount();
}

ElementTablesTest::~ElementTablesTest() {
  // Whatever the reader owns must go before the count below; as a member it would otherwise
  // outlive this body.
  file_.reset();
  FreeSystemElementTables();
  EXPECT_EQ(LiveBlockCount(), blocksBefore_) << "records not freed";
}

void ElementTablesTest::LoadText(const std::string& bytes) {
  const std::string path = folder_.File("sistema.txt");
  WriteWholeFile(path, bytes);
  LoadSystemElementsFromFile(path);
}

void ElementTablesTest::LoadFixture(const std::string& name) {
  LoadSystemElementsFromFile(TestDataPath(name));
}

ConfigFile& ElementTablesTest::OpenText(const std::string& bytes) {
  // The counter gives every text its own name, block1.txt, then block2.txt, within one test.
  const std::string path = folder_.File("block" + std::to_string(++textFiles_) + ".txt");
  WriteWholeFile(path, bytes);
  // Replacing file_ destroys the previous reader, so a reference from an earlier OpenText call is
  // no longer valid.
  file_ = std::make_unique<ConfigFile>();
  EXPECT_TRUE(file_->Open(path));
  return *file_;
}

void ElementTablesTest::ResetTables() { FreeSystemElementTables(); }

std::string ElementTablesTest::Log() const {
  return ReadWholeFile(folder_.File(kEventLogFileName));
}

int ElementTablesTest::LogCount(const std::string& part) const {
  const std::string log = Log();
  int count = 0;
  // Counts occurrences without overlap: "aa" in "aaaa" gives 2. The search advances by the length
  // of part, so part must not be empty.
  for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + part.size()))
    ++count;
  return count;
}

std::string Crlf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

}  // namespace server_testing
