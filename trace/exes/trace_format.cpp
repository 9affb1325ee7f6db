// trace_format.cpp: the FORMAT command of kmxtrc: turns a binary trace file into text,
// one line per record, with the dump lines of the data of data records and the return
// code of return-code records on a line of its own.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kmxbcmn.h"
#include "kmxtrace.h"
#include "kmxtrc.h"

namespace kmx::trace {
namespace {

// Data is read in pieces of this size, so that a length word larger than the data that
// follows costs no more memory than the data itself.
constexpr size_t kReadPiece = 64 * 1024;

// How reading one word ended.
enum class Read { ok, end, shortWord };

Read readWord(std::FILE* in, int32_t* v) {
  unsigned char b[4];
  size_t n = std::fread(b, 1, 4, in);
  if (n == 0) return Read::end;
  if (n < 4) return Read::shortWord;
  *v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                            static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
  return Read::ok;
}

// Reads count words after the type word; false when the input ends first.
bool readWords(std::FILE* in, int32_t* w, int count) {
  for (int i = 0; i < count; ++i)
    if (readWord(in, &w[i]) != Read::ok) return false;
  return true;
}

// Exactly n data bytes, or false when the input ends first.
bool readData(std::FILE* in, int32_t n, std::vector<unsigned char>* data) {
  size_t want = static_cast<size_t>(n);
  while (data->size() < want) {
    size_t at = data->size();
    size_t piece = want - at < kReadPiece ? want - at : kReadPiece;
    data->resize(at + piece);
    size_t got = std::fread(data->data() + at, 1, piece, in);
    data->resize(at + got);
    if (got < piece) return false;
  }
  return true;
}

std::string num(int32_t v) { return std::to_string(v); }

void put(std::FILE* out, const char* text) { std::fputs(text, out); }

// The dump lines of the data, 16 bytes per line.
void dump(std::FILE* out, const std::vector<unsigned char>& data) {
  for (size_t at = 0; at < data.size(); at += 16) {
    unsigned char line[KMXT_DUMP_LINE_LENGTH + 1] = {0};
    size_t n = data.size() - at < 16 ? data.size() - at : 16;
    kmxtDumpBinaryData(line, const_cast<unsigned char*>(data.data() + at), static_cast<long>(n));
    std::fwrite(line, 1, KMXT_DUMP_LINE_LENGTH, out);
  }
}

// Formats the whole input; 0 at its end, 1 on an unknown type word or a record cut short.
int formatRecords(std::FILE* in, std::FILE* out, const char* inputName) {
  for (;;) {
    int32_t type = 0;
    Read r = readWord(in, &type);
    if (r == Read::end) return 0;
    int32_t w[6] = {};  // process id, thread id, component, function, then point and n or the code
    bool whole = r == Read::ok;
    if (whole && (type == TRACEAPIDATA || type == TRACECEIDATA || type == TRACEFNCDATA)) {
      std::vector<unsigned char> data;
      whole = readWords(in, w, 6) && w[5] >= 0 && readData(in, w[5], &data);
      if (whole) {
        put(out, messageBody(195, KMX0195I_msg, num(w[0]).c_str(), num(w[1]).c_str(), traceTypeName(type),
                             kmxtGetComponentName(static_cast<uint32_t>(w[2])),
                             kmxtGetFunctionName(static_cast<uint32_t>(w[2]), static_cast<uint32_t>(w[3])),
                             num(w[4]).c_str(), num(w[5]).c_str()));
        dump(out, data);
      }
    } else if (whole && (type == TRACEAPIENTRY || type == TRACECEIENTRY || type == TRACEFNCENTRY)) {
      whole = readWords(in, w, 4);
      if (whole)
        put(out, messageBody(196, KMX0196I_msg, num(w[0]).c_str(), num(w[1]).c_str(), traceTypeName(type),
                             kmxtGetComponentName(static_cast<uint32_t>(w[2])),
                             kmxtGetFunctionName(static_cast<uint32_t>(w[2]), static_cast<uint32_t>(w[3]))));
    } else if (whole && (type == TRACEAPIRETCODE || type == TRACECEIRETCODE || type == TRACEFNCRETCODE)) {
      whole = readWords(in, w, 5);
      if (whole) {
        put(out, messageBody(197, KMX0197I_msg, num(w[0]).c_str(), num(w[1]).c_str(), traceTypeName(type),
                             kmxtGetComponentName(static_cast<uint32_t>(w[2])),
                             kmxtGetFunctionName(static_cast<uint32_t>(w[2]), static_cast<uint32_t>(w[3]))));
        put(out, messageBody(293, KMX0293I_msg, num(w[4]).c_str()));
      }
    } else if (whole) {
      printMessage(198, KMX0198E_msg, num(type).c_str());
      return 1;
    }
    if (!whole) {
      // A record cut short by the end of the input (or with a negative data length) is not
      // written with made-up fields: the formatting stops there.
      printMessage(194, KMX0194E_msg, inputName);
      return 1;
    }
  }
}

}  // namespace

int commandFormat(const char* input, const char* output) {
  std::FILE* in = input ? std::fopen(input, "rb") : stdin;
  // A directory opens for reading, but every read of it fails.
  struct stat st;
  int err = !in ? errno : ::fstat(::fileno(in), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err != 0) {
    printMessage(194, KMX0194E_msg, input);
    printReason(std::string(input ? input : "stdin") + ": " + std::strerror(err));
    if (in && input) std::fclose(in);
    return 1;
  }
  std::FILE* out = output ? std::fopen(output, "wb") : stdout;
  if (!out) {
    err = errno;
    printMessage(193, KMX0193E_msg, output);
    printReason(std::string(output) + ": " + std::strerror(err));
    std::fclose(in);
    return 1;
  }
  int rc = formatRecords(in, out, input ? input : "stdin");
  if (rc == 0 && std::ferror(in)) {
    err = errno;
    printMessage(194, KMX0194E_msg, input ? input : "stdin");
    printReason(std::string(input ? input : "stdin") + ": " + std::strerror(err));
    rc = 1;
  }
  if (input) std::fclose(in);
  // What could not be written (a full disk) is a failure, not a shorter text.
  bool written = !std::ferror(out);
  written = (output ? std::fclose(out) == 0 : std::fflush(out) == 0) && written;
  if (!written && output) {
    err = errno;
    printMessage(193, KMX0193E_msg, output);
    printReason(std::string(output) + ": " + std::strerror(err));
    rc = 1;
  }
  return rc;
}

}  // namespace kmx::trace
