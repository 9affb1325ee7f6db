// rqlreg.cpp: the command-line tool for the registry store.
//
//   rqlreg set KEY NAME VALUE [--type N]   write a value (type 1, text, by default)
//   rqlreg get KEY NAME                    print a value's bytes and a line feed
//   rqlreg delete KEY NAME                 remove a value
//   rqlreg list KEY                        print the key's value names, one a line
//
// KEY is written with backslashes as the system writes it, for example
// 'SOFTWARE\KTX\RQL Extenders\PROFILES\RQL'. Exit codes: 0 done, 1 the operation
// failed (the reason goes to standard error), 2 wrong usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "registry.h"

namespace {

using kmx::os::RegResult;

// The usage text: on standard output and 0 when asked for, else on standard error and 2.
int usage(bool asked = false) {
  std::fputs(
      "usage: rqlreg set KEY NAME VALUE [--type N]\n"
      "       rqlreg get KEY NAME\n"
      "       rqlreg delete KEY NAME\n"
      "       rqlreg list KEY\n",
      asked ? stdout : stderr);
  return asked ? 0 : 2;
}

int fail(const char* what, const char* key, const char* name, RegResult r) {
  if (name)
    std::fprintf(stderr, "rqlreg: could not %s value \"%s\" of key \"%s\": %s\n", what, name, key,
                 kmx::os::regResultText(r));
  else
    std::fprintf(stderr, "rqlreg: could not %s key \"%s\": %s\n", what, key, kmx::os::regResultText(r));
  return 1;
}

bool parseType(const char* text, uint32_t* type) {
  if (!*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno || *end || text[0] == '-' || v > UINT32_MAX) return false;
  *type = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "-?") == 0 ||
                    std::strcmp(argv[1], "--help") == 0))
    return usage(true);
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  const char* key = argv[2];

  if (cmd == "set") {
    if (argc != 5 && argc != 7) return usage();
    uint32_t type = kmx::os::kRegString;
    if (argc == 7) {
      if (std::strcmp(argv[5], "--type") != 0) return usage();
      if (!parseType(argv[6], &type)) {
        std::fprintf(stderr, "rqlreg: the type \"%s\" is not a registry type number\n", argv[6]);
        return 2;
      }
    }
    RegResult r = kmx::os::regSetValue(nullptr, key, argv[3], argv[4], type);
    return r == RegResult::ok ? 0 : fail("write", key, argv[3], r);
  }
  if (cmd == "get") {
    if (argc != 4) return usage();
    kmx::os::RegValue v;
    RegResult r = kmx::os::regGetValue(nullptr, key, argv[3], &v);
    if (r != RegResult::ok) return fail("read", key, argv[3], r);
    // Text values written by the instance tools carry their terminating NUL.
    if (v.type == kmx::os::kRegString && !v.data.empty() && v.data.back() == '\0') v.data.pop_back();
    std::fwrite(v.data.data(), 1, v.data.size(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (cmd == "delete") {
    if (argc != 4) return usage();
    RegResult r = kmx::os::regDeleteValue(nullptr, key, argv[3]);
    return r == RegResult::ok ? 0 : fail("delete", key, argv[3], r);
  }
  if (cmd == "list") {
    if (argc != 3) return usage();
    std::vector<std::string> names;
    RegResult r = kmx::os::regListValues(nullptr, key, &names);
    if (r != RegResult::ok) return fail("list", key, nullptr, r);
    for (const std::string& n : names) std::printf("%s\n", n.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return usage();
}
