// kmxihelp.cpp: the helpers of the instance tools over the OS layer (registry store, machine,
// services file) and the database manager's profile and node file.
#include "kmxihelp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "kmxmsg.h"
#include "machine.h"
#include "process.h"
#include "registry.h"
#include "services.h"
#include "userfile.h"

using kmx::os::RegResult;

namespace {

// The store's result as the int code the helpers return, so 0 means RegResult::ok and other codes
// pass through unchanged.
int code(RegResult r) { return static_cast<int>(r); }

// Whether key path exists in the registry of machine.
RegResult keyExists(const char* machine, const std::string& path) {
  // The key is tested by listing its subkeys; the names are dropped and only the listing's result
  // code is returned.
  std::vector<std::string> names;
  return kmx::os::regListSubkeys(machine, path, &names);
}

// An empty machine becomes nullptr, the same form kmx_open_key and kmx_instance_key pass for this
// machine.
const char* machineArg(const KmxKey& key) { return key.machine.empty() ? nullptr : key.machine.c_str(); }

}  // namespace

void kmx_lower(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

void kmx_upper(std::string& s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// Returns 8 when the name comes back empty; *name is then left untouched.
int kmx_compname(std::string* name) {
  std::string n = kmx::os::computerName();
  if (n.empty()) return 8;
  *name = n;
  return 0;
}

int kmx_create_key(const KmxKey& parent, const std::string& sub, KmxKey* out) {
  // A parent with an empty path yields sub alone, otherwise "parent\sub", so "A\B" plus "C" gives
  // "A\B\C".
  KmxKey k{parent.machine, parent.path.empty() ? sub : parent.path + "\\" + sub};
  RegResult r = kmx::os::regCreateKey(machineArg(k), k.path);
  if (r == RegResult::ok) *out = k;
  return code(r);
}

// Local keys only: the handle's machine stays empty, and *out is set only when the key exists.
int kmx_open_key(const std::string& path, KmxKey* out) {
  RegResult r = keyExists(nullptr, path);
  if (r == RegResult::ok) *out = KmxKey{std::string(), path};
  return code(r);
}

// Clearing both fields leaves an empty handle; nothing is released in the store.
int kmx_close_key(KmxKey* key) {
  key->path.clear();
  key->machine.clear();
  return 0;
}

int kmx_get_key_value_sz(const KmxKey& key, const char* name, std::string* value) {
  kmx::os::RegValue v;
  RegResult r = kmx::os::regGetValue(machineArg(key), key.path, name, &v);
  if (r != RegResult::ok) return code(r);
  // The text stops at the first stored NUL and at 254 bytes: "abc\0" gives "abc", while data with
  // no NUL gives npos from find, so min cuts it at 254.
  std::string text = v.data.substr(0, std::min(v.data.find('\0'), kValueBufSize - 1));
  *value = text;
  return 0;
}

int kmx_set_key_value_sz(const KmxKey& key, const char* name, const std::string& value) {
  std::string data = value;
  // The appended NUL is the terminator kmx_get_key_value_sz cuts at when the value is read back.
  data.push_back('\0');
  return code(kmx::os::regSetValue(machineArg(key), key.path, name, data, kmx::os::kRegString));
}

int kmx_open_remote_key(const std::string& machine, const std::string& path, KmxKey* out) {
  // The machine name is prefixed with two backslashes, and that prefixed form is stored in the
  // handle.
  std::string m = "\\\\" + machine;
  RegResult r = kmx::os::regConnect(m.c_str());
  if (r == RegResult::ok) r = keyExists(m.c_str(), path);
  if (r == RegResult::ok) *out = KmxKey{m, path};
  return code(r);
}

int kmx_close_remote_key(KmxKey* key) { return kmx_close_key(key); }

void kmx_print_value(const KmxKey& key, const char* name) {
  // The read leaves value untouched on failure, so the placeholder is what gets printed.
  std::string value = "*NOT FOUND*";
  kmx_get_key_value_sz(key, name, &value);
  std::printf("%s=%s\n", name, value.c_str());
}

int kmx_rqlinfo(std::string* rqlPath, std::string* defInst) {
  KmxKey key;
  // The checks run in a fixed order, so the first missing item decides the code; with no defInst,
  // RQLINSTDEF is neither read nor required.
  if (kmx_open_key(kRqlGlobalKey, &key) != 0) return 5;
  if (defInst && kmx_get_key_value_sz(key, kRqlInstDef, defInst) != 0) return 6;
  if (kmx_get_key_value_sz(key, kRqlPath, rqlPath) != 0) return 7;
  return 0;
}

std::vector<std::string> kmx_words(const std::string& line) {
  std::vector<std::string> w;
  size_t i = 0;
  // Carriage return counts as blank, so a line ending in CRLF yields no stray "\r" word.
  auto blank = [&](size_t k) { return line[k] == ' ' || line[k] == '\t' || line[k] == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && blank(i)) ++i;
    size_t b = i;
    while (i < line.size() && !blank(i)) ++i;
    if (i > b) w.push_back(line.substr(b, i - b));
  }
  return w;
}

std::string kmx_owner_of(const std::vector<std::string>& words) {
  if (words.size() == 3) return words[1];
  if (words.size() >= 4) return words[2];
  return std::string();
}

// Overlong lines are cut, not split: with max 3, "abcdef\n" gives "abc", and the rest of that line
// is read and dropped.
bool kmx_read_lines(const std::string& path, size_t max, std::vector<std::string>* lines) {
  // The files belong to the instance owner's account: no link, FIFO or device is followed.
  FILE* f = kmx::os::openRegularStream(path, "rb");
  if (!f) return false;
  lines->clear();
  std::string line;
  bool any = false;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    // any marks bytes read since the last line end, so a final line without '\n' is still kept,
    // and a file ending in '\n' adds no empty line.
    any = true;
    if (c == '\n') {
      lines->push_back(line);
      line.clear();
      any = false;
    } else if (line.size() < max) {
      line.push_back(static_cast<char>(c));
    }
  }
  if (any) lines->push_back(line);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  // A read error sets errno to EIO, which lets kmx_rqlinstinfo tell it apart from a failure to
  // open.
  if (!ok) errno = EIO;
  return ok;
}

int kmx_rqlinstinfo(const std::string& instance, std::string* profDir, std::string* nodeFile,
                    std::string* owner) {
  const std::string inst = kmx_instance_key(instance);
  KmxKey key;
  if (kmx_open_key(std::string(kRqlProfilesKey) + "\\" + inst, &key) != 0) return 5;
  std::string dir;
  if (kmx_get_key_value_sz(key, kRqlInstProf, &dir) != 0) return 6;
  *profDir = dir;
  *nodeFile = kmx_format(kNodeFileFormat, dir.c_str(), inst.c_str());
  std::vector<std::string> lines;
  // EIO means the file opened but could not be read (8); any other failure counts as not opened
  // (7).
  if (!kmx_read_lines(*nodeFile, kNodeLineMax, &lines)) return errno == EIO ? 8 : 7;
  if (lines.empty()) return 8;
  std::string o = kmx_owner_of(kmx_words(lines[0]));
  if (o.empty()) return 8;
  *owner = o;
  return 0;
}

int kmx_mkdir(const std::string& dir, int mode, const char*, const char*) {
  return ::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : -1;
}

// On failure the error number is masked to its low 16 bits.
int kmx_rmdir(const std::string& dir) { return ::rmdir(dir.c_str()) == 0 ? 0 : (errno & 0xffff); }

int kmx_isadmin() { return kmx::os::isAdministrator() ? 1 : 0; }

int kmx_valid_ports(int rs, int re, int ts, int te, const char* servicesFile) {
  // When no services file is given, the OS layer's default kServicesFile is used.
  return kmx::os::servicePortInRanges(servicesFile ? servicesFile : kmx::os::kServicesFile, rs, re, ts, te);
}

int delete_registry(const std::string& nodeFile, const std::string& instance) {
  const std::string key = kmx_profile_key(instance);
  // An empty machine means this machine; otherwise the name gets the "\\" prefix. A missing key
  // counts as success.
  auto deleteOn = [&](const std::string& machine) {
    const std::string m = machine.empty() ? std::string() : "\\\\" + machine;
    if (kmx::os::regConnect(m.c_str()) != RegResult::ok) return 1;
    RegResult r = kmx::os::regDeleteKey(m.c_str(), key);
    return r == RegResult::ok || r == RegResult::notFound ? 0 : 1;
  };
  std::vector<std::string> lines;
  // Without its node file (the database manager's instance went first) the profile on this
  // machine is still removed, so that no tool is left unable to remove it.
  if (!kmx_read_lines(nodeFile, kNodeLineMax, &lines)) return deleteOn(std::string());
  int result = 0;
  std::set<std::string> visited;
  for (const std::string& line : lines) {
    std::vector<std::string> w = kmx_words(line);
    if (w.size() < 2) continue;
    std::string host = w[1];
    // Hosts are deduplicated by their upper-cased name, so "hostA" and "HOSTA" are visited once,
    // but the spelling on the line is what gets connected to.
    kmx_upper(host);
    // Logical nodes of one host share its registry: it is visited once.
    if (!visited.insert(host).second) continue;
    // One failing host sets the result to 1, and the remaining hosts are still processed.
    if (deleteOn(w[1]) != 0) result = 1;
  }
  return result;
}

bool kmx_valid_instance(const std::string& name) {
  if (name.empty() || name.size() > 28) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

std::string kmx_instance_key(const std::string& instance) {
  std::string wanted = instance;
  kmx_upper(wanted);
  // The database manager's profiles are searched before the extender's, and an unlistable parent
  // is skipped. The first case-insensitive match returns its stored spelling.
  for (const char* parent : {kRqlProfilesKey, kKmxProfilesKey}) {
    std::vector<std::string> names;
    if (kmx::os::regListSubkeys(nullptr, parent, &names) != RegResult::ok) continue;
    for (const std::string& n : names) {
      std::string up = n;
      kmx_upper(up);
      if (up == wanted) return n;
    }
  }
  return instance;
}

std::string kmx_profile_key(const std::string& instance) {
  return std::string(kKmxProfilesKey) + "\\" + instance;
}

void kmx_message(FILE* out, unsigned long number, const char* text, const char* insert1,
                 const char* insert2) {
  const char* m = _bestGetMessage(number, text, "kmxmsg.dll", insert1, insert2, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
  const size_t n = std::strlen(m);
  std::fputs(m, out);
  // A line end is added only when the message lacks one, and the flush keeps output ordered with
  // other streams.
  if (n == 0 || m[n - 1] != '\n') std::fputc('\n', out);
  std::fflush(out);
}

std::string kmx_message_body(unsigned long number, const char* text) {
  std::string m = _bestGetMessage(number, text, "kmxmsg.dll", nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
  // A message of 9 characters or fewer yields an empty body.
  m = m.size() > 9 ? m.substr(9) : std::string();
  if (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

bool kmx_tree_usable(const std::string& tree) {
  // Only root is checked; for any other account the tree is accepted without examination.
  if (::geteuid() != 0) return true;
  const std::string why = kmx::os::openTreeDirectory(tree);
  // openTreeDirectory answers an empty string when the tree is acceptable, and otherwise the
  // reason, which is printed.
  if (why.empty()) return true;
  std::fprintf(stderr, "%s: the installed tree \"%s\" is refused: %s; install it where only root can write\n",
               program_invocation_short_name, tree.c_str(), why.c_str());
  return false;
}

std::string kmx_idir_path() {
  const char* top = std::getenv("KMXPATH");
  // A refused tree also yields the empty path, after kmx_tree_usable has reported why.
  if (!top || !*top || !kmx_tree_usable(top)) return std::string();
  return std::string(top) + "/" + kIdirDir + "/" + kIdirName;
}

std::string kmx_idir_lock_path(const std::string& idirPath) { return idirPath + ".lock"; }

void kmx_node_lookup(std::string* instance, std::string* nodeFile) {
  const char* env = std::getenv("RQLINSTANCE");
  std::string inst = env ? env : "", rqlPath, def;
  // When RQLINSTANCE is set, RQLINSTDEF is not requested, so its absence cannot fail the lookup.
  // On failure, *nodeFile is left untouched.
  if (kmx_rqlinfo(&rqlPath, env ? nullptr : &def) != 0) {
    *instance = inst;
    return;
  }
  if (!env) inst = def;
  *instance = inst;
  if (!kmx_valid_instance(inst)) return;  // no node file of a name that is no instance name
  *instance = kmx_instance_key(inst);
  std::string profDir, owner;
  // Return codes are ignored; kmx_rqlinstinfo sets *nodeFile once RQLINSTPROF is read, even if the
  // node file cannot be read.
  kmx_rqlinstinfo(*instance, &profDir, nodeFile, &owner);
}

bool kmx_is_node_number(const std::string& word) {
  // At most 9 digits, so the value stays below 1000000000 and fits a 32-bit int.
  if (word.empty() || word.size() > 9) return false;
  for (char c : word)
    if (c < '0' || c > '9') return false;
  return true;
}

int kmx_run_on_node(const std::string& node, const std::string& text) {
  const std::string program = kmx::os::searchPath("rql_all", "", X_OK);
  if (program.empty()) return 127;
  // The tree of the program found on PATH: <tree>/bin/rql_all.
  const std::string bin = program.substr(0, program.rfind('/'));
  // For "/opt/x/bin/rql_all", bin is "/opt/x/bin" and the tree checked is "/opt/x".
  if (!kmx_tree_usable(bin.substr(0, bin.rfind('/')))) return 127;
  const pid_t pid =
      kmx::os::spawnProgram(program, {"rql_all", "<<+" + node + "< " + text}, kmx::os::Console::shared);
  if (pid <= 0) return 127;
  return kmx::os::waitChildStatus(pid);
}

std::string kmx_format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // A copy is needed because the sizing call consumes ap, and the second vsnprintf needs the
  // arguments from the start.
  va_list ap2;
  va_copy(ap2, ap);
  // The sizing pass writes nothing; n is the length without the NUL, and n <= 0 (empty or error)
  // leaves the result empty.
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // One byte more holds the NUL that vsnprintf writes; the resize back to n then drops it.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), format, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}
