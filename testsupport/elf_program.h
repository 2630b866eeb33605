// Programs whose loader is not there, for the tests of start failures: a copy of a real dynamically
// linked program whose ELF header names another loader.
#pragma once

#include <string>

namespace ambtest {

// Writes a copy of the 64-bit dynamically linked program `from` to `to` (mode 0755) with its loader
// path (PT_INTERP) replaced by `loader`, which must not be longer than the one it replaces. False
// when `from` cannot be read, names no loader, or the new one does not fit.
bool copy_program_with_loader(const std::string& from, const std::string& to, const std::string& loader);

}  // namespace ambtest
