/*
 * Loads a 64-bit ELF file whole into memory and walks its section headers, taking library names
 * from the dynamic section and symbol names from the dynamic symbol table. Both kinds of section
 * give the index of their string table in sh_link, which is how a name offset becomes text. The
 * read flag turns true after the walk, so a missing, short or 32-bit file comes back with it false
 * and both lists empty.
 */
#pragma once
// What a shared library file says of itself: the libraries it needs and the symbols it
// defines for others. The tests read it so, not through the loader.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace pixora::testing {

struct ElfExports {
  bool read = false;
  std::vector<std::string> needed;  // DT_NEEDED
  std::set<std::string> defined;    // global or weak, defined, not a version node
};

inline ElfExports ReadElfExports(const std::string& path) {
  ElfExports result;
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof(Elf64_Ehdr)) return result;
  Elf64_Ehdr header;
  // Headers and entries are copied out rather than cast in place, because a byte string promises
  // no alignment for these structs.
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return result;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (header.e_shoff + sizeof(Elf64_Shdr) * header.e_shnum > bytes.size()) return result;
  std::memcpy(sections.data(), bytes.data() + header.e_shoff, sizeof(Elf64_Shdr) * header.e_shnum);
  auto text = [&](const Elf64_Shdr& table, size_t at) {
    return std::string(bytes.c_str() + table.sh_offset + at);
  };
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[section.sh_link];
    if (section.sh_type == SHT_DYNAMIC) {
      for (size_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size; at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        std::memcpy(&entry, bytes.data() + section.sh_offset + at, sizeof entry);
        if (entry.d_tag == DT_NEEDED) result.needed.push_back(text(strings, entry.d_un.d_val));
      }
    } else if (section.sh_type == SHT_DYNSYM) {
      for (size_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, bytes.data() + section.sh_offset + at, sizeof symbol);
        const int bind = ELF64_ST_BIND(symbol.st_info);
        // SHN_UNDEF marks a name the library takes from elsewhere. Version nodes are absolute
        // symbols, so leaving out SHN_ABS keeps them from the result.
        if (symbol.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
            symbol.st_shndx == SHN_ABS)
          continue;
        result.defined.insert(text(strings, symbol.st_name));
      }
    }
  }
  result.read = true;
  return result;
}

}  // namespace pixora::testing
