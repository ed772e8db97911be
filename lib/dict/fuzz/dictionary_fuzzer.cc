// Feeds arbitrary bytes to the dictionary-file reader as a file, then reads
// every variable with each type and writes the kept lines back out.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/dict/dict_line.h"
#include "lib/dict/dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    char tmpl[] = "/tmp/kyx-dict-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    static std::string made = tmpl;
    atexit([] { unlink(made.c_str()); });
    return made;
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  Dictionary* dict = Dictionary_Create();
  MsgList* messages = nullptr;
  StringEncoding encodings[] = {STRING_ENCODING_UTF8, STRING_ENCODING_ISO_8859_1};
  DictionaryLoad(dict, path.c_str(), true, encodings[size % 2], &messages);
  for (MsgList* m = messages; m != nullptr; m = m->next) {
    free(MsgList_Render(m));
  }
  MsgList_Free(messages);

  // Read the names found in the file's lines with every type.
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (p < end) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    size_t len = nl != nullptr ? static_cast<size_t>(nl - p) : static_cast<size_t>(end - p);
    char* name = nullptr;
    char* value = nullptr;
    if (DictLL_UnmarshalLine(p, len, &name, &value)) {
      int32_t type = static_cast<int32_t>(len % 7);
      // A default of the type asked for, as the dictionary's callers pass it.
      char* defString = nullptr;
      bool defBool = true;
      int32_t defLong = 5;
      double defDouble = 5.0;
      int64_t defInt64 = 5;
      void* defPtr = &defInt64;
      switch (type) {
        case DICT_ANY:
        case DICT_STRING:
          defPtr = &defString;
          break;
        case DICT_BOOL:
          defPtr = &defBool;
          break;
        case DICT_LONG:
        case DICT_TRISTATE:
          defPtr = &defLong;
          break;
        case DICT_DOUBLE:
          defPtr = &defDouble;
          break;
        default:
          break;
      }
      Dictionary_Get(dict, defPtr, type, name);
      DynBuf out;
      DynBuf_Init(&out);
      DictLL_MarshalLine(&out, name, value);
      DynBuf_Destroy(&out);
    }
    free(name);
    free(value);
    p += len + 1;
  }
  free(Dictionary_GetLines(dict));
  Dictionary_Free(dict);
  return 0;
}
