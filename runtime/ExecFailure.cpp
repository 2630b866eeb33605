#include "runtime/ExecFailure.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "runtime/ExecutableSearch.h"

namespace {

// The system follows an interpreter that is itself a script this many times, then gives up with
// ELOOP rather than ENOENT.
constexpr int kMaxInterpreterDepth = 5;

// Reads up to `size` bytes at `offset`; the count read, -1 on an error.
ssize_t ReadAt(int fd, void* to, size_t size, off_t offset) {
  ssize_t got;
  while ((got = ::pread(fd, to, size, offset)) < 0 && errno == EINTR) {
  }
  return got;
}

// The path a file names (an interpreter, a loader) as exec opens it: a relative one from the
// working folder.
std::string FromCwd(const std::string& path, const std::string& cwd) {
  return cwd.empty() || path[0] == '/' ? path : cwd + "/" + path;
}

// A name as it must be read in a message: control characters (the carriage return a file with
// Windows line ends leaves at the end of its "#!" line, above all) written as escapes, not as the
// invisible bytes they are.
std::string Visible(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// The interpreter a "#!" line names, parsed as the system does (blanks before it skipped; it ends
// at a blank, the line's end or a NUL, so a carriage return belongs to it); nothing when the head
// is no such line.
std::string ScriptInterpreter(const char* head, size_t size) {
  if (size < 2 || head[0] != '#' || head[1] != '!') return "";
  size_t at = 2;
  while (at < size && (head[at] == ' ' || head[at] == '\t')) ++at;
  size_t end = at;
  while (end < size && head[end] != ' ' && head[end] != '\t' && head[end] != '\n' && head[end] != '\0') ++end;
  return std::string(head + at, end - at);
}

// The loader (PT_INTERP) an ELF file of this class names; nothing for a static program, a file of
// another byte order (which the system refuses with another error) or a damaged header.
template <typename THeader, typename TProgramHeader>
std::string ElfLoader(int fd, const char* head, size_t size) {
  static_assert(std::is_trivially_copyable_v<THeader> && std::is_trivially_copyable_v<TProgramHeader>);
  THeader header;
  if (size < sizeof header) return "";
  std::memcpy(&header, head, sizeof header);
  if (header.e_phentsize != sizeof(TProgramHeader)) return "";
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    TProgramHeader ph;
    const off_t at = static_cast<off_t>(header.e_phoff + static_cast<uint64_t>(i) * sizeof ph);
    if (ReadAt(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) return "";
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_filesz < 2 || ph.p_filesz > 4096) return "";
    std::string path(ph.p_filesz, '\0');
    if (ReadAt(fd, path.data(), path.size(), static_cast<off_t>(ph.p_offset)) != static_cast<ssize_t>(path.size())) {
      return "";
    }
    path.resize(std::strlen(path.c_str()));
    return path;
  }
  return "";
}

bool NativeByteOrder(unsigned char data) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return data == ELFDATA2LSB;
#else
  return data == ELFDATA2MSB;
#endif
}

// What an existing file needs to run and lacks, as the tail of a reason; "" when nothing missing
// is found.
std::string WhatIsMissing(const std::string& file, const std::string& cwd, int depth) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  // As much of the head as the system reads to tell what kind of file it runs.
  char head[256];
  const ssize_t got = ReadAt(fd, head, sizeof head, 0);
  const size_t size = got > 0 ? static_cast<size_t>(got) : 0;
  std::string needed;
  const char* kind = "";
  if (size >= 2 && head[0] == '#' && head[1] == '!') {
    needed = ScriptInterpreter(head, size);
    kind = "interpreter";
  } else if (size >= EI_NIDENT && std::memcmp(head, ELFMAG, SELFMAG) == 0 && NativeByteOrder(head[EI_DATA])) {
    if (head[EI_CLASS] == ELFCLASS64) needed = ElfLoader<Elf64_Ehdr, Elf64_Phdr>(fd, head, size);
    if (head[EI_CLASS] == ELFCLASS32) needed = ElfLoader<Elf32_Ehdr, Elf32_Phdr>(fd, head, size);
    kind = "dynamic loader";
  }
  ::close(fd);
  if (needed.empty()) return "";
  const std::string where = FromCwd(needed, cwd);
  if (::access(where.c_str(), F_OK) != 0) {
    std::string reason = std::string("its ") + kind + " " + Visible(needed) + " was not found";
    if (needed.back() == '\r' && std::strcmp(kind, "interpreter") == 0) {
      reason += " (the \"#!\" line ends in a carriage return, as in a file with Windows line ends)";
    }
    return reason;
  }
  // It is there: what it needs in turn is missing (an interpreter that is a script itself).
  if (depth + 1 >= kMaxInterpreterDepth) return "";
  const std::string inner = WhatIsMissing(where, cwd, depth + 1);
  return inner.empty() ? "" : std::string("its ") + kind + " " + Visible(needed) + " cannot start: " + inner;
}

}  // namespace

std::string ExecFailureReason(const std::string& program, const std::string& cwd, int error) {
  if (error == ENOENT) {
    // Without PATH, exec looks where the C library's default path points.
    const std::string file = LocateExecutable(program, cwd, "/bin:/usr/bin");
    if (!file.empty()) {
      const std::string missing = WhatIsMissing(file, cwd, 0);
      if (!missing.empty()) return missing;
    }
  }
  return std::strerror(error);
}
