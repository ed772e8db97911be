// Certificates made by the `openssl` tool for one test run: a root, an
// intermediate signed by it, and leaves for "localhost" (DNS:localhost,
// IP:127.0.0.1) signed by the intermediate, all with one leaf key:
//   leaf     version 3, serverAuth
//   v1       version 1 (no extensions)
//   expired  valid in 2020 only
//   client   clientAuth only
//   self     self-signed (its own key, self.key)
// and leaf_chain.pem (leaf, intermediate), chain_with_root.pem (intermediate,
// root).
// plus TLS servers of the `openssl` and GnuTLS tools over them.
#ifndef KYX_LIB_SSL_TESTING_TEST_PKI_H_
#define KYX_LIB_SSL_TESTING_TEST_PKI_H_

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/ssl/testing/tls_test_support.h"

#ifndef KYX_CERTTOOL_PROGRAM
#define KYX_CERTTOOL_PROGRAM "/usr/bin/certtool"
#endif
#ifndef KYX_GNUTLS_SERV_PROGRAM
#define KYX_GNUTLS_SERV_PROGRAM "/usr/bin/gnutls-serv"
#endif

namespace kyx::testing {

class TestPki {
 public:
  // Makes everything in `dir`; false when a command failed.
  bool Make(const std::string& dir) {
    dir_ = dir;
    WriteWholeFile(dir + "/ca.cnf", R"([ca]
default_ca = kyx_ca
[kyx_ca]
database = ./index.txt
new_certs_dir = .
serial = ./serial
default_md = sha256
default_days = 2
policy = kyx_policy
unique_subject = no
email_in_dn = no
[kyx_policy]
commonName = supplied
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[server_ext]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost,IP:127.0.0.1
extendedKeyUsage = serverAuth
[client_ext]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost,IP:127.0.0.1
extendedKeyUsage = clientAuth
)");
    WriteWholeFile(dir + "/index.txt", "");
    WriteWholeFile(dir + "/serial", "1000\n");
    const std::string o = std::string("'") + KYX_OPENSSL_PROGRAM + "'";
    const std::string ca = o + " ca -batch -config ca.cnf -notext ";
    const std::string script =
        "cd '" + dir + "' && " + o +
        " req -x509 -newkey rsa:2048 -nodes -subj '/CN=Kyx Test Root' -days 2"
        " -keyout root.key -out root.crt -addext 'basicConstraints=critical,CA:TRUE'"
        " -addext 'keyUsage=critical,keyCertSign,cRLSign' && " +
        o +
        " req -new -newkey rsa:2048 -nodes -subj '/CN=Kyx Test Intermediate'"
        " -keyout inter.key -out inter.csr && " +
        ca +
        "-cert root.crt -keyfile root.key -extensions ca_ext -in inter.csr -out inter.crt && " + o +
        " req -new -newkey rsa:2048 -nodes -subj /CN=localhost -keyout leaf.key -out leaf.csr && " +
        ca +
        "-cert inter.crt -keyfile inter.key -extensions server_ext -in leaf.csr -out leaf.crt && " +
        ca + "-cert inter.crt -keyfile inter.key -in leaf.csr -out v1.crt && " + ca +
        "-cert inter.crt -keyfile inter.key -extensions server_ext -startdate 20200101000000Z"
        " -enddate 20210101000000Z -in leaf.csr -out expired.crt && " +
        ca +
        "-cert inter.crt -keyfile inter.key -extensions client_ext -in leaf.csr -out client.crt "
        "&& " +
        o +
        " req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout self.key -out "
        "self.crt" +
        " && cat inter.crt root.crt > chain_with_root.pem && cat leaf.crt inter.crt > "
        "leaf_chain.pem"
        " && echo ok";
    return RunShell("(" + script + ") 2>/dev/null") == "ok\n";
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Pem(const std::string& name) const { return ReadWholeFile(Path(name)); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// An `openssl s_server` on a free loopback port; stopped when the object
// goes. `args` follow "-accept 127.0.0.1:0". Its standard input is empty,
// which ends a connection at once unless a mode such as -rev (a line echo
// that reverses each line) leaves the input alone.
class OpenSslServer {
 public:
  bool Start(const std::string& outputPath, const std::vector<std::string>& args) {
    std::vector<std::string> all = {KYX_OPENSSL_PROGRAM, "s_server", "-accept", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    if (!process_.Start(all, outputPath)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const std::string out = process_.Output();
      const size_t at = out.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        port_ = std::stoi(out.substr(at + 17));
        return true;
      }
      if (process_.Wait(std::chrono::milliseconds(0)) != -1) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  int port() const { return port_; }
  PeerProcess& process() { return process_; }

 private:
  PeerProcess process_;
  int port_ = 0;
};

// A blocking TCP connection to 127.0.0.1:`port`, or -1.
inline int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A port that was free a moment ago (for tools that cannot choose one).
inline int FreeLoopbackPort() {
  int port = 0;
  const int fd = ListenLoopback(&port);
  if (fd >= 0) close(fd);
  return port;
}

// Starts `gnutls-serv --echo` (it echoes line by line) in `p` on a free
// loopback port, set in *port, and waits until it listens; a port taken in
// between is tried again (five attempts). False when it does not come up.
inline bool StartGnutlsEcho(PeerProcess* p, const TestPki& pki, int* port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreeLoopbackPort();
    if (!p->Start({KYX_GNUTLS_SERV_PROGRAM, "--echo", "-p", std::to_string(*port), "--x509certfile",
                   pki.Path("leaf_chain.pem"), "--x509keyfile", pki.Path("leaf.key")},
                  pki.Path("gnutls-serv.out"))) {
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (p->Output().find("IPv4 0.0.0.0 port " + std::to_string(*port) + "...done") !=
          std::string::npos) {
        return true;
      }
      if (p->Wait(std::chrono::milliseconds(0)) != -1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    p->Stop();
  }
  return false;
}

}  // namespace kyx::testing

#endif  // KYX_LIB_SSL_TESTING_TEST_PKI_H_
