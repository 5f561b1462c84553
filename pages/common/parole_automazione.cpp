/*
 * Builds the automation language's two word tables and hands each out as a C array of char
 * pointers. On its first call an accessor turns its literal list into a static vector through one
 * shared helper, and later calls return the same buffer. Callers share that buffer and do not own
 * it, so they must neither free it nor change it.
 */
#include "pages/common/parole_automazione.h"

#include <initializer_list>
#include <vector>

namespace automazione {
namespace {

// The const is cast away only to fit the char** type: the words are string literals, and writing
// through these pointers is undefined behaviour.
std::vector<char*> Lista(std::initializer_list<const char*> parole) {
  std::vector<char*> lista;
  for (const char* p : parole) lista.push_back(const_cast<char*>(p));
  // Callers get no length, so this null is their only end mark; three words give four pointers.
  lista.push_back(nullptr);
  return lista;
}

}  // namespace

char** ParoleChiave() {
  // Static, so the buffer outlives the call; the language runs the initialisation once even if two
  // threads arrive together.
  static std::vector<char*> parole = Lista(
      {"A",   "ABC", "ABQ", "ADD", "AEQ", "ANE", "AGE",  "AIN", "ALD",  "ALE", "AN",  "ANT", "ARI",
       "AZZ", "BPI", "BPO", "CAL", "CAP", "CDI", "CDO",  "CFR", "CGS",  "CIL", "CIR", "CLM", "CPI",
       "CPL", "CRL", "CRR", "CSA", "CSL", "CSO", "CTL",  "CTU", "CUD",  "CWA", "CYC", "DCS", "DCT",
       "DIM", "DIS", "DIV", "DRT", "DSA", "DSO", "ECM",  "ED",  "EDO",  "EMC", "EML", "END", "EQU",
       "ERR", "ESE", "EU",  "EVC", "EVG", "EVS", "EVW",  "EWR", "EWS",  "FOC", "FOR", "FRD", "FSL",
       "FSO", "FWA", "FWI", "FWR", "G80", "G81", "G82",  "G83", "G84",  "G89", "GAI", "GAT", "GAV",
       "GDI", "GDO", "GDT", "GEI", "GLN", "GMI", "GPT",  "GRM", "GSO",  "GTK", "GTL", "HEC", "HLC",
       "HLD", "HMS", "HOM", "HWA", "IDI", "IDO", "IHI",  "INQ", "ISO",  "JAC", "JAS", "JEQ", "JGE",
       "JGT", "JLE", "JLT", "JMP", "JNE", "JNR", "JOC",  "JOS", "JRN",  "KYB", "LBF", "LCK", "LD",
       "LDN", "LEG", "LEQ", "LNE", "LET", "LGE", "LIN",  "LLE", "LPP",  "LPS", "LRD", "LSO", "LZP",
       "MDI", "MMA", "MOR", "MOV", "MUL", "NEG", "NET",  "NEX", "NHL",  "NOT", "O",   "OEC", "OEQ",
       "ONE", "OGE", "OHI", "OLD", "OLE", "OMO", "ON",   "OPT", "OSL",  "OTC", "PAB", "PEX", "PIN",
       "PRD", "PTL", "PWO", "R",   "RAI", "RAV", "RBD",  "RBI", "RDI",  "RDO", "RET", "RFB", "RGS",
       "ROP", "RSO", "RST", "RSV", "RTC", "RWA", "RX10", "RXL", "S",    "SAC", "SAO", "SAX", "SBO",
       "SCR", "SDI", "SDO", "SDW", "SEC", "SET", "SFP",  "SGL", "SHL",  "SMS", "SND", "SOR", "SPD",
       "STC", "STL", "SUB", "SWA", "SZP", "TAI", "TCH",  "TDI", "TDO",  "TES", "TIM", "TKM", "TMM",
       "TMS", "TMT", "TON", "TOR", "TPE", "TRQ", "TSK",  "TSO", "TX10", "TXL", "ULK", "WAI", "WBD",
       "WDI", "WEM", "WFB", "WIN", "WKY", "WMS", "WND",  "WRG", "WSA",  "WTL", "YHL"});
  return parole.data();
}

char** Costanti() {
  static std::vector<char*> parole =
      Lista({"abs", "acos",  "and",    "asin", "atan",   "atanw", "ceil", "cos",  "cosh", "deg",
             "exp", "floor", "logd",   "logn", "lshift", "max",   "min",  "mod",  "not",  "or",
             "pi",  "rad",   "rshift", "sin",  "sinh",   "sqr",   "tan",  "tanh", "xor"});
  // The vector must not grow after this, since a reallocation would leave pointers already handed
  // out dangling.
  return parole.data();
}

}  // namespace automazione
