// A dictionary frees no byte of a secret it held: every block the process
// frees while the dictionary works is looked at just before it goes back to
// the allocator, and none may still hold the secret's name or value.
//
// The allocator seen here moves every block that grows (a growing buffer
// leaves its old block behind in freed memory): the sanitizers' allocators
// do that by themselves and call their free hook first; in the normal build
// this program takes free and realloc itself.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/dict/dictionary.h"
#include "lib/misc/msg_list.h"

#if defined(KYX_SANITIZER_address) || defined(KYX_SANITIZER_thread)
// The sanitizer runtime's allocator interface (its header does not come
// with every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#define KYX_WIPE_TEST_SANITIZER_HOOKS 1
#endif

namespace {

// What no freed block may hold while watching is on, in UTF-8 and in
// UTF-16LE (a conversion's scratch copy).
constexpr const char* kSecrets[] = {"SECRETNAME-7f3a", "S3CR3T-VALUE", "N3WS3CR3T"};
constexpr size_t kMarkerCount = 2 * std::size(kSecrets);

struct Markers {
  std::string text[kMarkerCount];
  Markers() {
    for (size_t i = 0; i < std::size(kSecrets); ++i) {
      text[2 * i] = kSecrets[i];
      for (const char* c = kSecrets[i]; *c != '\0'; ++c) text[2 * i + 1] += {*c, '\0'};
    }
  }
};
const Markers gMarkers;

std::atomic<bool> gWatching{false};
std::atomic<int> gFreed{0};
std::atomic<int> gLeftBehind[kMarkerCount];

void LookAtFreedBlock(const void* p, size_t size) {
  if (p == nullptr || !gWatching.load(std::memory_order_relaxed)) return;
  gFreed.fetch_add(1, std::memory_order_relaxed);
  for (size_t m = 0; m < kMarkerCount; ++m) {
    const std::string& marker = gMarkers.text[m];
    if (memmem(p, size, marker.data(), marker.size()) != nullptr) {
      gLeftBehind[m].fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace

#ifdef KYX_WIPE_TEST_SANITIZER_HOOKS
namespace {
void OnMalloc(const volatile void*, size_t) {}
void OnFree(const volatile void* p) {
  const void* block = const_cast<const void*>(p);
  if (block != nullptr) LookAtFreedBlock(block, __sanitizer_get_allocated_size(block));
}
const bool gHooked = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
}  // namespace
#else
extern "C" {
void __libc_free(void*);
void* __libc_malloc(size_t);
void* __libc_realloc(void*, size_t);

void free(void* p) {
  if (p != nullptr) LookAtFreedBlock(p, malloc_usable_size(p));
  __libc_free(p);
}

// Always moves, as a growing block may: the old block is freed through free.
void* realloc(void* p, size_t size) {
  if (p == nullptr) return __libc_malloc(size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  void* moved = __libc_malloc(size);
  if (moved == nullptr) return nullptr;
  const size_t old = malloc_usable_size(p);
  memcpy(moved, p, old < size ? old : size);
  free(p);
  return moved;
}
}  // extern "C"
namespace {
const bool gHooked = true;
}  // namespace
#endif

namespace {

namespace fs = std::filesystem;

class DictionaryWipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gHooked);
    char folder[] = "/tmp/kyx_dict_wipe_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    file_ = folder_ / "preferences.ini";
    // Long enough that every buffer on the way has to grow; escaped bytes
    // for the unescaping step.
    std::ofstream out(file_, std::ios::binary);
    out << "# settings\n"
        << "plain = \"visible\"\n"
        << "secret.SECRETNAME-7f3a = \"S3CR3T-VALUE|41|7C" << std::string(3000, 'x') << "\"\n"
        << "flag.SECRETNAME-7f3a.on = \"S3CR3T-VALUE-true\"\n";
  }
  void TearDown() override {
    gWatching = false;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  static void Watch() {
    gFreed = 0;
    for (auto& n : gLeftBehind) n = 0;
    gWatching = true;
  }
  // `freed`: whether the step watched frees anything at all (so that the
  // hook is known to have seen the frees).
  static void ExpectNothingLeftBehind(bool freed = true) {
    gWatching = false;
    if (freed) {
      EXPECT_GT(gFreed.load(), 0) << "the allocator saw no free";
    }
    for (size_t m = 0; m < kMarkerCount; ++m) {
      EXPECT_EQ(0, gLeftBehind[m].load())
          << "freed blocks still holding " << kSecrets[m / 2] << (m % 2 == 0 ? "" : " (UTF-16)");
    }
  }

  fs::path folder_;
  fs::path file_;
};

TEST_F(DictionaryWipeTest, NothingItFreesHoldsTheSecret) {
  struct Case {
    const char* what;
    void (*use)(Dictionary* dict);
  };
  const Case cases[] = {
      {"load and free", [](Dictionary*) {}},
      {"read as a string",
       [](Dictionary* dict) {
         const char* const* value = static_cast<const char* const*>(
             Dictionary_Get(dict, nullptr, DICT_STRING, "secret.SECRETNAME-7f3a"));
         EXPECT_EQ(0, strncmp(*value, "S3CR3T-VALUEA|", 14));
       }},
      {"converted to a boolean",
       [](Dictionary* dict) {
         bool no = false;
         Dictionary_Get(dict, &no, DICT_BOOL, "flag.SECRETNAME-7f3a.on");
       }},
      {"set again from a text",
       [](Dictionary* dict) {
         Dictionary_SetFromString(dict, "secret.SECRETNAME-7f3a=N3WS3CR3T", false, nullptr);
         Dictionary_SetFromString(dict, "secret.SECRETNAME-7f3a=N3WS3CR3T-2", false, nullptr);
         Dictionary_SetFromString(dict, "other.SECRETNAME-7f3a=N3WS3CR3T", false, nullptr);
       }},
      {"loaded again over itself", [](Dictionary* dict) { Dictionary_Clear(dict); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watch();
    Dictionary* dict = Dictionary_Create();
    MsgList* messages = nullptr;
    EXPECT_TRUE(DictionaryLoad(dict, file_.c_str(), true, STRING_ENCODING_UTF8, &messages));
    c.use(dict);
    EXPECT_TRUE(DictionaryLoad(dict, file_.c_str(), true, STRING_ENCODING_UTF8, &messages));
    Dictionary_Free(dict);
    ExpectNothingLeftBehind();
    MsgList_Free(messages);
  }
}

// The lines handed out are the caller's; making them leaves nothing behind.
TEST_F(DictionaryWipeTest, WritingTheLinesOutLeavesNothingBehind) {
  Dictionary* dict = Dictionary_Create();
  ASSERT_TRUE(DictionaryLoad(dict, file_.c_str(), true, STRING_ENCODING_UTF8, nullptr));
  Watch();
  char* lines = Dictionary_GetLines(dict);
  ExpectNothingLeftBehind(false);
  ASSERT_NE(lines, nullptr);
  EXPECT_NE(strstr(lines, "S3CR3T-VALUE"), nullptr);
  explicit_bzero(lines, strlen(lines));
  free(lines);
  Watch();
  Dictionary_Free(dict);
  ExpectNothingLeftBehind();
}

}  // namespace
