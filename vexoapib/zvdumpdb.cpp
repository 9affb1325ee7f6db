// zvdumpdb.cpp: ZvDumpDb prints the records of feature catalog files (the engine's btree
// tables) for inspection: every key and value as text when it is text and in hexadecimal
// otherwise, or, for a file followed by "-f class", each value in that feature class's text
// form. It only reads: the directory of each file must exist (nothing is created), the files
// are opened through a read-mode connection, and while a file is read the catalog lock of its
// directory is held shared when the directory has one, as the request server's writers take
// it exclusively.
//
//   ZvDumpDb dbm-file-name [ -f featureClassName ] ...
//
// Exit status 0 in every case.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kmxvexo.h"
#include "kmxvexodir.h"

namespace {

// A directory part of this many characters or more is not opened.
constexpr size_t kMaxDirectory = 200;
// Data longer than this starts on a line of its own.
constexpr uint32_t kLineBytes = 32;

void Usage(const char* program) {
  std::printf(
      "%s prints in hex (or as feature class specifies) Vexo dbm files.\nUse as: %s dbm-file-name [ -f "
      "featureClassName ] ... \n",
      program, program);
}

// Text is printed as such only when every byte but the last is printable or white space and
// the last is its terminating zero; anything else, an empty datum too, is binary.
int IsBinary(const unsigned char* bytes, uint32_t count) {
  if (count == 0 || bytes[count - 1] != '\0') return 1;
  for (uint32_t i = 0; i + 1 < count; ++i)
    if (!std::isprint(bytes[i]) && !std::isspace(bytes[i])) return 1;
  return 0;
}

// Two lower-case digits per byte, a blank after every fourth byte and a line end after every
// 32nd; the caller ends the last line.
void PrintBinary(const unsigned char* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    std::printf("%02x", bytes[i]);
    if ((i + 1) % 4 == 0) std::putchar(' ');
    if ((i + 1) % kLineBytes == 0) std::putchar('\n');
  }
}

void printDatum(const ZvDatumClass& d, const char* binaryLabel, const char* textLabel) {
  if (IsBinary(d.bytes, d.size)) {
    std::printf("%s[%d]:%c", binaryLabel, static_cast<int>(d.size), d.size > kLineBytes ? '\n' : ' ');
    PrintBinary(d.bytes, d.size);
  } else {
    std::printf("%s[%d]: %s", textLabel, static_cast<int>(d.size), reinterpret_cast<const char*>(d.bytes));
  }
}

// The key as a C text, never read past its bytes.
std::string keyText(const ZvDatumClass& key) {
  const char* p = reinterpret_cast<const char*>(key.bytes);
  return key.size == 0 ? std::string() : std::string(p, strnlen(p, key.size));
}

bool isDirectory(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The shared catalog lock, only when the directory already has its lock file.
std::unique_ptr<kmx::VexoCatalogFileLock> readLock(const std::string& dir) {
  struct stat st;
  const std::string file = dir + "/catalog.lock";
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return std::make_unique<kmx::VexoCatalogFileLock>(dir, false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '?' || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "-?") == 0 ||
      std::strcmp(argv[1], "--help") == 0) {
    Usage(argv[0]);
    return 0;
  }
  // The one option is -f with a class name after a file; any other option is refused with the
  // usage before a file is opened.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-f") == 0 && i > 1 && i + 1 < argc) {
      ++i;
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "%s: unknown option \"%s\"\n", argv[0], argv[i]);
      Usage(argv[0]);
      return 1;
    }
  }
  ZvDatumClass key, value, text;
  std::unique_ptr<ZvFeatureClass> feature;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);

    ZvConnectClass* connection = nullptr;
    std::unique_ptr<kmx::VexoCatalogFileLock> lock;
    std::unique_ptr<ZvDatabaseClass> table;
    if (dir.size() < kMaxDirectory && isDirectory(dir)) {
      lock = readLock(dir);
      connection = ZvGetConnection("r", dir.c_str(), nullptr);
      if (connection) table.reset(connection->CreateDatabaseClass());
    }
    if (!table || table->Open(file.c_str()) != 0) {
      std::printf("Unable to open %s.  Skipping this file. \n", path.c_str());
      table.reset();
      if (connection) ZvDestroyConnection(connection);
      continue;
    }
    bool skip = false;
    if (i + 2 < argc && std::strcmp(argv[i + 1], "-f") == 0) {
      feature.reset(ZvCreateFeatureClass(argv[i + 2]));
      if (!feature) {
        std::printf("Unknown feature class name %s \n", argv[i + 2]);
        skip = true;
      }
      i += 2;
    }
    if (!skip) {
      std::unique_ptr<ZvDbIteratorClass> it(table->CreateIterator());
      while (it && it->More()) {
        if (it->Next(key, value, NextKey) != 0) break;
        if (feature) {
          const int rc = feature->FromByteString(value);
          if (rc == 0) feature->ToAsciiString(text);
          const std::string form = rc == 0 && text.size > 0 ? keyText(text) : std::string();
          std::printf("%s %s\n", keyText(key).c_str(), form.c_str());
        } else {
          printDatum(key, "BKey", "Key");
          std::printf("\n");
          printDatum(value, "BData", "Data");
          std::printf("\n\n");
        }
      }
    }
    table->Close();
    table.reset();
    ZvDestroyConnection(connection);
  }
  std::fflush(stdout);
  return 0;
}
