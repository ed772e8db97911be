// The texts of the socket error codes.
#include <cstring>
#include <iterator>

#include "lib/asyncsocket/asyncsocket.h"
#include "lib/misc/log_hooks.h"

namespace {

// Indexed by code; null for a code without a text of its own.
const char* const kTexts[] = {
    "@&!*@*@(msg.asyncsocket.success)Success",
    "@&!*@*@(msg.asyncsocket.generic)Asyncsocket error",
    "@&!*@*@(msg.asyncsocket.timeout)Time-out error",
    "@&!*@*@(msg.asyncsocket.notconnected)Local socket not connected",
    "@&!*@*@(msg.asyncsocket.remotedisconnect)Remote disconnected",
    "@&!*@*@(msg.asyncsocket.invalid)Invalid parameters",
    "@&!*@*@(msg.asyncsocket.connect)Connection error",
    nullptr,  // 7: accept failures carry no text
    "@&!*@*@(msg.asyncsocket.poll)Poll registration error",
    "@&!*@*@(msg.asyncsocket.closed)Closed socket",
    "@&!*@*@(msg.asyncsocket.bind)Socket bind error",
    "@&!*@*@(msg.asyncsocket.bindaddrinuse)Socket bind address already in use",
    "@&!*@*@(msg.asyncsocket.listen)Socket listen error",
    "@&!*@*@(msg.asyncsocket.connectssl)Connection error: could not negotiate SSL",
    "@&!*@*@(msg.asyncsocket.netunreach)Network unreachable",
    "@&!*@*@(msg.asyncsocket.addrunresv)Address unresolvable",
    "@&!*@*@(msg.asyncsocket.busy)Concurrent operations on socket",
};
constexpr const char kUnknown[] = "@&!*@*@(msg.asyncsocket.unknown)Unknown error";

}  // namespace

// The table has 17 entries, so 0 to 16 are in range, and code 7 passes both bounds but is turned
// away by the null check. The result points to static storage in either case: callers may keep it
// and must not free it.
const char* AsyncSocket_MsgError(int asyncSockError) {
  if (asyncSockError >= 0 && asyncSockError < static_cast<int>(std::size(kTexts)) &&
      kTexts[asyncSockError] != nullptr) {
    return kTexts[asyncSockError];
  }
  // The logged name is fixed, so a bad code given to AsyncSocket_ErrorText is also reported under
  // this function's name.
  TOVA_Warning("%s was passed bad code %d\n", "AsyncSocket_MsgError", asyncSockError);
  return kUnknown;
}

const char* AsyncSocket_ErrorText(int asyncSockError) {
  const char* text = AsyncSocket_MsgError(asyncSockError);
  // The marker is 7 characters long, so text[7] is the opening parenthesis and the search starts
  // at the id behind it. For code 2 it stops after "msg.asyncsocket.timeout" and returns a pointer
  // to "Time-out error" inside the same literal, with no copy made.
  if (strncmp(text, "@&!*@*@", 7) == 0 && text[7] == '(') {
    const char* close = strchr(text + 8, ')');
    if (close != nullptr) return close + 1;
  }
  return text;
}
