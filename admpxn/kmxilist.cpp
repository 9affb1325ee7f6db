// kmxilist.cpp: lists the instances recorded in $KMXPATH/INSTANCE/kmxidir with the product,
// edition and version of each. Reads no registry and no node file.
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "kmxihelp.h"
#include "kmxmsg.h"

namespace {

constexpr int kUsage = 1, kNoKmxPath = -30, kNoIdir = -22;
constexpr size_t kLineMax = 255;
// The version of a line without a fourth word.
constexpr char kDefaultVersion[] = "6.1";

// Product words that earlier versions of this extender and the text extender that shares the
// file wrote, with the names shown for them.
struct Product {
  const char* code;
  const char* display;
};
constexpr Product kProducts[] = {
    {"ZEPC", "ZEP Extenders (client)"},      {"ZEPO", "ZEP Extenders (earlier edition)"},
    {"ZEPS", "ZEP Extenders (server only)"}, {"TXE", "Text Extender"},
    {"TXEC", "Text Extender (client)"},
};

std::string display(const std::vector<std::string>& w) {
  const std::string product = w.size() > 1 ? w[1] : std::string();
  if (product == kIdirProduct) {
    const std::string edition = w.size() > 2 ? w[2] : std::string();
    const std::string version = w.size() > 3 ? w[3] : kDefaultVersion;
    return kmx_format("ZEP %s %s", edition.c_str(), version.c_str());
  }
  for (const Product& p : kProducts)
    if (product == p.code) return p.display;
  return "*unknown*";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    kmx_message(stderr, 444, KMX0444I_msg);
    return argc == 2 && kmx_help_word(argv[1]) ? 0 : kUsage;
  }
  const std::string idir = kmx_idir_path();
  if (idir.empty()) {
    kmx_message(stderr, 413, KMX0413E_msg);
    return kNoKmxPath;
  }
  std::vector<std::string> lines;
  if (!kmx_read_lines(idir, kLineMax, &lines)) {
    kmx_message(stderr, 435, KMX0435E_msg, idir.c_str());
    return kNoIdir;
  }
  std::printf("\n%s\n%s\n", kmx_message_body(438, KMX0438I_msg).c_str(),
              kmx_message_body(439, KMX0439I_msg).c_str());
  // Each kmxiupdt appends the instance's line again: an instance of a product is shown once.
  std::set<std::string> shown;
  for (const std::string& line : lines) {
    const std::vector<std::string> w = kmx_words(line);
    if (w.empty() || w[0] == kIdirHeader) continue;
    std::string seen = w[0] + ' ' + (w.size() > 1 ? w[1] : std::string());
    kmx_upper(seen);
    if (!shown.insert(seen).second) continue;
    std::printf(" %-27s%s\n", w[0].c_str(), display(w).c_str());
  }
  std::printf("\n");
  return 0;
}
