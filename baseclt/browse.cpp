// browse.cpp: showing a media object with an outside program (DBiBrowse, DBvPlay, DBaPlay) and
// the browse and play packages' check (autoBind).
//
// The program setting (or the caller's program name) is a template of words, split as
// _bestExecCommand splits a command line; the first "%s" inside a word is replaced by the file's
// path, which stays one argument whatever it holds, and nothing else of the template is
// interpreted (no format, no shell). The file is the one named by the caller, the server file of
// a handle when the client can read it, or else a temporary copy of the object's content written
// by the run-time through a large-object file reference ("create": a new file, mode 0600, no link
// followed).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "badm_int.h"
#include "kmxbrpc.h"
#include "kmxenv.h"
#include "kmxproc.h"
#include "media_client.h"
#include "userfile.h"

namespace kmx::badm {
namespace {

void put(const MediaKind& k, int32_t code, const std::string& text) { k.store->put(code, text.c_str()); }

// The SQLCA's code and formatted text into the store; returns the code.
int32_t putSql(const MediaKind& k, sqlca& ca) {
  char text[ErrorStore::kTextSize] = {};
  kmxaintp(text, static_cast<int16_t>(sizeof text), 0, &ca);
  put(k, ca.sqlcode, text);
  return ca.sqlcode;
}

std::string noProgramText(const MediaKind& k) {
  return std::string("Environment variable ") + k.play.setting + " is not set properly";
}

// True when a desktop session can show a file: DISPLAY or WAYLAND_DISPLAY is set and xdg-open is
// on the search path.
bool desktopSession() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if (!((x && *x) || (w && *w))) return false;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t b = 0;
  while (b <= dirs.size()) {
    size_t e = dirs.find(':', b);
    if (e == std::string::npos) e = dirs.size();
    const std::string dir = e > b ? dirs.substr(b, e - b) : ".";
    if (::access((dir + "/xdg-open").c_str(), X_OK) == 0) return true;
    b = e + 1;
  }
  return false;
}

// Starts the template's words with the first "%s" inside a word replaced by path (no "%s": the
// words as they stand) and, with wait, waits for the program. False when it cannot be started.
bool startProgram(const std::string& tmpl, const std::string& path, bool wait) {
  std::vector<std::string> words = kmx::proc::splitCommandLine(tmpl);
  if (words.empty()) return false;
  for (std::string& w : words) {
    const size_t at = w.find("%s");
    if (at == std::string::npos) continue;
    w.replace(at, 2, path);
    break;
  }
  std::vector<char*> args;
  for (size_t i = 1; i < words.size(); ++i) args.push_back(words[i].data());
  const KmxPid pid = _bestStartProgram(words[0].c_str(), static_cast<long>(args.size()), args.data(), 0);
  trace("start " + words[0] + ": " + std::to_string(pid));
  if (pid <= 0) return false;
  if (wait) _bestWaitProgram(pid);
  return true;
}

// Starts the program on path: 0, or -10109 with the kind's text in the store.
int32_t show(const MediaKind& k, const std::string& tmpl, const std::string& path, bool wait) {
  if (startProgram(tmpl, path, wait)) return 0;
  put(k, KMXBADM_NO_PROGRAM, noProgramText(k));
  return KMXBADM_NO_PROGRAM;
}

// The full path of file name along the kind's import path: 0 with *path, or the resolver's
// code with its text in msg.
int16_t importPath(const MediaKind& k, const char* name, std::string* path, char* msg) {
  unsigned char* real = nullptr;
  char state[6] = {};
  const int16_t r = _bestResolveImportFile(reinterpret_cast<const unsigned char*>(k.extender),
                                           reinterpret_cast<const unsigned char*>(name), &real, state, msg);
  if (r == 0 && real) path->assign(reinterpret_cast<char*>(real));
  std::free(real);
  return r == 0 && path->empty() ? static_cast<int16_t>(-1) : r;
}

// True when path names a regular file this process can open for reading.
bool readable(const char* path) {
  const int fd = kmx::os::openRegularFile(path, O_RDONLY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The video name's extension by the object's format; other kinds keep the name.
std::string withExtension(const MediaKind& k, std::string name, const std::string& format) {
  if (!k.play.extensionByFormat) return name;
  const char* ext = format == "MPEG1" ? ".mpg" : format == "AVI" ? ".avi" : format == "QT" ? ".mov" : nullptr;
  if (!ext) return name;
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.erase(dot);
  return name + ext;
}

// A cursor of the run-time, closed at the end of the scope.
struct Cursor {
  int number = -1;
  ~Cursor() {
    if (number < 0) return;
    sqlca ca;
    rqlaClose(number, &ca);
  }
};

// Shows the object of a handle (steps 4 to 10).
int32_t showHandle(const MediaKind& k, const std::string& tmpl, bool keepCopy, const std::string& handle,
                   bool wait) {
  const std::string package = std::string("TAVOSYS.") + k.play.package;
  if (int32_t r = autoBind(k, k.play.bindFile, nullptr, package.c_str(), nullptr); r != 0) return r;
  unsigned char userTable[28] = {};
  if (_bestDecodeHandle(reinterpret_cast<const unsigned char*>(handle.c_str()), nullptr, nullptr, nullptr,
                        userTable, nullptr, nullptr, nullptr, nullptr) != 0) {
    put(k, KMXBADM_INVALID_NAME, format("%s: invalid handle.", {k.play.function}));
    return KMXBADM_INVALID_NAME;
  }
  // The handle's checked fields hold identifier characters only, so the table name is a plain
  // "SCHEMA.NAME" and the handle a literal once its quotes are doubled.
  const std::string table(reinterpret_cast<char*>(userTable));
  const std::string h = quoted(handle);
  const std::string names = format(k.play.nameQuery, {h, h, table});
  HostVars hv;
  const int iName = hv.outText(256);
  const int iFormat = hv.outText(10);
  sqlca ca;
  Cursor first;
  if (sqlOpen(k.play.package, names.c_str(), nullptr, &first.number, &ca) != 0) {
    first.number = -1;
    if (ca.sqlcode == -551) {
      const std::string text = k.play.selectMessage50
                                   ? message(50, {"SELECT", table.c_str()})
                                   : format("You do not have SELECT authority on table %s.", {table});
      put(k, KMXBADM_NOT_AUTHORIZED, text);
      return KMXBADM_NOT_AUTHORIZED;
    }
    return putSql(k, ca);
  }
  if (rqlaFetch(first.number, hv.da(), &ca) != 0) return putSql(k, ca);
  // Step 6: the server file, when the client can read it.
  if (hv.ind(iName) >= 0) {
    std::string path;
    char msg[KMXBADM_MSG_SIZE] = {};
    if (importPath(k, hv.textAt(iName).c_str(), &path, msg) == 0 && readable(path.c_str()))
      return show(k, tmpl, path, wait);
  }
  // Step 7: a temporary name.
  unsigned char* temp = nullptr;
  char state[6] = {}, msg[KMXBADM_MSG_SIZE] = {};
  if (int16_t r = _bestResolveTempFile(reinterpret_cast<const unsigned char*>(k.extender), &temp, state, msg);
      r != 0 || !temp) {
    std::free(temp);
    put(k, r, msg);
    return r;
  }
  const std::string copy =
      withExtension(k, reinterpret_cast<char*>(temp), hv.ind(iFormat) >= 0 ? hv.textAt(iFormat) : "");
  std::free(temp);
  // Step 8: the content into a new client file.
  const std::string content = format(k.play.contentQuery, {h, table});
  Cursor second;
  if (sqlOpen(k.play.package, content.c_str(), nullptr, &second.number, &ca) != 0) {
    second.number = -1;
    return putSql(k, ca);
  }
  sqlfile file{};
  std::memcpy(file.name, copy.data(), std::min(copy.size(), sizeof file.name));
  file.name_length = static_cast<uint32_t>(std::min(copy.size(), sizeof file.name));
  file.file_options = SQL_FILE_CREATE;
  std::vector<unsigned char> area(sqldaSize(1, 0));
  sqlda* da = reinterpret_cast<sqlda*>(area.data());
  sqldaInit(da, 1, 0);
  da->sqld = 1;
  int16_t ind = 0;
  da->sqlvar[0].sqltype = SQL_TYP_NULLABLE(SQL_TYP_BLOB_FILE);
  da->sqlvar[0].sqllen = static_cast<int16_t>(sizeof file);
  da->sqlvar[0].sqldata = reinterpret_cast<char*>(&file);
  da->sqlvar[0].sqlind = &ind;
  if (rqlaFetch(second.number, da, &ca) != 0) return putSql(k, ca);
  if (ind < 0) return 0;  // no content: nothing to show
  // Step 9.
  const bool waitHere = wait && !keepCopy;
  if (int32_t r = show(k, tmpl, copy, waitHere); r != 0) {
    ::unlink(copy.c_str());
    return r;
  }
  if (waitHere) {
    ::unlink(copy.c_str());
  } else {
    put(k, 0, copy);  // the copy stays for the program: its name for the caller
  }
  return 0;
}

}  // namespace

int32_t autoBind(const MediaKind& k, const char* bindFile, const char* msgFile, const char* packageName,
                 char* dbName) noexcept {
  return static_cast<int32_t>(kmx::guard(
      [&]() -> long {
        sqlca ca;
        const int32_t type = serverType(ca);
        if (type <= 0) return 0;  // unknown or host server: nothing is bound
        HostVars hv;
        const int iValue = hv.outText(19);
        sqlda* da = hv.da();
        auto probe = [&] { sqlExecute(packageName, k.play.probe, nullptr, da, &ca); };
        probe();
        if (ca.sqlcode == -805 || ca.sqlcode == -818 || ca.sqlcode == -572) {
          const int32_t rc = _bestBind(reinterpret_cast<const unsigned char*>(bindFile),
                                       reinterpret_cast<const unsigned char*>(msgFile));
          if (rc == KMXBADM_NO_BIND_FILE) {
            put(k, rc, format("%s: can not bind %s\n", {"autoBind", bindFile ? bindFile : ""}));
            return rc;
          }
          if (rc != 0) {
            bindFailure(rc, bindFile, ca);
            putSql(k, ca);
            return rc;
          }
          const std::string grant =
              format("GRANT EXECUTE ON PACKAGE %s TO PUBLIC", {packageName ? packageName : ""});
          sqlExecImmediate(nullptr, grant.c_str(), &ca);
          if (k.play.extensionByFormat || k.play.selectMessage50) probe();  // video and audio probe again
        }
        if (ca.sqlcode != 0) return putSql(k, ca);
        if (dbName && hv.ind(iValue) >= 0) copyTo(dbName, 19, hv.textAt(iValue));
        return 0;
      },
      [&](const std::exception*) -> long {
        put(k, KMXBADM_NO_MEMORY, message(9));
        return KMXBADM_NO_MEMORY;
      }));
}

int32_t play(const MediaKind& k, const char* playerName, int32_t inputType, const char* inputValue,
             int32_t waitFlag) noexcept {
  return static_cast<int32_t>(kmx::guard(
      [&]() -> long {
        // Step 1: the template.
        std::string tmpl;
        bool keepCopy = false;
        if (playerName) {
          tmpl = playerName;
        } else if (const char* setting = _bestGetenv(k.play.setting); setting && *setting) {
          tmpl = setting;
        } else if (desktopSession()) {
          tmpl = "xdg-open %s";  // returns before the viewer has read the file: the copy stays
          keepCopy = true;
        } else {
          put(k, KMXBADM_NO_PROGRAM, noProgramText(k));
          return KMXBADM_NO_PROGRAM;
        }
        const bool wait = waitFlag == 1;
        if (inputType == 0) {  // step 2: a file name
          std::string path;
          char msg[KMXBADM_MSG_SIZE] = {};
          if (int16_t r = importPath(k, inputValue ? inputValue : "", &path, msg); r != 0) {
            put(k, r, msg);
            return r;
          }
          return show(k, tmpl, path, wait);
        }
        if (inputType != 1 || !inputValue || !*inputValue) {  // step 3
          put(k, KMXBADM_INVALID_NAME, format("%s: invalid handle.", {k.play.function}));
          return KMXBADM_INVALID_NAME;
        }
        return showHandle(k, tmpl, keepCopy, std::string(inputValue, strnlen(inputValue, 250)), wait);
      },
      [&](const std::exception*) -> long {
        put(k, KMXBADM_NO_MEMORY, message(9));
        return KMXBADM_NO_MEMORY;
      }));
}

}  // namespace kmx::badm
