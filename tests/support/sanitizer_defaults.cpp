// sanitizer_defaults.cpp: the address sanitizer's defaults for the test programs of a
// sanitizer or fuzz build.
//
// The common library is delivered twice from the same objects (kmxbcmn for servers, kmxbcmnc
// for client programs), and a process may load both (a client library beside an image
// library): each global of it then stands twice with the same definition. The sanitizer
// still reports one-definition violations whose sizes differ, which are real faults.
// Exported: the sanitizer runtime looks the function up in the program, which is built with
// hidden visibility.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "detect_odr_violation=1";
}
