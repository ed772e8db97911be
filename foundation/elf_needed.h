// The libraries a shared object names as its dependencies.
#ifndef KYX_FOUNDATION_ELF_NEEDED_H_
#define KYX_FOUNDATION_ELF_NEEDED_H_

#include <string>
#include <vector>

namespace kyx {

// The DT_NEEDED names of the 64-bit little-endian ELF file at `path`, in
// file order; empty when the file cannot be read or is no such ELF file.
// Reads the file only; never loads or runs it.
std::vector<std::string> ReadNeededLibraries(const std::string& path);

}  // namespace kyx

#endif  // KYX_FOUNDATION_ELF_NEEDED_H_
