// A small shared library for the module tests: counts its attach and
// reports its detach through a flag that the loading test hands it.
#include "platform/module.h"

namespace {

int g_attached = 0;
int* g_detach_flag = nullptr;

void OnAttach() {
  ++g_attached;
}
void OnDetach() {
  if (g_detach_flag) *g_detach_flag = 1;
}

kyx::platform::ModuleHooks g_hooks(&OnAttach, &OnDetach);

}  // namespace

extern "C" __attribute__((visibility("default"))) int kyx_test_value() {
  return 42;
}
extern "C" __attribute__((visibility("default"))) int kyx_test_attached() {
  return g_attached;
}
extern "C" __attribute__((visibility("default"))) void kyx_test_set_detach_flag(int* flag) {
  g_detach_flag = flag;
}
