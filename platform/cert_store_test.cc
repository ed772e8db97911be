/*
 * Runs CertStore against real folders and real keys. The fixture gives each test a fresh temporary
 * root with an empty store "My", named through KYX_CERT_STORE_ROOT, and AddEntry fills it using
 * the openssl program. The tests then open the store, check lookup order, export and refusals, and
 * compare the exported bytes with what openssl itself produces. Entries have to be added before
 * Open, since a store is read once.
 */
#include "platform/cert_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kyx::platform {
namespace {

namespace fs = std::filesystem;

// Returns only standard output and drops the exit status, which is why callers append "&& echo ok"
// or a similar word and compare the text. If popen fails the result is empty and such a comparison
// fails.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  pclose(p);
  return out;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kyx_certstore_XXXXXX";
    // mkdtemp replaces the X characters inside pattern, so root_ can only be taken from it
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("KYX_CERT_STORE_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ + "/My");
    // The mode create_directories leaves depends on the umask; with 002 the folder would be
    // group-writable and Open would refuse it.
    chmod((root_ + "/My").c_str(), 0755);
  }
  // The error_code form keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // An entry of store My made by the openssl tool: certificate then key.
  void AddEntry(const std::string& file, const std::string& subject,
                const std::string& extra = "") {
    // The separate .crt and .key files sit in the root, outside "My", so the tests can compare
    // against them without adding to the store.
    const std::string base = root_ + "/" + file;
    // A failed ASSERT here returns from AddEntry only; the calling test carries on and fails at
    // its own checks.
    ASSERT_EQ(Shell(std::string(KYX_OPENSSL_PROGRAM) +
                    " req -x509 -newkey rsa:2048 -nodes -days 2 -subj '" + subject + "' -keyout " +
                    base + ".key -out " + base + ".crt >/dev/null 2>&1 && echo ok"),
              "ok\n");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test opens the store. Text in extra lands ahead of the certificate, where the PEM reader
    // skips it.
    std::ofstream(root_ + "/My/" + file + ".pem")
        << extra << Read(base + ".crt") << Read(base + ".key");
  }

  std::string root_;
};

// Both subjects contain "web.example", so only the file order, a.pem before b.pem, decides which
// one is found.
TEST_F(CertStoreTest, FindsTheFirstMatchAndExportsItsKey) {
  AddEntry("a", "/CN=web.example/O=First");
  AddEntry("b", "/CN=web.example/O=Second");
  std::unique_ptr<CertStore> store;
  ASSERT_EQ(CertStore::Open("My", &store), kErrorSuccess);
  ASSERT_EQ(store->entries().size(), 2u);
  ErrorCode error = kErrorSuccess;
  const CertStoreEntry* entry = store->FindBySubject("web.example", &error);
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->subject.find("O=First"), std::string::npos) << entry->subject;
  EXPECT_EQ(store->FindBySubject("Second", &error)->file, root_ + "/My/b.pem");
  EXPECT_EQ(store->FindBySubject("nowhere", &error), nullptr);
  EXPECT_EQ(error, kErrorCertNotFound);

  // The certificate's DER is what the tool writes.
  std::ofstream(root_ + "/a.der", std::ios::binary)
      .write(reinterpret_cast<const char*>(entry->der.data()), entry->der.size());
  // cmp prints nothing when its inputs are equal, so the output is exactly "same".
  EXPECT_EQ(Shell(std::string(KYX_OPENSSL_PROGRAM) + " x509 -in " + root_ +
                  "/a.crt -outform DER | cmp - " + root_ + "/a.der && echo same"),
            "same\n");

  uint32_t size = 0;
  EXPECT_EQ(CertStore::ExportKeyPkcs8(*entry, kRsaKeyObjectId, nullptr, &size), kErrorMoreData);
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> key(size);
  // One byte short must be refused as a null buffer is, with the variable raised back to the full
  // size.
  uint32_t small = size - 1;
  EXPECT_EQ(CertStore::ExportKeyPkcs8(*entry, kRsaKeyObjectId, key.data(), &small), kErrorMoreData);
  EXPECT_EQ(small, size);
  ASSERT_EQ(CertStore::ExportKeyPkcs8(*entry, kRsaKeyObjectId, key.data(), &size), kErrorSuccess);
  EXPECT_EQ(CertStore::ExportKeyPkcs8(*entry, "1.2.840.10045.2.1", key.data(), &size),
            kErrorNotSupported);
  std::ofstream(root_ + "/a.p8", std::ios::binary)
      .write(reinterpret_cast<const char*>(key.data()), key.size());
  // The same key as the tool wrote.
  const std::string ours =
      Shell(std::string(KYX_OPENSSL_PROGRAM) + " pkey -inform DER -in " + root_ + "/a.p8 -pubout");
  // Compares public keys derived from both private keys, because one file is DER and the other PEM
  // and their bytes differ.
  const std::string theirs =
      Shell(std::string(KYX_OPENSSL_PROGRAM) + " pkey -in " + root_ + "/a.key -pubout");
  // Without this, two failed openssl runs would give equal empty strings and pass.
  EXPECT_FALSE(ours.empty());
  EXPECT_EQ(ours, theirs);
}

// The key in the file is genuine and is parsed, so hasKey is true; the marker line alone causes
// the refusal, even for a size query.
TEST_F(CertStoreTest, ProviderKeysAreNeverExported) {
  AddEntry("a", "/CN=held", "kyx-key-storage-provider\n");
  std::unique_ptr<CertStore> store;
  ASSERT_EQ(CertStore::Open("My", &store), kErrorSuccess);
  ErrorCode error = kErrorSuccess;
  const CertStoreEntry* entry = store->FindBySubject("held", &error);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->hasKey);
  EXPECT_TRUE(entry->keyInProvider);
  uint32_t size = 0;
  EXPECT_EQ(CertStore::ExportKeyPkcs8(*entry, kRsaKeyObjectId, nullptr, &size), kErrorNotSupported);
}

TEST_F(CertStoreTest, OpenRefusesMissingUnsafeAndBadNames) {
  std::unique_ptr<CertStore> store;
  EXPECT_EQ(CertStore::Open("Nope", &store), kErrorFileNotFound);
  EXPECT_EQ(CertStore::Open("../My", &store), kErrorInvalidParameter);
  EXPECT_EQ(CertStore::Open("", &store), kErrorInvalidParameter);
  // Adds the group and other write bits to a store that otherwise exists and is well named, so the
  // folder check is what fails.
  chmod((root_ + "/My").c_str(), 0777);
  EXPECT_EQ(CertStore::Open("My", &store), kErrorAccessDenied);
}

}  // namespace
}  // namespace kyx::platform
