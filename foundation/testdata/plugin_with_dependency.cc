// A plugin that can only be loaded when its dependency beside it is found.
extern "C" int KyxTestDependencyValue();
extern "C" __attribute__((visibility("default"))) int KyxTestPluginValue() {
  return KyxTestDependencyValue() + 1;
}
