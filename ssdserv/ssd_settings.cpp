// ssd_settings.cpp: the supervisor daemon's process-wide settings, its command line and
// the output helpers (catalogue messages, debug lines).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kmxbcmn.h"
#include "ssdserv_int.h"

namespace kmx::ssd {

SsdSettings& settings() {
  static SsdSettings s;
  return s;
}

void printMessage(FILE* to, unsigned long number, const char* text, const char* insert1,
                  const char* insert2) {
  const char* m = _bestGetMessage(number, text, "kmxmsg.dll", insert1, insert2, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
  const size_t n = std::strlen(m);
  std::fputs(m, to);
  if (n == 0 || m[n - 1] != '\n') std::fputc('\n', to);
  std::fflush(to);
}

void debugLine(const std::string& line) {
  if (!settings().debugFlag) return;
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

ParseResult parseCommandLine(int argc, char** argv, SsdSettings& s, FILE* err) {
  auto usage = [&](const char* insert) {
    printMessage(err, 507, KMX0507E_msg, insert);
    return ParseResult{false, 5};
  };
  // Asked for its usage, the daemon shows it on standard output, as the usage error's text
  // without its identifier (nothing failed), and ends with 0.
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "-?") == 0 ||
                    std::strcmp(argv[1], "--help") == 0)) {
    const char* m = _bestGetMessage(507, KMX0507E_msg, "kmxmsg.dll", "-1", nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
    const size_t n = std::strlen(m);
    std::fputs(n > 10 ? m + 10 : m, stdout);
    if (n == 0 || m[n - 1] != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
    return ParseResult{false, 0};
  }
  // Options stand only before the first argument that is none of them.
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "-d") == 0) {
      s.debugFlag = 1;
    } else if (std::strcmp(a, "-1") == 0) {
      s.passOneFlag = 1;
      s.passOneArg = i;
    } else if (std::strcmp(a, "-2") == 0) {
      s.passTwoFlag = 1;
    } else if (std::strcmp(a, "-s") == 0) {
      s.shutdownFlag = 1;
    } else if (std::strncmp(a, "-x", 2) == 0) {
      // A name that does not fit the buffer is refused like a missing one, not cut short.
      const size_t n = std::strlen(a + 2);
      if (n == 0 || n >= sizeof s.execName) return usage("");
      s.execFlag = 1;
      std::memcpy(s.execName, a + 2, n + 1);
    } else {
      break;
    }
  }
  s.firstArg = i;
  // The node number, the instance name and the owner are required.
  if (argc < 3 || argc - i < 3 || s.passOneFlag == s.passTwoFlag) return usage("-1");
  // An option it does not take is no node number (a negative number is refused below).
  if (argv[i][0] == '-' && !std::isdigit(static_cast<unsigned char>(argv[i][1]))) return usage("-1");
  const long node = std::strtol(argv[i], nullptr, 10);
  if (node < 0) {
    printMessage(err, 508, KMX0508E_msg);
    return ParseResult{false, 6};
  }
  s.nodeNumber = static_cast<int32_t>(node > INT32_MAX ? INT32_MAX : node);
  std::snprintf(s.SsdServerAddress, sizeof s.SsdServerAddress, "NODE%04d/SSDSERV",
                static_cast<int>(s.nodeNumber));
  return ParseResult{};
}

}  // namespace kmx::ssd
