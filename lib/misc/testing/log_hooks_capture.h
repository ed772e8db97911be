// Test-only definitions of the log hooks (TOVA_Log, TOVA_Warning) that keep
// every line in memory, so the runtime libraries' tests can link and check
// what was logged without the logging layer. Link log_hooks_capture.cc into a
// test program, never into a library.
#ifndef KYX_LIB_MISC_TESTING_LOG_HOOKS_CAPTURE_H_
#define KYX_LIB_MISC_TESTING_LOG_HOOKS_CAPTURE_H_

#include <string>
#include <vector>

namespace kyx::testing {

struct CapturedLine {
  int level;  // 4 for TOVA_Log, 2 (or 4 for "socket...") for TOVA_Warning
  std::string text;
};

// The lines logged so far, oldest first. Thread-safe.
std::vector<CapturedLine> CapturedLogLines();
// Forgets the lines logged so far. Thread-safe.
void ClearCapturedLogLines();

// Whether a line logged so far contains `text`; with a `level` of 0 or more,
// only lines of that level count. Thread-safe.
bool Logged(const std::string& text, int level = -1);
// How many lines logged so far contain `text`. Thread-safe.
int CountLogged(const std::string& text);

}  // namespace kyx::testing

#endif  // KYX_LIB_MISC_TESTING_LOG_HOOKS_CAPTURE_H_
