// Error codes in the form the log lines carry, and their system texts.
//
// The service reports errors with the Win32-style numbers of
// platform/error.h (2 not found, 5 access denied, ...). The "last error" of
// a thread is the errno of its last failed system call, translated to those
// numbers; a socket error is translated to the WinSock numbers (10035 would
// block, 10061 connection refused, ...).
#ifndef KYX_FOUNDATION_SYSTEM_ERROR_H_
#define KYX_FOUNDATION_SYSTEM_ERROR_H_

#include <cstdint>
#include <string>

namespace kyx {

// The calling thread's last error (errno) as a code.
uint32_t LastErrorCode();

// A socket errno value as a WinSock code (0 for 0); an errno with no
// WinSock number gives the plain code of LastErrorCode's mapping.
uint32_t SocketErrorCodeFromErrno(int error);

// The calling thread's last socket error (errno) as a WinSock code.
uint32_t LastSocketErrorCode();

// The system text of a code produced above, one line without a line break.
std::string SystemErrorText(uint32_t code);

}  // namespace kyx

#endif  // KYX_FOUNDATION_SYSTEM_ERROR_H_
