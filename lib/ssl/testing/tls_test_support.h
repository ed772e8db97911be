// What the TLS library's tests share: a folder of their own for the
// machine's settings, certificates made by the `openssl` tool, outside peer
// processes that are always stopped, loopback listeners and an in-memory
// handshake through the wrappers.
#ifndef KYX_LIB_SSL_TESTING_TLS_TEST_SUPPORT_H_
#define KYX_LIB_SSL_TESTING_TLS_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/ssl/ssl_wrappers.h"
#include "platform/testing/registry_roots.h"

extern char** environ;

// The openssl tool of the distribution, as the build found it.
#ifndef KYX_OPENSSL_PROGRAM
#define KYX_OPENSSL_PROGRAM "/usr/bin/openssl"
#endif

namespace kyx::testing {

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A fresh folder below the test's temporary folder, removed at the end, and
// pointed to by the registry roots, the application-data folder and the
// user's configuration folder, so no test reads or writes the machine's.
class TlsTestFolder {
 public:
  TlsTestFolder() {
    std::string pattern = ::testing::TempDir() + "kyx_tls_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    kyx::testing::UseRegistryRootsIn(path_);
    for (const char* sub : {"appdata", "config"}) {
      std::filesystem::create_directories(path_ + "/" + sub);
    }
    setenv("KYX_COMMON_APPDATA_DIR", (path_ + "/appdata").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path_ + "/config").c_str(), 1);
  }
  ~TlsTestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TlsTestFolder(const TlsTestFolder&) = delete;
  TlsTestFolder& operator=(const TlsTestFolder&) = delete;

  const std::string& path() const { return path_; }
  // The TLS library's "SSL" folder of the application-data folder.
  std::string SslFolder() const {
    const std::string folder = path_ + "/appdata/Tarvex/SSL";
    std::filesystem::create_directories(folder);
    return folder;
  }

 private:
  std::string path_;
};

// An outside program with its standard output and error in one file; killed
// (SIGKILL) and waited for at the latest when the object goes.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts argv[0] (a path) with `extraEnv` ("NAME=value") added; standard
  // input from `input` (a file, or /dev/null), output to `outputPath`.
  bool Start(const std::vector<std::string>& args, const std::string& outputPath,
             const std::vector<std::string>& extraEnv = {},
             const std::string& input = "/dev/null") {
    output_ = outputPath;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& e : extraEnv) env.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  // Waits up to `timeout` for the program to end; its wait status, or -1
  // when it is still running.
  int Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return status_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
        return status;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = status;
  }

  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadWholeFile(output_); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string output_;
};

// Runs a command line through the shell and gives its standard output.
inline std::string RunShell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  pclose(p);
  return out;
}

// A self-signed RSA-2048 certificate and unencrypted key made by the
// `openssl` tool, as `dir`/`name`.crt and `dir`/`name`.key.
inline bool MakeSelfSigned(const std::string& dir, const std::string& name,
                           const std::string& subject = "/CN=localhost") {
  const std::string cmd = std::string(KYX_OPENSSL_PROGRAM) +
                          " req -x509 -newkey rsa:2048 -nodes -days 2 -subj '" + subject +
                          "' -keyout '" + dir + "/" + name + ".key' -out '" + dir + "/" + name +
                          ".crt' >/dev/null 2>&1 && echo ok";
  return RunShell(cmd) == "ok\n";
}

// A listening TCP socket on 127.0.0.1 with a free port.
inline int ListenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts one connection within `timeoutMs`; -1 when none came.
inline int AcceptWithin(int listener, int timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(listener, &set);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (select(listener + 1, &set, nullptr, nullptr, &tv) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A TLS handshake between a server and a client context over a BIO pair,
// through the wrappers. True when both ends completed it.
inline bool HandshakeInMemory(SSL_CTX* serverCtx, SSL_CTX* clientCtx) {
  SSL* server = ossl::SSL_new(serverCtx);
  SSL* client = ossl::SSL_new(clientCtx);
  BIO* a = nullptr;
  BIO* b = nullptr;
  ossl::BIO_new_bio_pair(&a, 0, &b, 0);
  ossl::SSL_set_bio(server, a, a);
  ossl::SSL_set_bio(client, b, b);
  ossl::SSL_set_accept_state(server);
  ossl::SSL_set_connect_state(client);
  bool serverDone = false, clientDone = false;
  for (int i = 0; i < 100 && !(serverDone && clientDone); ++i) {
    if (!clientDone) {
      int r = ossl::SSL_do_handshake(client);
      if (r == 1)
        clientDone = true;
      else if (ossl::SSL_get_error(client, r) != SSL_ERROR_WANT_READ)
        break;
    }
    if (!serverDone) {
      int r = ossl::SSL_do_handshake(server);
      if (r == 1)
        serverDone = true;
      else if (ossl::SSL_get_error(server, r) != SSL_ERROR_WANT_READ)
        break;
    }
  }
  ossl::SSL_free(server);
  ossl::SSL_free(client);
  ossl::ERR_clear_error();
  return serverDone && clientDone;
}

// Serves one TLS handshake on `ctx` to `openssl s_client` run with
// `clientArgs` (and `clientEnv`); gives s_client's output, and whether our
// side completed in *accepted (with OpenSSL's last error text in *error).
inline std::string ServeOneHandshake(SSL_CTX* ctx, const std::string& folder,
                                     const std::vector<std::string>& clientArgs, bool* accepted,
                                     const std::vector<std::string>& clientEnv = {},
                                     std::string* error = nullptr) {
  int port = 0;
  const int listener = ListenLoopback(&port);
  EXPECT_GE(listener, 0);
  std::vector<std::string> args = {KYX_OPENSSL_PROGRAM, "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), clientArgs.begin(), clientArgs.end());
  PeerProcess client;
  EXPECT_TRUE(client.Start(args, folder + "/s_client.out", clientEnv));
  *accepted = false;
  const int fd = AcceptWithin(listener, 10000);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = ossl::SSL_new(ctx);
    ossl::SSL_set_fd(ssl, fd);
    *accepted = ossl::SSL_accept(ssl) == 1;
    if (*accepted) {
      ossl::SSL_shutdown(ssl);
    } else if (error != nullptr) {
      char text[256] = "";
      ossl::ERR_error_string_n(ossl::ERR_peek_last_error(), text, sizeof text);
      *error = text;
    }
    ossl::SSL_free(ssl);
    close(fd);
  }
  close(listener);
  EXPECT_NE(client.Wait(std::chrono::seconds(10)), -1) << "s_client did not end";
  ossl::ERR_clear_error();
  return client.Output();
}

// The number of open descriptors of this process.
inline size_t OpenDescriptorCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Upper-case hex pairs joined by ':' (as `openssl x509 -fingerprint` prints).
inline std::string ColonHex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) out += ':';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// What `openssl x509 -noout -fingerprint -<digest>` prints after '='.
inline std::string ToolFingerprint(const std::string& certificate, const std::string& digest) {
  std::string out = RunShell(std::string(KYX_OPENSSL_PROGRAM) + " x509 -noout -fingerprint -" +
                             digest + " -in '" + certificate + "'");
  const size_t eq = out.find('=');
  if (eq == std::string::npos) return "";
  out = out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace kyx::testing

#endif  // KYX_LIB_SSL_TESTING_TLS_TEST_SUPPORT_H_
