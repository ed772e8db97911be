// A stand-in crypto library with OpenSSL's file and shared-object name that
// has only the version entry, for the loader's tests.
__attribute__((visibility("default"))) unsigned long OpenSSL_version_num(void) {
  return KYX_FAKE_VERSION;
}
