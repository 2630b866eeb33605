/*
 * Copies a 64-bit ELF program byte for byte and overwrites the loader path in its PT_INTERP
 * segment in the copy. The file is written only when such a segment is found and the new path fits
 * in it.
 */
#include "testsupport/elf_program.h"

#include <elf.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace ambtest {

bool copy_program_with_loader(const std::string& from, const std::string& to, const std::string& loader) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr header;
  // Rejects input that is shorter than an ELF header, lacks the ELF magic, or is not 64-bit (this
  // includes a file that cannot be read, which gives no bytes).
  if (bytes.size() < sizeof header || bytes.compare(0, SELFMAG, ELFMAG) != 0 || bytes[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  std::memcpy(&header, bytes.data(), sizeof header);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr ph;
    // Offset of the i-th program header: the table start plus i entries of e_phentsize bytes.
    const size_t at = header.e_phoff + static_cast<size_t>(i) * header.e_phentsize;
    if (at + sizeof ph > bytes.size()) return false;
    std::memcpy(&ph, bytes.data() + at, sizeof ph);
    if (ph.p_type != PT_INTERP) continue;
    // The path and its NUL must fit where the old one was.
    if (loader.size() + 1 > ph.p_filesz || ph.p_offset + ph.p_filesz > bytes.size()) return false;
    // The whole old field is zeroed first, so a shorter path is NUL-terminated and keeps no tail
    // of the old one.
    std::memset(bytes.data() + ph.p_offset, 0, ph.p_filesz);
    std::memcpy(bytes.data() + ph.p_offset, loader.data(), loader.size());
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return out.good() && ::chmod(to.c_str(), 0755) == 0;
  }
  // No PT_INTERP segment, as in a statically linked program: nothing is written.
  return false;
}

}  // namespace ambtest
