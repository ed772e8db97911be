/*
 * Turns errno values into the numeric codes that log lines carry, and those codes back into text.
 * Socket errors pass through one table of pairs, searched by errno to get the number and by number
 * to get the text; whatever the table lacks goes to the platform functions.
 */
#include "foundation/system_error.h"

#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace kyx {
namespace {

struct SocketCode {
  uint32_t code;
  int error;
};

// WinSock numbers and the socket errno of the same meaning.
constexpr SocketCode kSocketCodes[] = {
    {10004, EINTR},        {10009, EBADF},        {10013, EACCES},          {10014, EFAULT},
    {10022, EINVAL},       {10024, EMFILE},       {10035, EWOULDBLOCK},     {10036, EINPROGRESS},
    {10037, EALREADY},     {10038, ENOTSOCK},     {10039, EDESTADDRREQ},    {10040, EMSGSIZE},
    {10041, EPROTOTYPE},   {10042, ENOPROTOOPT},  {10043, EPROTONOSUPPORT}, {10045, EOPNOTSUPP},
    {10047, EAFNOSUPPORT}, {10048, EADDRINUSE},   {10049, EADDRNOTAVAIL},   {10050, ENETDOWN},
    {10051, ENETUNREACH},  {10052, ENETRESET},    {10053, ECONNABORTED},    {10054, ECONNRESET},
    {10055, ENOBUFS},      {10056, EISCONN},      {10057, ENOTCONN},        {10058, ESHUTDOWN},
    {10060, ETIMEDOUT},    {10061, ECONNREFUSED}, {10064, EHOSTDOWN},       {10065, EHOSTUNREACH},
};

}  // namespace

uint32_t LastErrorCode() {
  return platform::ErrorFromErrno(errno);
}

uint32_t SocketErrorCodeFromErrno(int error) {
  if (error == 0) return 0;
  for (const SocketCode& pair : kSocketCodes) {
    // On Linux EAGAIN has the same value as EWOULDBLOCK, so it also gives 10035.
    if (pair.error == error) return pair.code;
  }
  return platform::ErrorFromErrno(error);
}

uint32_t LastSocketErrorCode() {
  return SocketErrorCodeFromErrno(errno);
}

std::string SystemErrorText(uint32_t code) {
  for (const SocketCode& pair : kSocketCodes) {
    if (pair.code == code) {
      // The number goes back to its errno for the text: 10061 becomes ECONNREFUSED and gives
      // "Connection refused."
      const char* text = strerrordesc_np(pair.error);
      if (text != nullptr) return std::string(text) + ".";
    }
  }
  return platform::ErrorText(code);
}

}  // namespace kyx
