// Host information over the platform layer and POSIX.

#include "lib/misc/hostinfo.h"

#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "platform/clock.h"
#include "platform/module.h"

uint64_t Hostinfo_NanosecondClock() {
  return kyx::platform::MonotonicNs();
}

// Waits until a deadline in microseconds, sleeping in whole milliseconds rounded up: a request of
// 1500 sleeps 2 ms. Negative requests count as 0 and return after one pass. The clock is read
// again after each sleep, so an early wake-up leads to another sleep for the rest.
void Hostinfo_SleepMicroseconds(int32_t us) {
  if (us < 0) us = 0;
  uint64_t end = Hostinfo_NanosecondClock() / 1000 + static_cast<uint64_t>(us);
  // The first sleep is for the whole request, so a short one still waits a
  // whole millisecond however late this thread got here.
  uint64_t remaining = static_cast<uint64_t>(us);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds((remaining + 999) / 1000));
    uint64_t now = Hostinfo_NanosecondClock() / 1000;
    if (now >= end) break;
    // Can't wrap, because the loop has already ended when now reaches end.
    remaining = end - now;
  }
}

char* Hostinfo_GetModulePath(uint32_t privilege) {
  // 0 and 1 are both accepted and give the same path; larger values are refused with null.
  if (privilege >= 2) {
    TOVA_Warning("%s: invalid privilege parameter\n", "Hostinfo_GetModulePath");
    return nullptr;
  }
  std::string path = kyx::platform::ExecutablePath();
  return path.empty() ? nullptr : Util_SafeStrdup(path.c_str());
}

char* Hostinfo_HostName() {
  const char* fn = "Hostinfo_HostName";
  char name[1024];
  if (gethostname(name, sizeof name) != 0) {
    TOVA_Warning("%s gethostname failed.\n", fn);
    return nullptr;
  }
  // gethostname may leave a truncated name without a terminator.
  name[sizeof name - 1] = '\0';
  // The resolver's canonical name is the fully qualified one; without it the
  // short name stands.
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &info) == 0 && info != nullptr &&
      info->ai_canonname != nullptr && info->ai_canonname[0] != '\0') {
    // The canonical name belongs to the resolver's list, so it is copied before the list is freed.
    char* result = Util_SafeStrdup(info->ai_canonname);
    freeaddrinfo(info);
    return result;
  }
  // The resolver can succeed without giving a canonical name, and its list must still be released.
  if (info != nullptr) freeaddrinfo(info);
  TOVA_Warning("%s gethostbyname failed.\n", fn);
  return Util_SafeStrdup(name);
}

// Takes the first link-layer adapter with a usable 6-byte address, so the result depends on the
// order in which the system lists adapters. Finding none is not an error: the function returns 0
// and leaves the id at 0. Failures come back as errno-style codes, which Hostinfo_MachineID passes
// to strerror.
int ObtainHardwareID(uint64_t* hardwareID) {
  *hardwareID = 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    TOVA_Warning("%s GetAdaptersInfo failure %d: %d.\n", "ObtainHardwareID", 178, errno);
    return errno == ENOMEM ? 12 : 22;
  }
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs lists an interface once per address, and some entries have no address at all; the
    // AF_PACKET entry carries the hardware address.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // The product's own virtual adapters do not identify the machine.
    if (a->ifa_name != nullptr && strstr(a->ifa_name, "Tarvex") != nullptr) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen != 6) continue;
    uint64_t id = 0;
    // Byte 0 ends up lowest: 00:11:22:33:44:55 becomes 0x554433221100.
    for (int i = 5; i >= 0; --i) id = (id << 8) | ll->sll_addr[i];
    if (id == 0) continue;
    *hardwareID = id;
    break;
  }
  freeifaddrs(list);
  return 0;
}

namespace {

// Computed once per process; a racing thread that loses frees its copy.
std::atomic<uint32_t*> gHostNameHash{nullptr};
std::atomic<uint64_t*> gHardwareID{nullptr};

// A null slot means "not computed yet", so a result of 0 is kept like any other. Threads that race
// may each run compute, but one pointer is published and all return its value. When the exchange
// fails it loads the winner's pointer into value, which the final dereference relies on. The
// published object is never freed.
template <typename T, typename Compute>
T OnceValue(std::atomic<T*>& slot, Compute compute) {
  T* value = slot.load(std::memory_order_acquire);
  if (value == nullptr) {
    T* mine = new T(compute());
    if (slot.compare_exchange_strong(value, mine, std::memory_order_acq_rel)) {
      value = mine;
    } else {
      delete mine;
    }
  }
  return *value;
}

}  // namespace

// Multiplies by 33 and adds each byte, wrapping at 32 bits. "a" gives 5381 * 33 + 97 = 177670, and
// an empty name gives 5381. The cast keeps bytes above 127 positive whatever the sign of char. The
// name must not be null.
uint32_t Hostinfo_HostNameHash(const char* name) {
  uint32_t h = 5381;
  for (const char* p = name; *p != '\0'; ++p) h = h * 33 + static_cast<unsigned char>(*p);
  return h;
}

// Either out pointer may be null, yet both values are computed and kept for the process. That
// includes the default of 0 after a failure, so a later call doesn't retry.
void Hostinfo_MachineID(uint32_t* hostNameHash, uint64_t* hardwareID) {
  uint32_t hash = OnceValue(gHostNameHash, [] {
    char* name = Hostinfo_HostName();
    if (name == nullptr) {
      TOVA_Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
      return uint32_t{0};
    }
    uint32_t h = Hostinfo_HostNameHash(name);
    free(name);
    return h;
  });
  uint64_t id = OnceValue(gHardwareID, [] {
    uint64_t value = 0;
    int err = ObtainHardwareID(&value);
    if (err != 0) {
      TOVA_Warning("%s ObtainHardwareID failure (%s); providing default.\n", "Hostinfo_MachineID",
                   strerror(err));
      value = 0;
    }
    return value;
  });
  if (hostNameHash != nullptr) *hostNameHash = hash;
  if (hardwareID != nullptr) *hardwareID = id;
}

// Returns 1 when the process exists, 0 when it doesn't and 2 when that can't be told. Signal 0
// makes kill do its checks without delivering anything.
int Hostinfo_QueryProcessExistence(int pid) {
  if (pid <= 0) return 2;  // 0 and negatives name process groups, not a process
  if (kill(pid, 0) == 0) return 1;
  switch (errno) {
    case ESRCH:
      return 0;
    case EPERM:
      return 1;  // it exists, owned by someone else
    default:
      TOVA_Warning("%s: could not obtain exit code for %u: %s\n", "Hostinfo_QueryProcessExistence",
                   static_cast<unsigned>(pid), strerror(errno));
      return 2;
  }
}

bool RandomBytesWin32(uint64_t size, void* buffer) {
  if (size > UINT32_MAX) {
    TOVA_Log("%s: Overflow: %" PRId64 "\n", "RandomBytesWin32", static_cast<int64_t>(size));
    return false;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    // getrandom may return fewer bytes than asked for, so the loop continues from done. A signal
    // before any byte arrives gives EINTR and is retried. After another error the buffer may be
    // partly filled.
    ssize_t n = getrandom(out + done, static_cast<size_t>(size) - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      TOVA_Log("%s: getrandom failed: %d\n", "RandomBytesWin32", errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// The initial words of the published TT800 generator (Matsumoto & Kurita).
constexpr uint32_t kTT800Initial[25] = {
    0x95f24dab, 0x0b685215, 0xe76ccae7, 0xaf3ec239, 0x715fad23, 0x24a590ad, 0x69e4b5ef,
    0xbf456141, 0x96bc1b7b, 0xa7bdf825, 0xc1de75b7, 0x8858a9c9, 0x2da87693, 0xb657f9dd,
    0xffdc8a9f, 0x8121da71, 0x8b823ecb, 0x885d05f5, 0x4e20cd47, 0x5a9ad5d9, 0x512c0c03,
    0xea857ccd, 0x4cc1d30f, 0x8891a8a1, 0xa6b7aadb,
};

}  // namespace

RandomTT800State* Random_TT800Seed(uint32_t seed) {
  auto* state = static_cast<RandomTT800State*>(Util_SafeMalloc(sizeof(RandomTT800State)));
  // The initial words differ from one another, so XOR with a single seed can't turn them all to
  // zero.
  for (int k = 0; k < 25; ++k) state->x[k] = kTT800Initial[k] ^ seed;
  // Random_TT800Next advances both indices before using them, so the first draw reads words 0 and
  // 7.
  state->i = 24;
  state->j = 6;
  return state;
}

uint32_t Random_TT800Next(RandomTT800State* state) {
  // Both indices move one step and wrap after 24, so they stay 7 apart around the ring of 25
  // words.
  int i = state->i == 24 ? 0 : state->i + 1;
  int j = state->j == 24 ? 0 : state->j + 1;
  state->i = i;
  state->j = j;
  uint32_t y = state->x[j] ^ (state->x[i] >> 1);
  if (state->x[i] & 1) y ^= 0x8EBFD028;
  state->x[i == 24 ? 0 : i + 1] = y;
  // From here on the bits are mixed for the returned value only; the stored word stays as it was.
  y ^= (y << 7) & 0x2B5B2500;
  y ^= (y << 15) & 0xDB8B0000;
  y ^= y >> 16;
  return y;
}

// Returns a new copy of the next token, or null when none is left. A run of delimiters counts as
// one, so empty tokens never appear. With "a,,b" and ",", the first call returns "a" and leaves
// the index at 1, the second returns "b" and leaves it at 4, and the third returns null. The
// end-of-text tests come before strchr because strchr also finds the terminating NUL.
char* StrUtil_GetNextToken(uint32_t* index, const char* text, const char* delimiters) {
  uint32_t at = *index;
  if (text[at] == '\0') return nullptr;
  while (text[at] != '\0' && strchr(delimiters, text[at]) != nullptr) ++at;
  if (text[at] == '\0') {
    *index = at;
    return nullptr;
  }
  uint32_t start = at;
  while (text[at] != '\0' && strchr(delimiters, text[at]) == nullptr) ++at;
  *index = at;
  return Util_SafeStrndup(text + start, at - start);
}

// As a 32-bit strtoul: the magnitude must fit in 32 bits, and a negative
// number is taken modulo 2^32, as strtoul does with a sign.
bool StrUtil_ParseUint(uint32_t* value, const char** text) {
  const char* start = *text;
  const char* p = start;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  // strtoull folds the sign into its result, so it is looked up here. "-1" parses as 2^64 - 1, its
  // magnitude is 1, and the stored value is 4294967295; "4294967296" is refused.
  bool negative = *p == '-';
  char* end = nullptr;
  int saved = errno;
  // strtoull sets errno on failure but doesn't clear it on success, so an old ERANGE would look
  // like an overflow. The caller's errno is put back afterwards.
  errno = 0;
  unsigned long long parsed = strtoull(start, &end, 10);
  bool ok = end != start && errno != ERANGE;
  errno = saved;
  unsigned long long magnitude = negative ? 0ULL - parsed : parsed;
  // On failure neither *value nor *text has changed, so the caller can try another reading from
  // the same place.
  if (!ok || magnitude > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(parsed);
  *text = end;
  return true;
}

bool StrUtil_HasPrefix(const char* text, const char* prefix) {
  // An empty prefix matches any text. A text shorter than the prefix differs at its terminator, so
  // nothing past it is read.
  return strncmp(text, prefix, strlen(prefix)) == 0;
}
