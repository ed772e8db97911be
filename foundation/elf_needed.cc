/*
 * Lists the libraries an ELF file depends on without loading it. The file is read into memory,
 * then followed from the program headers to the dynamic entries and from there to the string table
 * that holds the names. A file that cannot be read or has another format gives an empty list.
 */
#include "foundation/elf_needed.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace kyx {
namespace {

// Larger files are not plugins we would read whole.
constexpr size_t kMaxFileSize = 256u << 20;

// Comparing the offset first keeps the subtraction from wrapping. Copying avoids reading a
// structure at an unaligned address.
template <class T>
bool ReadAt(const std::vector<char>& file, uint64_t offset, T* out) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

}  // namespace

std::vector<std::string> ReadNeededLibraries(const std::string& path) {
  std::vector<std::string> names;
  std::ifstream in(path, std::ios::binary);
  if (!in) return names;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // tellg gives -1 on failure, which this rejects along with empty files.
  if (size <= 0 || static_cast<uint64_t>(size) > kMaxFileSize) return names;
  in.seekg(0);
  std::vector<char> file(static_cast<size_t>(size));
  if (!in.read(file.data(), size)) return names;

  Elf64_Ehdr header;
  if (!ReadAt(file, 0, &header)) return names;
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr)) {
    return names;
  }
  std::vector<Elf64_Phdr> loads;
  Elf64_Phdr dynamic{};
  bool haveDynamic = false;
  for (uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    if (!ReadAt(file, header.e_phoff + uint64_t{i} * sizeof(Elf64_Phdr), &segment)) return names;
    if (segment.p_type == PT_LOAD) loads.push_back(segment);
    if (segment.p_type == PT_DYNAMIC) {
      dynamic = segment;
      haveDynamic = true;
    }
  }
  if (!haveDynamic) return names;
  // Dynamic entries give addresses; the load segments map them to offsets.
  auto toOffset = [&loads](uint64_t address, uint64_t* offset) {
    for (const Elf64_Phdr& load : loads) {
      // Only the part stored in the file counts. With a segment at address 0x2000 and offset
      // 0x1000, address 0x2010 maps to 0x1010.
      if (address >= load.p_vaddr && address - load.p_vaddr < load.p_filesz) {
        *offset = load.p_offset + (address - load.p_vaddr);
        return true;
      }
    }
    return false;
  };
  // Holds offsets into the string table, whose own entry may come after the names that need it.
  std::vector<uint64_t> needed;
  uint64_t stringTable = 0;
  bool haveStrings = false;
  for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.p_filesz; at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn entry;
    if (!ReadAt(file, dynamic.p_offset + at, &entry)) return names;
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
    if (entry.d_tag == DT_STRTAB) haveStrings = toOffset(entry.d_un.d_ptr, &stringTable);
  }
  if (!haveStrings) return names;
  for (uint64_t index : needed) {
    uint64_t start = stringTable + index;
    if (start >= file.size()) continue;
    const char* text = file.data() + start;
    size_t length = strnlen(text, file.size() - start);
    // strnlen stops at the end of the file when it finds no terminator; only that name is skipped.
    if (start + length >= file.size()) continue;  // unterminated
    names.emplace_back(text, length);
  }
  return names;
}

}  // namespace kyx
