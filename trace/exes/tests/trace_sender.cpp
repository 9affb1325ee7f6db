// trace_sender.cpp: a process that sends trace records through the trace calls, as a UDF
// library would; the tests of kmxtrc start several of them.
//
//   trace_sender fixed
//       the fixed set of records of fixtures/fixed.trc, in that order
//   trace_sender stream COUNT THREADS [SYNCDIR ID]
//       THREADS threads each send COUNT rounds of an entry, a data and a return-code
//       record. With SYNCDIR the process stops half-way: it creates SYNCDIR/ready.ID and
//       goes on once SYNCDIR/go exists.
//
// Prints "pid=<pid> enabled=<flag>" at the end, the flag as it stands after the last
// record. Exit code 0 when all rounds ran, 2 when tracing could not be switched on, 3 on
// bad arguments.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kmxtrace.h"

namespace {

void sendFixed() {
  _sqlt_api_entry(2, 25);
  _sqlt_api_data(1, 4, 1, 0, nullptr);
  char abcd[] = "abcd", unused[] = "x", xyz[] = "xyz\xF5\n";
  _sqlt_fnc_data3(1, 18, 2, 4, abcd, 0, unused, 5, xyz);
  unsigned char seq[17];
  for (int i = 0; i < 17; ++i) seq[i] = static_cast<unsigned char>(i);
  _sqlt_cei_data1(4, 0, 7, 17, seq);
  _sqlt_fnc_retcode(5, 7, -10006);
  _sqlt_cei_entry(0, 3);
  _sqlt_api_retcode(6, 19, 0);
  _sqlt_fnc_entry(9, 1);
  char items[10][6];
  for (int i = 0; i < 10; ++i) std::snprintf(items[i], sizeof items[i], "item%d", i);
  _sqlt_api_data10(3, 31, 65535, 5, items[0], 5, items[1], 5, items[2], 5, items[3], 5, items[4], 5, items[5],
                   5, items[6], 5, items[7], 5, items[8], 5, items[9]);
  _sqlt_cei_retcode(3, 14, 2147483647);
  char edge[] = "\x7f\x80 ", tilde[] = " ~";
  _sqlt_fnc_data2(1, 21, 3, 3, edge, 2, tilde);
}

// Round r of thread t: the data record carries "t<t>r<r>" and r % 40 bytes of a pattern,
// so a reader can check every record and its order.
void sendRounds(int t, int from, int to) {
  for (int r = from; r < to; ++r) {
    if (sqlt_trace_enabled) _sqlt_api_entry(1, static_cast<unsigned short>(t + 1));
    char tag[32];
    int tagLen = std::snprintf(tag, sizeof tag, "t%dr%d", t, r);
    unsigned char pattern[40];
    for (int i = 0; i < 40; ++i) pattern[i] = static_cast<unsigned char>(r + i);
    if (sqlt_trace_enabled)
      _sqlt_api_data2(1, static_cast<unsigned short>(t + 1), static_cast<unsigned short>(r), tagLen, tag,
                      static_cast<unsigned long>(r % 40), pattern);
    if (sqlt_trace_enabled) _sqlt_fnc_retcode(1, static_cast<unsigned short>(t + 1), r);
  }
}

void runThreads(int threads, int from, int to) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) ts.emplace_back(sendRounds, t, from, to);
  for (auto& th : ts) th.join();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 3;
  _sqlt_trace_init(nullptr);
  if (!sqlt_trace_enabled) {
    std::printf("pid=%d enabled=0\n", static_cast<int>(::getpid()));
    return 2;
  }
  if (std::strcmp(argv[1], "fixed") == 0) {
    sendFixed();
  } else if (std::strcmp(argv[1], "stream") == 0 && (argc == 4 || argc == 6)) {
    const int count = std::atoi(argv[2]);
    const int threads = std::atoi(argv[3]);
    if (argc == 4) {
      runThreads(threads, 0, count);
    } else {
      const std::string dir = argv[4];
      runThreads(threads, 0, count / 2);
      if (FILE* f = std::fopen((dir + "/ready." + argv[5]).c_str(), "w")) std::fclose(f);
      while (!exists(dir + "/go")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Past this point the daemon may be gone: the records go on being offered.
      for (int r = count / 2; r < count; ++r) {
        _sqlt_api_entry(1, 99);
        char tag[] = "after";
        _sqlt_api_data(1, 99, 1, 5, tag);
        _sqlt_api_retcode(1, 99, r);
      }
    }
  } else {
    return 3;
  }
  std::printf("pid=%d enabled=%d\n", static_cast<int>(::getpid()), static_cast<int>(sqlt_trace_enabled));
  return 0;
}
