// make_seeds.cpp: the seed corpus of binding_images_fuzz, made by the bindings' own writers:
// column images (value only, bound to a file), a parameter binding image, value images
// (a value, the null value, one longer than a small buffer), a file image, and a whole
// request shape (bindings, the parameters of an execute, the columns of a fetch), and the
// same images with one count changed to announce more than the payload holds.
//
// Usage: binding_images_seeds write DIR   writes every seed into DIR
//        binding_images_seeds check DIR   fails unless DIR holds every seed unchanged
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "packet.h"
#include "sql_binding.h"

namespace {

struct Seed {
  const char* name;
  std::vector<unsigned char> bytes;
};

std::vector<unsigned char> payloadOf(CommPacket& p) {
  std::vector<unsigned char> out(static_cast<size_t>(p.length()));
  p.reset();
  p.nextBlock(p.length(), out.data());
  return out;
}

void addColumn(CommPacket* p, bool toFile) {
  static char value[6] = {'v', 'a', 'l', 'u', 'e', 0};
  static int32_t length = 5;
  static unsigned char name[] = "/tmp/col.bin";
  static int16_t nameLength = 12;
  static uint32_t options = 16;
  static int32_t stringLength = 0, indicator = 0;
  Column c(3, 1, value, sizeof value, &length);
  if (toFile) c.bindToFile(name, &nameLength, &options, 64, &stringLength, &indicator);
  c.load(p);
}

void addParameter(CommPacket* p, long precision) {
  Parameter par(1, 1, 12, precision, 0, nullptr, nullptr);
  par.MaxFileNameLength = 64;
  par.load(p);
}

void addValue(CommPacket* p, const char* text, int32_t length) {
  Parameter par(1, 1, 12, 32, 0, const_cast<char*>(text), &length);
  par.loadVariable(p);
}

void addFileName(CommPacket* p) {
  unsigned char name[] = "/tmp/par.bin";
  int16_t nameLength = 12;
  uint32_t options = 2;
  int32_t indicator = 0;
  Parameter par(1, 12, name, &nameLength, &options, 64, &indicator);
  par.loadFileName(p);
}

// The 32-bit little-endian word at byte offset at of an image, overwritten.
std::vector<unsigned char> patched32(std::vector<unsigned char> bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
  return bytes;
}

template <typename Fn>
Seed seed(const char* name, Fn fill) {
  CommPacket p(0, kCommBlockSize);
  fill(&p);
  return Seed{name, payloadOf(p)};
}

std::vector<Seed> seeds() {
  std::vector<Seed> all = {
      seed("column_value.bin", [](CommPacket* p) { addColumn(p, false); }),
      seed("column_file.bin", [](CommPacket* p) { addColumn(p, true); }),
      seed("parameter.bin", [](CommPacket* p) { addParameter(p, 32); }),
      seed("value.bin", [](CommPacket* p) { addValue(p, "forty-two", 9); }),
      seed("value_null.bin", [](CommPacket* p) { addValue(p, "", -1); }),
      seed("value_longer_than_buffer.bin",
           [](CommPacket* p) {
             static const std::string longText(120, 'x');
             addValue(p, longText.c_str(), static_cast<int32_t>(longText.size()));
           }),
      seed("file_name.bin", [](CommPacket* p) { addFileName(p); }),
      seed("parameter_then_value.bin",
           [](CommPacket* p) {
             addParameter(p, 16);
             addValue(p, "abc", 3);
             addFileName(p);
           }),
      seed("request_value_then_fetch.bin",
           [](CommPacket* p) {
             addParameter(p, 16);
             addColumn(p, false);
             p->add(1L);
             p->add(static_cast<short>(0));
             addValue(p, "abc", 3);
             p->add(2L);
             p->add(3L);
             addColumn(p, false);
             p->add(9L);
             addColumn(p, true);
           }),
      seed("request_file_then_fetch.bin",
           [](CommPacket* p) {
             addParameter(p, 16);
             addColumn(p, true);
             p->add(1L);
             p->add(static_cast<short>(1));
             addFileName(p);
             p->add(1L);
             p->add(3L);
             addColumn(p, true);
           }),
  };
  // Counts beyond the payload: a column value size, a parameter precision, a value
  // length, and a column file-name maximum and length (the 16-bit pair after the value).
  const std::vector<unsigned char> column = all[0].bytes, columnFile = all[1].bytes;
  const std::vector<unsigned char> parameter = all[2].bytes, value = all[3].bytes;
  all.push_back(Seed{"column_size_beyond_payload.bin", patched32(column, 4, 0x7fffffff)});
  all.push_back(Seed{"parameter_precision_largest.bin", patched32(parameter, 6, 0x7fffffff)});
  all.push_back(Seed{"value_length_beyond_payload.bin", patched32(value, 0, 0x7ffffff0)});
  all.push_back(Seed{"column_file_name_beyond_payload.bin", patched32(columnFile, 22, 0x7fff7fff)});
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "write") != 0 && std::strcmp(argv[1], "check") != 0)) {
    std::fprintf(stderr, "usage: %s write|check DIR\n", argv[0]);
    return 2;
  }
  const bool write = std::strcmp(argv[1], "write") == 0;
  int failed = 0;
  for (const Seed& s : seeds()) {
    const std::string path = std::string(argv[2]) + "/" + s.name;
    if (write) {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
      if (!out) {
        std::fprintf(stderr, "could not write seed \"%s\"\n", path.c_str());
        failed = 1;
      }
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> saved((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    if (saved != s.bytes) {
      std::fprintf(stderr, "seed \"%s\" differs from what the bindings write now\n", path.c_str());
      failed = 1;
    }
  }
  return failed;
}
