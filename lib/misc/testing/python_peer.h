// Python's standard library as the independent peer of the byte-level
// tests (codecs, base64): each input goes to python3 as a line of hex.
#ifndef KYX_LIB_MISC_TESTING_PYTHON_PEER_H_
#define KYX_LIB_MISC_TESTING_PYTHON_PEER_H_

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kyx::testing {

inline std::string ToHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Debian's interpreter, as the build found it; never the first python3 on
// PATH, which may be another build without Debian's modules.
#ifndef KYX_PYTHON3
#define KYX_PYTHON3 "/usr/bin/python3"
#endif

// Runs `body` once per input in one python3 process: the input is the
// bytes object `b`, and the body prints exactly one line for it. `imports`
// names modules beyond sys. Returns the printed lines in input order,
// without their line ends; fewer lines than inputs mean python3 failed,
// which the caller reports as a failure (python3 is part of the set-up).
// The script and its input live in a folder of their own, so tests running
// side by side never read each other's.
inline std::vector<std::string> PythonPerInput(std::string_view body,
                                               const std::vector<std::string>& inputs,
                                               std::string_view imports = "") {
  std::string program = "import sys";
  if (!imports.empty()) program += std::string(",") + std::string(imports);
  program += "\nfor line in sys.stdin:\n    b = bytes.fromhex(line.strip())\n";
  std::istringstream lines{std::string(body)};
  for (std::string l; std::getline(lines, l);) program += "    " + l + "\n";

  std::vector<std::string> out;
  std::string pattern = ::testing::TempDir() + "kyx_python_peer_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return out;
  const std::string dir = pattern;
  const std::string script = dir + "/peer.py";
  const std::string in = dir + "/peer.in";
  FILE* f = fopen(script.c_str(), "w");
  if (f != nullptr) {
    fputs(program.c_str(), f);
    fclose(f);
  }
  FILE* g = fopen(in.c_str(), "w");
  if (g != nullptr) {
    for (const std::string& s : inputs) fprintf(g, "%s\n", ToHex(s).c_str());
    fclose(g);
  }
  FILE* p = f != nullptr && g != nullptr
                ? popen((std::string(KYX_PYTHON3) + " " + script + " < " + in).c_str(), "r")
                : nullptr;
  if (p != nullptr) {
    std::string line;
    for (int c; (c = fgetc(p)) != EOF;) {
      if (c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(std::move(line));
      line.clear();
    }
    pclose(p);
  }
  unlink(script.c_str());
  unlink(in.c_str());
  rmdir(dir.c_str());
  return out;
}

// Python decodes each input strictly with its codec `from` and encodes the
// text with `to`: per input, the result in hex or "ERR".
inline std::vector<std::string> PythonConvert(const std::vector<std::string>& inputs,
                                              const std::string& from, const std::string& to) {
  std::string body = "try:\n";
  body += "    print(b.decode('" + from + "').encode('" + to + "').hex())\n";
  body += "except UnicodeError:\n";
  body += "    print('ERR')";
  return PythonPerInput(body, inputs);
}

}  // namespace kyx::testing

#endif  // KYX_LIB_MISC_TESTING_PYTHON_PEER_H_
