// translate_memory.cpp: how much memory the statement translator takes for a large
// statement, as a multiple of the statement's size. Each shape is translated in a child
// process of its own; the child's peak resident size less its size before the statement was
// built, divided by the statement's size, is the figure (goal: at most 8); the time of the
// translation is printed beside it (it grows in proportion to the statement).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dialect.h"

namespace {

long peakKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A statement of about size bytes of the given shape.
std::string make(const std::string& shape, size_t size) {
  std::string s;
  s.reserve(size + 64);
  if (shape == "insert-rows") {
    s = "INSERT INTO T (ID, NAME) VALUES ";
    for (int i = 0; s.size() < size; ++i) s += (i ? ",(" : "(") + std::to_string(i) + ",'abc')";
  } else if (shape == "one-literal") {
    s = "INSERT INTO T (DOC) VALUES ('";
    s.append(size, 'x');
    s += "')";
  } else if (shape == "one-char-tokens") {
    s = "VALUES 1";
    while (s.size() < size) s += "+1";
  } else if (shape == "functions") {
    s = "SELECT 0";
    while (s.size() < size) s += " + LENGTH(SUBSTR(C, 1, 2))";
    s += " FROM T";
  } else if (shape == "nested-calls") {  // rows of calls nested 200 deep
    std::string row = "(";
    for (int i = 0; i < 200; ++i) row += "DATE(";
    row += "D" + std::string(201, ')');
    s = "INSERT INTO T (D) VALUES " + row;
    while (s.size() < size) s += ", " + row;
  } else if (shape == "unbalanced") {  // a row that never closes, repeated
    s = "SELECT (1, 2";
    while (s.size() < size) s += ", (1, 2";
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 35;
  const size_t size = mib << 20;
  for (const char* shape :
       {"insert-rows", "one-literal", "one-char-tokens", "functions", "nested-calls", "unbalanced"}) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string sql = make(shape, size);
      const long before = peakKiB();
      const auto start = std::chrono::steady_clock::now();
      auto out = kmx::rql::translateStatement(sql);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const long after = peakKiB();
      const double ratio = static_cast<double>(after - before) * 1024.0 / static_cast<double>(sql.size());
      std::printf("%-16s %8.1f MiB  peak +%8.1f MiB  %5.1fx  %7.2f s  (%zu statements out)\n", shape,
                  static_cast<double>(sql.size()) / (1 << 20), static_cast<double>(after - before) / 1024.0,
                  ratio, seconds, out.size());
      std::fflush(stdout);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return 0;
}
