/*
 * Shell calls to the ip tool build the two namespaces, and one thread per direction then carries
 * raw IP packets between their TUN devices. Each thread reads a packet, settles its fate from
 * seeded random draws and the bottleneck's backlog, and keeps survivors in a map sorted by
 * delivery time until they are due. The threads read the configuration, seed and descriptors
 * without a lock, so these are set before the threads start and stay unchanged until both are
 * joined. A byte in a shared pipe tells both to end.
 */
#include "tests/support/link_emulator/link_emulator.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace kyx::testing {

namespace {

constexpr char kDevice[] = "kyxle0";

// Gives the raw status from std::system, which is 0 only when the command ran and exited with 0.
int Run(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return rc;
}

// The steady clock keeps delivery times unaffected when the wall clock is set.
double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int OpenNamespace(const std::string& ns) {
  return open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
}

// Opens the TUN device in namespace `ns` from a thread of its own, so that
// this process's other threads stay where they are.
int OpenTunIn(const std::string& ns) {
  int fd = -1;
  std::thread t([&] {
    const int nsFd = OpenNamespace(ns);
    if (nsFd < 0) return;
    // setns moves just the calling thread, and TUNSETIFF creates the device in that thread's
    // namespace. The descriptor serves the whole process afterwards.
    if (setns(nsFd, CLONE_NEWNET) == 0) {
      fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        ifreq ifr{};
        // IFF_NO_PI leaves out the packet information header, so a read's length is the IP
        // packet's own and the rate sums need no correction.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        strncpy(ifr.ifr_name, kDevice, IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
          close(fd);
          fd = -1;
        }
      }
    }
    close(nsFd);
  });
  t.join();
  return fd;
}

}  // namespace

void LinkEmulatorRemoveNamespaces(const std::string& name) {
  Run("ip netns del " + name + "-a");
  Run("ip netns del " + name + "-b");
}

bool LinkEmulator::Start(const std::string& name, const LinkDirection& aToB,
                         const LinkDirection& bToA, uint64_t seed, std::string* error) {
  if (running_) Stop();
  if (geteuid() != 0) {
    *error = "the link emulator needs root (network namespaces and TUN devices)";
    return false;
  }
  name_ = name;
  config_[0] = aToB;
  config_[1] = bToA;
  seed_ = seed;
  LinkEmulatorRemoveNamespaces(name_);
  const std::string a = NamespaceA(), b = NamespaceB();
  if (Run("ip netns add " + a) != 0 || Run("ip netns add " + b) != 0) {
    *error = "ip netns add failed";
    LinkEmulatorRemoveNamespaces(name_);
    return false;
  }
  tun_[0] = OpenTunIn(a);
  tun_[1] = OpenTunIn(b);
  const std::string dev = kDevice;
  // The chain stops at the first failure. nodad skips duplicate address detection, so the IPv6
  // addresses are usable at once.
  const bool configured =
      tun_[0] >= 0 && tun_[1] >= 0 && Run("ip -n " + a + " link set lo up") == 0 &&
      Run("ip -n " + b + " link set lo up") == 0 &&
      Run("ip -n " + a + " addr add 198.18.0.1/32 peer 198.18.0.2 dev " + dev) == 0 &&
      Run("ip -n " + b + " addr add 198.18.0.2/32 peer 198.18.0.1 dev " + dev) == 0 &&
      Run("ip -n " + a + " -6 addr add 2001:2::1/128 peer 2001:2::2 dev " + dev + " nodad") == 0 &&
      Run("ip -n " + b + " -6 addr add 2001:2::2/128 peer 2001:2::1 dev " + dev + " nodad") == 0 &&
      // Room for bursts while the forwarding thread is busy.
      Run("ip -n " + a + " link set " + dev + " txqueuelen 10000") == 0 &&
      Run("ip -n " + b + " link set " + dev + " txqueuelen 10000") == 0 &&
      Run("ip -n " + a + " link set " + dev + " up") == 0 &&
      Run("ip -n " + b + " link set " + dev + " up") == 0 && pipe2(stopPipe_, O_CLOEXEC) == 0;
  if (!configured) {
    *error = "setting up the TUN devices failed";
    // Stop() returns early unless running_ is set; here it closes whatever was opened and skips
    // the threads, which are not joinable yet.
    running_ = true;
    Stop();
    return false;
  }
  running_ = true;
  threads_[0] = std::thread(&LinkEmulator::Forward, this, 0);
  threads_[1] = std::thread(&LinkEmulator::Forward, this, 1);
  return true;
}

void LinkEmulator::Stop() {
  if (!running_) return;
  if (stopPipe_[1] >= 0) {
    // Nobody reads this byte, so the pipe stays readable and wakes both threads. Joining comes
    // before closing, so neither thread polls a closed descriptor.
    const char byte = 0;
    (void)!write(stopPipe_[1], &byte, 1);
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (int& fd : tun_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  for (int& fd : stopPipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  LinkEmulatorRemoveNamespaces(name_);
  running_ = false;
}

// One direction: packets from tun_[direction] to the other device, held
// until their delivery time.
void LinkEmulator::Forward(int direction) {
  const LinkDirection& c = config_[direction];
  LinkCounters& n = counters_[direction];
  const int in = tun_[direction], out = tun_[1 - direction];
  // Gives each direction its own generator seed: seed 1 yields 2 and 3, seed 2 yields 4 and 5.
  std::mt19937_64 rng(seed_ * 2 + static_cast<uint64_t>(direction));
  std::uniform_real_distribution<double> uniform(0, 1000);
  const double bytesPerSecond = c.rateMbit * 1e6 / 8;
  // When the bottleneck will have sent everything accepted so far.
  double busyUntil = 0;
  bool inBurst = false;
  std::multimap<double, std::vector<char>> pending;
  std::vector<char> buffer(65536);
  for (;;) {
    double now = NowSeconds();
    while (!pending.empty() && pending.begin()->first <= now) {
      const auto& p = pending.begin()->second;
      (void)!write(out, p.data(), p.size());
      ++n.forwarded;
      pending.erase(pending.begin());
    }
    // ppoll waits to the nanosecond, so delays stay exact.
    timespec wait{};
    timespec* timeout = nullptr;
    // With nothing pending the timeout stays null, and ppoll sleeps until a packet or the stop
    // byte comes.
    if (!pending.empty()) {
      const double left = std::max(0.0, pending.begin()->first - now);
      wait.tv_sec = static_cast<time_t>(left);
      wait.tv_nsec = static_cast<long>((left - static_cast<double>(wait.tv_sec)) * 1e9);
      timeout = &wait;
    }
    pollfd fds[2] = {{in, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (ppoll(fds, 2, timeout, nullptr) <= 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const ssize_t len = read(in, buffer.data(), buffer.size());
    if (len <= 0) continue;
    // Read again because ppoll may have slept; the delay counts from here.
    now = NowSeconds();
    const double lossDraw = uniform(rng), burstDraw = uniform(rng), jitterDraw = uniform(rng),
                 reorderDraw = uniform(rng), duplicateDraw = uniform(rng);
    // The state changes before the loss check, so the packet that starts a burst is lost and the
    // one that ends it can pass. At 500 per mille a burst averages 2 packets.
    if (inBurst) {
      if (burstDraw < c.burstEndPerMille) inBurst = false;
    } else if (burstDraw < c.burstStartPerMille) {
      inBurst = true;
    }
    if (blackhole_[direction].load(std::memory_order_relaxed)) {
      ++n.blackholed;
      continue;
    }
    if (lossDraw < c.lossPerMille || inBurst) {
      ++n.lost;
      continue;
    }
    double leaves = now;
    if (bytesPerSecond > 0) {
      // The backlog in bytes is the remaining busy time times the rate. At 10 Mbit/s (1,250,000
      // bytes/s), 8 ms of busy time is 10,000 bytes; a 1,250-byte packet that fits adds 1 ms.
      const double queued = std::max(0.0, busyUntil - now) * bytesPerSecond;
      if (queued + static_cast<double>(len) > static_cast<double>(c.queueBytes)) {
        ++n.queueDropped;
        continue;
      }
      busyUntil = std::max(now, busyUntil) + static_cast<double>(len) / bytesPerSecond;
      leaves = busyUntil;
    }
    // A 10 ms delay, 10 ms jitter and a draw of 250 give 12.5 ms.
    double arrives = leaves + (c.delayMs + c.jitterMs * jitterDraw / 1000.0) / 1000.0;
    if (reorderDraw < c.reorderPerMille) {
      arrives += c.reorderDelayMs / 1000.0;
      ++n.reordered;
    }
    std::vector<char> packet(buffer.begin(), buffer.begin() + len);
    if (duplicateDraw < c.duplicatePerMille) {
      // The copy shares the delivery time and skips the bottleneck, so it takes no queue space.
      pending.emplace(arrives, packet);
      ++n.duplicated;
    }
    pending.emplace(arrives, std::move(packet));
  }
}

bool LinkEmulator::RunIn(bool inA, void (*fn)(void*), void* context) const {
  bool ok = false;
  std::thread t([&] {
    const int nsFd = OpenNamespace(inA ? NamespaceA() : NamespaceB());
    if (nsFd < 0) return;
    if (setns(nsFd, CLONE_NEWNET) == 0) {
      // Means the namespace was entered; fn has no result to report. The join below keeps the
      // caller waiting until fn returns, so context may live on its stack.
      ok = true;
      fn(context);
    }
    close(nsFd);
  });
  t.join();
  return ok;
}

}  // namespace kyx::testing
