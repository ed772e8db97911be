/*
 * Checks the syslog writer against a real rsyslogd and against cases where nothing can receive.
 * The main test starts a daemon of its own, logs through a started logger and compares the fields
 * that the daemon parsed and wrote to a file. The others use a port without a listener, a host
 * that does not resolve, or a writer that is never opened. Settings are made before Start(),
 * because the writer refuses them once its logger has started. The loggers belong to one
 * process-wide manager, which the fixture shuts down after each test.
 */
#include "foundation/socket_writer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/logger_manager.h"
#include "foundation/logging_test_util.h"
#include "platform/process.h"

namespace kyx {
namespace {

// A UDP port on the loopback interface that nobody uses now.
uint16_t FreeUdpPort() {
  // The zeroed address leaves the port at 0, so bind() makes the kernel pick an unused one, and
  // getsockname() reads back which it was.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::string FindRsyslogd() {
  for (const char* path : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd", "/usr/local/sbin/rsyslogd"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// An rsyslog receiver of the test's own: imudp on 127.0.0.1:<port>, every
// message's parsed properties written as one line to a file. Stopped (and
// reaped) when the object goes.
class SyslogReceiver {
 public:
  // Writes the configuration, spawns the daemon and probes it. False when no daemon is installed,
  // when the spawn fails, or when no probe shows up within 200 rounds of 50 ms, about 10 seconds.
  bool Start() {
    std::string daemon = FindRsyslogd();
    if (daemon.empty()) return false;
    port_ = FreeUdpPort();
    std::string config = dir_.File("rsyslog.conf");
    std::ofstream out(config);
    // Each property is printed behind its own key on one line. The shapes in
    // RsyslogParsesTheFields spell out the same keys in the same order, so the two must change
    // together.
    out << "global(workDirectory=\"" << dir_.path() << "\")\n"
        << "module(load=\"imudp\")\n"
        << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port_ << "\")\n"
        << "template(name=\"fields\" type=\"string\" string=\"PRI=%pri% "
           "TS=%timereported:::date-rfc3339% HOST=%hostname% APP=%app-name% PROCID=%procid% "
           "MSGID=%msgid% SD=%structured-data% MSG=%msg%\\n\")\n"
        << "action(type=\"omfile\" file=\"" << output() << "\" template=\"fields\")\n";
    // Closed before the spawn, so that the daemon finds the whole text on disk and not a part
    // still in the stream's buffer.
    out.close();
    // With -n rsyslogd stays in the foreground, so the spawned process is the daemon itself and
    // Kill() reaches it. The pid file goes into the scratch folder, apart from that of a system
    // daemon.
    if (platform::ChildProcess::Spawn({daemon, "-n", "-f", config, "-i", dir_.File("pid")}, {},
                                      &daemon_) != 0) {
      return false;
    }
    // Ready when it has read its configuration and bound the port: probe
    // until a datagram comes out in the file.
    for (int i = 0; i < 200; ++i) {
      // UDP loses what arrives before the port is bound, so the probe is sent again in each round.
      // The file may then hold several "ready" lines; the tests search for their own text.
      Send("<13>1 2020-01-01T00:00:00.000Z probe probe - - ready\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (ReadFile(output()).find("MSG=ready") != std::string::npos) return true;
    }
    return false;
  }
  ~SyslogReceiver() {
    if (daemon_.started()) {
      daemon_.Kill();
      daemon_.Wait(10000);
    }
  }
  uint16_t port() const { return port_; }
  std::string output() const { return dir_.File("received.log"); }

  // Waits (bounded) until a line containing `text` was written.
  std::string LineWith(const std::string& text) {
    // Delivery is asynchronous, so the whole file is read again every 25 ms, for about 10 seconds
    // at most. Returns the first matching line, or an empty text on timeout.
    for (int i = 0; i < 400; ++i) {
      for (const std::string& line : SplitLines(ReadFile(output()))) {
        if (line.find(text) != std::string::npos) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "";
  }

 private:
  void Send(const std::string& datagram) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr*>(&address),
           sizeof(address));
    close(fd);
  }

  // Declared before daemon_, and so destroyed after it: the folder holds the daemon's
  // configuration, pid file and output.
  ScratchDir dir_;
  uint16_t port_ = 0;
  platform::ChildProcess daemon_;
};

class SocketWriterTest : public ::testing::Test {
 protected:
  void TearDown() override { LoggerManager::GetInstance().Shutdown(); }
};

TEST_F(SocketWriterTest, RsyslogParsesTheFields) {
  SyslogReceiver receiver;
  // Start() also returns false without a daemon; checking first gives that case a message of its
  // own.
  ASSERT_FALSE(FindRsyslogd().empty()) << "rsyslogd is not installed (scripts/setup installs it)";
  ASSERT_TRUE(receiver.Start());
  RCPtr<Logger> logger = LoggerManager::CreateLogger("syslog", "kyxService", true);
  RCPtr<LogWriter> writer = logger->AddWriter(kLogWriterSocket);
  ASSERT_TRUE(writer->SetConfig("remoteAddress", "127.0.0.1"));
  ASSERT_TRUE(writer->SetConfig("remotePort", std::to_string(receiver.port())));
  ASSERT_TRUE(logger->Start());
  KYX_LOG(kLogWarn, "Channel::Init()", "hello syslog %d", 7);
  std::string line = receiver.LineWith("hello syslog");
  ASSERT_FALSE(line.empty()) << ReadFile(receiver.output());
  std::string host = SyslogHostName();
  // The same UTC time may be printed with "Z" or with "+00:00", so either form passes.
  bool parsed =
      MatchesShape(line,
                   "PRI=1 TS=####-##-##T##:##:##.###Z HOST=* APP=kyxService PROCID=- "
                   "MSGID=- SD=- MSG=hello syslog 7") ||
      MatchesShape(line,
                   "PRI=1 TS=####-##-##T##:##:##.###+00:00 HOST=* APP=kyxService PROCID=- "
                   "MSGID=- SD=- MSG=hello syslog 7");
  EXPECT_TRUE(parsed) << line;
  // When the machine's name is unusable the header carries "-", and what the receiver shows as
  // host is then left unchecked.
  if (host != "-") {
    EXPECT_NE(line.find(" HOST=" + host + " APP="), std::string::npos) << line;
  }
  // Neither function name nor level travels.
  EXPECT_EQ(line.find("Channel::Init()"), std::string::npos);
  // The start-up lines went the same way.
  EXPECT_FALSE(receiver.LineWith("INFO (read from").empty());
  // A message that begins with "[" is the message, not structured data.
  KYX_LOG(kLogWarn, "Channel::Init()", "[Echo] could not be found");
  // Searched without the "[Echo]" part, so a line whose bracket was taken for structured data is
  // still found and fails the check below with its text shown.
  line = receiver.LineWith("could not be found");
  ASSERT_FALSE(line.empty()) << ReadFile(receiver.output());
  EXPECT_NE(line.find(" SD=- MSG=[Echo] could not be found"), std::string::npos) << line;
}

TEST_F(SocketWriterTest, NoReceiverIsReportedOnceNotAtEveryFlush) {
  // Nobody listens on the port: after the first datagram every send is
  // refused. The report of that failure goes to the syslog writer too and
  // must not fail, and be reported, again at each flush.
  ScratchDir dir;
  RCPtr<Logger> logger = LoggerManager::CreateLogger("deaf-syslog", "base", true);
  RCPtr<LogWriter> socket = logger->AddWriter(kLogWriterSocket);
  ASSERT_TRUE(socket->SetConfig("remoteAddress", "127.0.0.1"));
  ASSERT_TRUE(socket->SetConfig("remotePort", std::to_string(FreeUdpPort())));
  // A short interval puts many flushes into the sleeps below, so a report repeated at each of them
  // would show in the count.
  ASSERT_TRUE(socket->SetFlushInterval(20));
  // The second writer records the report where the test can read it, since the socket has no
  // receiver.
  RCPtr<LogWriter> file = logger->AddWriter(kLogWriterFile);
  file->SetConfig("folderPath", dir.Folder());
  ASSERT_TRUE(logger->Start());
  // On a connected UDP socket the refusal of one datagram surfaces at a later call, so one line
  // would not be enough; the pauses let the refusal come back.
  for (int i = 0; i < 3; ++i) {
    KYX_LOG(kLogWarn, "F()", "line %d", i);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Many flush intervals with the report queued for the socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  LoggerManager::GetInstance().Shutdown();
  std::string all;
  for (const std::string& name : dir.List()) all += ReadFile(dir.File(name));
  int reports = 0;
  for (size_t at = all.find("SendAll() failed."); at != std::string::npos;
       at = all.find("SendAll() failed.", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1) << all;
}

TEST_F(SocketWriterTest, ConfigPortKeepsLowSixteenBits) {
  RCPtr<SocketWriter> writer(new SocketWriter());
  std::string value;
  writer->GetConfig("remotePort", value);
  EXPECT_EQ(value, "514");
  writer->GetConfig("remoteAddress", value);
  EXPECT_EQ(value, "localhost");
  // The name is matched without regard to case, and 70000 - 65536 leaves 4464.
  EXPECT_TRUE(writer->SetConfig("REMOTEPORT", "70000"));
  writer->GetConfig("remotePort", value);
  EXPECT_EQ(value, std::to_string(70000 & 0xFFFF));
  // The 0x prefix selects base 16: 2 * 256 + 2 = 514.
  EXPECT_TRUE(writer->SetConfig("remotePort", "0x202"));
  writer->GetConfig("remotePort", value);
  EXPECT_EQ(value, "514");
  EXPECT_FALSE(writer->SetConfig("remoteAddress", ""));
}

TEST_F(SocketWriterTest, PrefixIsTheSyslogHeader) {
  RCPtr<SocketWriter> writer(new SocketWriter());
  char buffer[1024];
  // The writer was never opened, so the host is still its initial "-" and the application name is
  // empty; the * in the shape covers both.
  int length = writer->FormatPrefix(buffer, sizeof(buffer), "F()", kLogError);
  EXPECT_TRUE(MatchesShape(std::string(buffer, length), "<1>1 ####-##-##T##:##:##.###Z * - - - "))
      << buffer;
  // Eight bytes hold seven characters and the terminator. The result is the length written, not
  // the length the full header would need.
  EXPECT_EQ(writer->FormatPrefix(buffer, 8, "F()", kLogError), 7);
}

TEST_F(SocketWriterTest, UnresolvableHostFailsOpenButLoggerStartsWithAnotherWriter) {
  ScratchDir dir;
  RCPtr<Logger> logger = LoggerManager::CreateLogger("bad-syslog", "base", true);
  RCPtr<LogWriter> socket = logger->AddWriter(kLogWriterSocket);
  socket->SetConfig("remoteAddress", "no-such-host.invalid");
  RCPtr<LogWriter> file = logger->AddWriter(kLogWriterFile);
  file->SetConfig("folderPath", dir.Folder());
  // The .invalid domain is reserved and does not resolve, so the socket writer fails to open, yet
  // one working writer is enough for Start().
  ASSERT_TRUE(logger->Start());
  EXPECT_FALSE(socket->IsOpen());
  EXPECT_TRUE(file->IsOpen());
}

}  // namespace
}  // namespace kyx
