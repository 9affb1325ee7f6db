// vexodrv.cpp: a thin driver that calls one engine operation per command, for tests,
// benchmarks and people at a shell. It adds nothing of its own.
//
//   vexodrv -d DIR put TABLE KEY VALUE   insert KEY (with its zero byte) -> VALUE
//   vexodrv -d DIR get TABLE KEY         retrieve KEY (without its zero byte); print VALUE
//   vexodrv -d DIR del TABLE KEY         delete KEY (with its zero byte)
//   vexodrv -d DIR walk TABLE            one line per record: key, tab, value
//   vexodrv read IMAGE                   ZvAnyread: size, kind, two table entries, description
//
// Exit status: 0 when the operation gave 0; else "rc=N" (and "error N: text" when the
// engine's error record holds a number) on standard error and 1; 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kmxvexo.h"

namespace {

int usage() {
  std::fputs(
      "usage: vexodrv -d DIR put TABLE KEY VALUE\n"
      "       vexodrv -d DIR get TABLE KEY\n"
      "       vexodrv -d DIR del TABLE KEY\n"
      "       vexodrv -d DIR walk TABLE\n"
      "       vexodrv read IMAGE\n",
      stderr);
  return 2;
}

int report(int rc) {
  if (rc == 0) return 0;
  std::fprintf(stderr, "rc=%d\n", rc);
  if (GetErrorMSGNumber() != 0) std::fprintf(stderr, "error %d: %s\n", GetErrorMSGNumber(), GetErrorMSG());
  return 1;
}

// Prints the key text (without its zero byte), a tab and the value bytes.
void printRecord(const ZvDatumClass& key, const ZvDatumClass& value) {
  size_t keyLength = key.size;
  if (keyLength > 0 && key.bytes[keyLength - 1] == '\0') --keyLength;
  std::fwrite(key.bytes, 1, keyLength, stdout);
  std::fputc('\t', stdout);
  std::fwrite(value.bytes, 1, value.size, stdout);
  std::fputc('\n', stdout);
}

int runTableCommand(const std::string& dir, const std::string& command, int argc, char** argv) {
  const bool writes = command == "put" || command == "del";
  const size_t wanted = command == "put" ? 3 : (command == "walk" ? 1 : 2);
  if (static_cast<size_t>(argc) != wanted) return usage();
  ZvConnectClass* connection = ZvGetConnection(writes ? "w" : "r", dir.c_str(), nullptr);
  if (connection == nullptr) return report(-1);
  std::unique_ptr<ZvDatabaseClass> table(connection->CreateDatabaseClass());
  int rc = table->Open(argv[0]);
  if (rc != 0) {
    table.reset();
    ZvDestroyConnection(connection);
    return report(rc);
  }
  ZvDatumClass key;
  ZvDatumClass value;
  if (command == "put") {
    key.Set(static_cast<uint32_t>(std::strlen(argv[1]) + 1), argv[1], leaveAlone);
    value.Set(static_cast<uint32_t>(std::strlen(argv[2])), argv[2], leaveAlone);
    rc = table->Insert(key, value);
  } else if (command == "get") {
    key.Set(static_cast<uint32_t>(std::strlen(argv[1])), argv[1], leaveAlone);
    rc = table->Retrieve(key, value);
    if (rc == 0) {
      std::fwrite(value.bytes, 1, value.size, stdout);
      std::fputc('\n', stdout);
    }
    value.Set(0, nullptr, leaveAlone);
  } else if (command == "del") {
    key.Set(static_cast<uint32_t>(std::strlen(argv[1]) + 1), argv[1], leaveAlone);
    rc = table->Delete(key);
  } else {
    std::unique_ptr<ZvDbIteratorClass> it(table->CreateIterator());
    rc = it != nullptr ? 0 : -1;
    while (rc == 0 && it->More()) {
      rc = it->Next(key, value, NextKey);
      if (rc == 0) printRecord(key, value);
    }
  }
  const int closeRc = table->Close();
  table.reset();
  ZvDestroyConnection(connection);
  return report(rc != 0 ? rc : closeRc);
}

// Reads an image with the setting VexoImagePath, asking for the table, the kind and a
// description of 4096 bytes; prints what it got.
int runRead(const char* imageName) {
  Impretc rc = 0;
  impvaru* image = nullptr;
  impvaru* lut = nullptr;
  ZvImageType type = static_cast<ZvImageType>(-1);
  std::vector<char> description(4096, '\0');
  int32_t length = static_cast<int32_t>(description.size());
  ZvAnyread(&rc, "VexoImagePath", imageName, &image, &lut, &type, description.data(), &length);
  if (rc == 0) {
    const unsigned char* t = lut->datptr;
    std::printf("rc=%d %dx%d type=%d lut0=%d,%d,%d lut1=%d,%d,%d\n", rc, image->xsize, image->ysize,
                static_cast<int>(type), t[0], t[256], t[512], t[1], t[257], t[513]);
    std::printf("%s\n", description.data());
  }
  Impretc freeRc;
  impmarkf(&freeRc, image);
  impmarkf(&freeRc, lut);
  return report(rc);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "-d") == 0) {
    dir = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return usage();
  const std::string command = argv[i++];
  if (command == "read") return argc - i == 1 ? runRead(argv[i]) : usage();
  if (command == "put" || command == "get" || command == "del" || command == "walk") {
    if (dir.empty()) return usage();
    return runTableCommand(dir, command, argc - i, argv + i);
  }
  return usage();
}
