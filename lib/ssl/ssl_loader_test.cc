/*
 * Exercises the loader against the system's OpenSSL and against fake pairs. Loading happens once
 * per process and its failures abort, so the search and failure cases run in a child: a test lays
 * out a temporary folder, Probe spawns the KYX_SSL_PROBE program, and the "key=value" lines, log
 * text and exit state are compared. The remaining tests run in the test process itself, where the
 * real pair is loaded and its SHA-256 is compared with that of the openssl tool.
 */
#include "lib/ssl/ssl_loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/elf_needed.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/ssl/testing/tls_test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kSystemCrypto = std::string(KYX_SSL_SYSTEM_LIBDIR) + "/libcrypto.so.3";
const std::string kSystemSsl = std::string(KYX_SSL_SYSTEM_LIBDIR) + "/libssl.so.3";

// If the child cannot be spawned the defaults remain, so exitCode -1 together with signal 0 means
// that nothing ran.
struct ProbeResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
  // The value of "key=" on standard output, or empty.
  std::string Value(const std::string& key) const {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // rfind with position 0 matches only at the start of the line, and the added "=" keeps a key
      // from matching a longer one. For "version", the line "version=30000020" gives "30000020".
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
  }
};

class SslLoaderProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kyx_ssl_loader_XXXXXX";
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real folder name afterwards. The folder is created with mode 0700.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Many tests never create "lib", hence the ignored error. remove_all deletes symbolic links
    // themselves, not the system libraries they point to.
    fs::permissions(root_ / "lib", fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

 public:
  // Puts `from` at `to` (relative to the folder), creating folders 0755.
  void Place(const std::string& from, const std::string& to, bool link) {
    const fs::path target = root_ / to;
    fs::create_directories(target.parent_path());
    // create_directories obeys the umask, and a loose one would leave folders that others can
    // write, which the loader refuses. The walk ends on reaching root_, so `to` must be relative:
    // an absolute path would replace root_ and never meet it.
    for (fs::path p = target.parent_path(); p != root_; p = p.parent_path()) {
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    }
    // A link keeps the system file's owner and mode in the loader's check. A copy is needed where
    // a test changes the mode or uses a fake under another name.
    if (link) {
      fs::create_symlink(from, target);
    } else {
      fs::copy_file(from, target);
    }
  }

  ProbeResult Probe(const std::vector<std::string>& args) {
    ProbeResult result;
    const std::string outPath = (root_ / "probe.out").string();
    const std::string errPath = (root_ / "probe.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
    // parent sits in waitpid.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> all = {KYX_SSL_PROBE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings inside `all`, which must neither change nor go away
    // before posix_spawn has returned.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, KYX_SSL_PROBE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    int status = 0;
    // The child must have ended before its files are read, or the output could be incomplete.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = kyx::testing::ReadWholeFile(outPath);
    result.err = kyx::testing::ReadWholeFile(errPath);
    return result;
  }

  // Public like Place, because the layout functions below are lambdas outside the class.
  std::string Dir() const { return root_.string(); }

 protected:
  fs::path root_;
};

// The version number of the machine's OpenSSL as its own tool reports it.
unsigned long ToolVersion() {
  const std::string text = kyx::testing::RunShell(std::string(KYX_OPENSSL_PROGRAM) + " version");
  unsigned major = 0, minor = 0, patch = 0;
  // Text that does not match gives 0, which no real version yields.
  if (sscanf(text.c_str(), "OpenSSL %u.%u.%u", &major, &minor, &patch) != 3) return 0;
  // Packs the numbers as OpenSSL 3 does: 3.0.2 becomes 0x30000000 | 0 | 0x20 = 0x30000020, and
  // 3.5.1 becomes 0x30500010.
  return (static_cast<unsigned long>(major) << 28) | (minor << 20) | (patch << 4);
}

// Gives no "0x" and no leading zeros. Lower case matches the probe's output, upper case the
// loader's messages.
std::string Hex(unsigned long v, bool upper) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, upper ? "%lX" : "%lx", v);
  return buffer;
}

TEST_F(SslLoaderProbeTest, NullFolderLoadsTheSystemOpenSSL) {
  ProbeResult r = Probe({"--null"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Separates a tool whose answer could not be parsed from a genuine mismatch in the next check.
  ASSERT_NE(ToolVersion(), 0UL);
  EXPECT_EQ(r.Value("version"), Hex(ToolVersion(), false));
  EXPECT_EQ(r.Value("crypto"), kSystemCrypto);
  EXPECT_EQ(r.Value("ssl"), kSystemSsl);
}

// Each case lays out a library folder and names the pair that must be used.
struct FolderCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // A plain function pointer, so the lambdas given here cannot capture anything and receive the
  // fixture as their argument.
  void (*layout)(SslLoaderProbeTest* t);
  const char* cryptoUsed;  // relative to the folder; null for the system pair
  const char* logged;      // a text the skip must log, or null
};

// GoogleTest finds this function by argument type and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const FolderCase& c, std::ostream* os) {
  *os << c.name;
}

class SslLoaderFolderTest : public SslLoaderProbeTest,
                            public ::testing::WithParamInterface<FolderCase> {};

TEST_P(SslLoaderFolderTest, UsesTheFirstSoundPair) {
  const FolderCase& c = GetParam();
  c.layout(this);
  ProbeResult r = Probe({"--dir", Dir()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  if (c.cryptoUsed != nullptr) {
    EXPECT_EQ(r.Value("crypto"), Dir() + "/" + c.cryptoUsed);
  } else {
    EXPECT_EQ(r.Value("crypto"), kSystemCrypto);
    EXPECT_EQ(r.Value("ssl"), kSystemSsl);
  }
  // Holds for folder pairs too, as the sound ones are links to the system's libraries. The old
  // fake would report 10001000.
  EXPECT_EQ(r.Value("version"), Hex(ToolVersion(), false));
  if (c.logged != nullptr) {
    EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
  }
}

const std::string kFakeOld = KYX_SSL_FAKE_OLD;

INSTANTIATE_TEST_SUITE_P(
    Layouts, SslLoaderFolderTest,
    ::testing::Values(
        // The too-old pair of the first layout is skipped; the third one's
        // links to the real pair are used.
        FolderCase{"OldPairSkipped",
                   [](SslLoaderProbeTest* t) {
                     auto* f = t;
                     f->Place(kFakeOld + "/libcrypto.so.3",
                              "lib/libcrypto.so.3-x86-64/libcrypto.so.3", false);
                     f->Place(kFakeOld + "/libssl.so.3", "lib/libssl.so.3-x86-64/libssl.so.3",
                              false);
                     // With this link in place the second layout's path,
                     // lib/libcrypto.so.3/libcrypto.so.3, runs through a file instead of a folder.
                     // It counts as missing without a log line, and the third layout matches.
                     f->Place(kSystemCrypto, "lib/libcrypto.so.3", true);
                     f->Place(kSystemSsl, "lib/libssl.so.3", true);
                   },
                   "lib/libcrypto.so.3", "version 10001000 is older than 30000000"},
        // Only the crypto library: no pair, the system one is used.
        FolderCase{"CryptoOnlySkipped",
                   [](SslLoaderProbeTest* t) { t->Place(kSystemCrypto, "libcrypto.so.3", true); },
                   nullptr, nullptr},
        // A folder that others can write is never loaded from.
        FolderCase{"WritableFolderSkipped",
                   [](SslLoaderProbeTest* t) {
                     auto* f = t;
                     f->Place(kSystemCrypto, "lib/libcrypto.so.3", true);
                     f->Place(kSystemSsl, "lib/libssl.so.3", true);
                     // Done after both Place calls, since each of them sets the folder back to
                     // 0755. The linked files themselves would pass, which leaves the folder's
                     // mode as the reason for the skip.
                     fs::permissions(fs::path(f->Dir()) / "lib", fs::perms::all);
                   },
                   nullptr, "Failed permission check (writable by others)"},
        // Nor a library file that others can write.
        FolderCase{"WritableFileSkipped",
                   [](SslLoaderProbeTest* t) {
                     auto* f = t;
                     // Copies, because changing permissions through a link would act on the
                     // system's own library.
                     f->Place(kSystemCrypto, "libcrypto.so.3", false);
                     f->Place(kSystemSsl, "libssl.so.3", false);
                     // Only the TLS library is opened up: the crypto library passes its check, so
                     // the skip shows that the second file is checked as well.
                     fs::permissions(fs::path(f->Dir()) / "libssl.so.3", fs::perms::others_write,
                                     fs::perm_options::add);
                   },
                   nullptr, "not a file that only its owner can change"},
        // A crypto library without the version entry is skipped, not fatal.
        FolderCase{"NoVersionEntrySkipped",
                   [](SslLoaderProbeTest* t) {
                     auto* f = t;
                     // The fake TLS library stands in under the crypto name: a file that loads but
                     // has no OpenSSL_version_num.
                     f->Place(kFakeOld + "/libssl.so.3", "lib/libcrypto.so.3", false);
                     f->Place(kFakeOld + "/libssl.so.3", "lib/libssl.so.3", false);
                   },
                   nullptr, "Failed to resolve OpenSSL_version_num: 127"},
        // A sound pair in the last layout is found.
        FolderCase{"PlainFolder",
                   [](SslLoaderProbeTest* t) {
                     auto* f = t;
                     // The first three layouts find no file here and are passed over silently. The
                     // reported path lies in the folder, so the search did not fall through to the
                     // system pair.
                     f->Place(kSystemCrypto, "libcrypto.so.3", true);
                     f->Place(kSystemSsl, "libssl.so.3", true);
                   },
                   "libcrypto.so.3", nullptr}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

TEST_F(SslLoaderProbeTest, OldPairAlreadyLoadedStops) {
  // The probe loads the fake pair before calling the loader, so UseLoadedPair finds it and Panic
  // aborts the child. A signal ends it, and exitCode stays -1.
  ProbeResult r = Probe({"--preload", KYX_SSL_FAKE_OLD, "--null"});
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.err.find("OpenSSL library is older than our library (10001000 < " +
                       Hex(OPENSSL_VERSION_NUMBER, true) + ")"),
            std::string::npos)
      << r.err;
}

TEST_F(SslLoaderProbeTest, CurrentPairAlreadyLoadedIsUsed) {
  // The same route with a pair that is new enough: the version check passes and the child exits
  // normally.
  ProbeResult r = Probe({"--preload", KYX_SSL_SYSTEM_LIBDIR, "--null"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.Value("crypto"), kSystemCrypto);
}

TEST_F(SslLoaderProbeTest, PairMissingAnEntryStopsNamingIt) {
  // Uses the second layout. The fake reports an acceptable version, so SSLOpenLibraries takes the
  // pair, and the failure comes afterwards while the table is being filled, where no further place
  // is tried.
  Place(std::string(KYX_SSL_FAKE_CURRENT) + "/libcrypto.so.3", "lib/libcrypto.so.3/libcrypto.so.3",
        false);
  Place(std::string(KYX_SSL_FAKE_CURRENT) + "/libssl.so.3", "lib/libssl.so.3/libssl.so.3", false);
  ProbeResult r = Probe({"--dir", Dir()});
  EXPECT_EQ(r.signal, SIGABRT);
  // The version entry is the first; the fake has nothing after it.
  ASSERT_EQ(std::string(ossl::EntryName(0)), "OpenSSL_version_num");
  EXPECT_NE(
      r.err.find("GetProcAddress: Failed to resolve " + std::string(ossl::EntryName(1)) + ": 127"),
      std::string::npos)
      << r.err;
}

TEST(SslLoaderTest, DerivedNeedsAFolder) {
  kyx::platform::ModuleHandle c, s;
  // Without a slash the function returns before LoadPair, so the handles keep their initial empty
  // state.
  EXPECT_FALSE(SSLOpenLibrariesDerived("no-folder", kSSLCryptoLibraryName, kSSLTlsLibraryName, true,
                                       &c, &s));
  EXPECT_FALSE(c);
  EXPECT_FALSE(s);
}

TEST(SslLoaderDeathTest, WrapperBeforeLoadingStops) {
  // This style runs the test program afresh for each death check, so the child starts with an
  // unfilled table even if this process has loaded OpenSSL.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ossl::ERR_clear_error(),
               "SSL wrapper: invoked uninitialized function ERR_clear_error!");
  // A macro name reaches its target's entry.
  EXPECT_DEATH(ossl::SSLv23_method(), "invoked uninitialized function TLS_method!");
}

TEST(SslLoaderTest, FillsEveryEntryAndDigestsLikeTheOpenSSLTool) {
  SSLLoadSharedLibraries(nullptr);
  ASSERT_TRUE(SSLSharedLibrariesLoaded());
  SSLLoadSharedLibraries(nullptr);  // once per process
  for (size_t i = 0; i < ossl::kEntryCount; ++i) {
    EXPECT_TRUE(ossl::EntryFilled(i)) << ossl::EntryName(i);
  }
  // Debian's OpenSSL has no fips provider.
  EXPECT_EQ(SSLFipsModeSetEntry(), nullptr);
  EXPECT_EQ(SSLFipsModeEntry(), nullptr);

  std::string path = ::testing::TempDir() + "kyx_ssl_digest_XXXXXX";
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  std::string data;
  // The largest product, 99999 * 7919 = 791892081, fits in an int. The factor is odd, so the low
  // byte runs through all 256 values, zero included, before it repeats.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>((i * 7919) & 0xFF);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);

  EVP_MD_CTX* ctx = ossl::EVP_MD_CTX_create();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ossl::EVP_DigestInit(ctx, ossl::EVP_sha256()), 1);
  // 12345 is no multiple of SHA-256's 64-byte block (192 * 64 + 57), so the second update has to
  // continue from 57 bytes held back by the first.
  ASSERT_EQ(ossl::EVP_DigestUpdate(ctx, data.data(), 12345), 1);
  ASSERT_EQ(ossl::EVP_DigestUpdate(ctx, data.data() + 12345, data.size() - 12345), 1);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  ASSERT_EQ(ossl::EVP_DigestFinal_ex(ctx, md, &mdLength), 1);
  ossl::EVP_MD_CTX_destroy(ctx);
  std::string ours;
  // Setting bit 0x100 forces three digits and substr drops the first, which keeps a leading zero:
  // 0x0a becomes "10a" and then "0a".
  for (unsigned i = 0; i < mdLength; ++i) ours += Hex(md[i] | 0x100, false).substr(1);

  // With -r the digest comes first on the line, followed by the file name. A SHA-256 digest is 32
  // bytes, hence the 64 characters compared below.
  const std::string tool =
      kyx::testing::RunShell(std::string(KYX_OPENSSL_PROGRAM) + " dgst -sha256 -r " + path);
  unlink(path.c_str());
  EXPECT_EQ(tool.substr(0, 64), ours);
}

TEST(SslLoaderTest, ServiceLibraryNeedsNoOpenSSL) {
  const std::vector<std::string> needed = kyx::ReadNeededLibraries(KYX_SERVICE_LIBRARY);
  // An empty list would let the loop pass without checking a single name.
  ASSERT_FALSE(needed.empty());
  for (const std::string& name : needed) {
    // Only a prefix is tested, so any version suffix such as "libssl.so.3" is caught. A direct
    // dependency would have the dynamic linker bring in OpenSSL before the loader could choose a
    // pair.
    EXPECT_EQ(name.rfind("libssl", 0), std::string::npos) << name;
    EXPECT_EQ(name.rfind("libcrypto", 0), std::string::npos) << name;
  }
}

}  // namespace
