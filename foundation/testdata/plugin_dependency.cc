// A library that the test plugin needs and that sits only beside it.
extern "C" __attribute__((visibility("default"))) int KyxTestDependencyValue() {
  return 42;
}
