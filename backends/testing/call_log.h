// The fake libraries write each call they take as one line of a file that an
// environment variable names, so that a test reads what its library was asked.
#ifndef KYX_BACKENDS_TESTING_CALL_LOG_H_
#define KYX_BACKENDS_TESTING_CALL_LOG_H_

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kyx::backends::testing {

__attribute__((format(printf, 2, 0))) inline void AppendCallLine(const char* variable,
                                                                 const char* format, va_list args) {
  const char* path = std::getenv(variable);
  if (path == nullptr) return;
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  std::vfprintf(f, format, args);
  std::fputc('\n', f);
  std::fclose(f);
}

}  // namespace kyx::backends::testing

#endif  // KYX_BACKENDS_TESTING_CALL_LOG_H_
