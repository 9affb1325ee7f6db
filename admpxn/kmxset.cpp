// kmxset.cpp: shows, sets and deletes the extender's profile variables at the instance level
// ("RQL Extenders\PROFILES\<instance>", [i]) and the global level ("RQL Extenders\GLOBAL_PROFILE",
// [g]); lists the extender instances and the supported variable names.
//
//   kmxset [variable | variable=value | variable=] [-g | -i instance [node]] [-all] [-null]
//          [-l | -lr] [-? | -h] [-v]
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kmxihelp.h"
#include "kmxmsg.h"
#include "registry.h"

namespace {

// The variables that can be set, in the order -lr lists them.
constexpr const char* kVariables[] = {"RQLIMAGEPATH",    "RQLAUDIOPATH",   "RQLVIDEOPATH",   "RQLIMAGESTORE",
                                      "RQLAUDIOSTORE",   "RQLVIDEOSTORE",  "RQLIMAGEEXPORT", "RQLAUDIOEXPORT",
                                      "RQLVIDEOEXPORT",  "RQLIMAGETEMP",   "RQLAUDIOTEMP",   "RQLVIDEOTEMP",
                                      "RQLMMPATH",       "RQLMMSTORE",     "RQLMMEXPORT",    "RQLMMTEMP",
                                      "RQLIMAGEBROWSER", "RQLAUDIOPLAYER", "RQLVIDEOPLAYER", "KMXPORTRANGE",
                                      "KMXINSTPROF",     "RQLMMDATAPATH"};
// Names are kept in 20-character slots; values are listed up to 1023 bytes.
constexpr size_t kSlot = 20, kListValueMax = 1023;

constexpr int kFail = -1, kUsage = 2;
constexpr int kBadName = static_cast<int>(kmx::os::RegResult::badName);

enum class Action { none, show, set, remove, showAll, listInstances, listVariables, listNodes };

struct Options {
  bool help = false, instNamed = false, global = false, all = false, null = false;
  std::string unknown;  // an option the tool does not take: nothing is done
  std::string instance, node, variable, value;
  Action action = Action::none;
};

const char* const kHelp[] = {
    "\n   kmxset displays, sets, or removes KMX profile\n",
    "   variables\n\n",
    "   kmxset [[variable=value]]\n",
    "          [-g|-i instance]\n",
    "          [-all] [-null]\n",
    "          [-l|-lr] [-?|-h]\n\n",
    "Cause:  The command options are:\n\n",
    "    -g  Access the global profile variables.\n",
    "    -i  Specifies the instance profile to \n",
    "        use instead of the current or default. \n",
    "    -l  Lists all instance profiles. \n",
    "    -lr Lists all supported registry variables. \n",
    "    -?  Displays the command help message. \n",
    "    -h  Same as -? option. \n\n",
    "    -all  Displays all occurrences of the local \n",
    "          environment variables as defined in: \n",
    "            The default instance level registry \n",
    "            The instance level registry, \n",
    "              denoted by [i] and \n",
    "            The global level registry, \n",
    "              denoted by [g] \n\n",
    "    -null Sets the variables value to null at \n",
    "          the specified registry level to prevent \n",
    "          looking up the value in the next registry \n",
    "          level as defined in the variable value \n",
    "          search order. \n\n",
    "    Notes: \n",
    "      kmxset with no variable name displays all \n",
    "             defined variables. \n",
    "      kmxset <variable> displays <variable>'s \n",
    "             value. \n",
    "      kmxset <variable>= (nothing)   deletes \n",
    "             the <variable>. \n",
    "      kmxset <variable>=<value>   modifies \n",
    "             the <variable>'s value. \n",
    "      kmxset <variable> -null   sets \n",
    "             <variable>'s value to NULL. \n",
    "      kmxset <variable> -all   displays all \n",
    "             defined <variable>'s values. \n",
    "      kmxset -all   displays all defined \n",
    "             variables in all registry levels \n\n",
};

bool isOption(const char* a) { return a[0] == '-' || a[0] == '/'; }

std::string upper(std::string s) {
  kmx_upper(s);
  return s;
}

// An instance (and node) after -i or -ln: "-i:NAME", else the next argument that is no option,
// then a following argument that starts with a digit.
void takeInstance(int argc, char** argv, int* i, Options* o) {
  const char* a = argv[*i];
  if (std::strlen(a) > 3 && a[2] == ':')
    o->instance = upper(a + 3);
  else if (*i + 1 < argc && !isOption(argv[*i + 1]))
    o->instance = upper(argv[++*i]);
  if (*i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[*i + 1][0]))) o->node = argv[++*i];
}

Options readArguments(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (isOption(a)) {
      const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(a[1])));
      if (letter == '?' || letter == 'h' || std::strcmp(a, "--help") == 0) {
        o.help = true;
      } else if (letter == 'i') {
        o.instNamed = true;
        takeInstance(argc, argv, &i, &o);
      } else if (letter == 'n') {
        if (strcasecmp(a + 1, "null") == 0) {
          o.null = true;
        } else if (a[2] != ':' && i + 1 < argc && !isOption(argv[i + 1])) {
          ++i;  // a node name, read and not used
        }
      } else if (letter == 'l') {
        const char next = static_cast<char>(std::tolower(static_cast<unsigned char>(a[2])));
        if (next == 'r') {
          o.action = Action::listVariables;
        } else if (next == 'n') {
          o.action = Action::listNodes;
          std::string keep = o.instance;
          takeInstance(argc, argv, &i, &o);
          o.instance = keep;  // read and not used
        } else {
          o.action = Action::listInstances;
        }
      } else if (letter == 'g') {
        o.global = true;
      } else if (letter == 'v') {
      } else if (letter == 'a' && strcasecmp(a + 1, "all") == 0) {
        o.all = true;
      } else {
        o.unknown = a;
        break;
      }
    } else if (std::isdigit(static_cast<unsigned char>(a[0]))) {
      o.node = a;
    } else if (const char* eq = std::strchr(a, '=')) {
      o.variable = upper(std::string(a, static_cast<size_t>(eq - a)));
      o.value = eq + 1;
      o.action = o.value.empty() ? Action::remove : Action::set;
    } else {
      o.variable = upper(a);
      o.action = Action::show;
    }
  }
  if (o.null && (o.action == Action::show || o.action == Action::remove)) {
    o.action = Action::set;
    o.value = "NULL";
  }
  if (o.action == Action::none && !o.help) o.action = Action::showAll;
  return o;
}

bool supported(const std::string& name) {
  if (name.size() > kSlot) return false;
  for (const char* v : kVariables)
    if (name == v) return true;
  return false;
}

// Reads one value; true when present.
bool readValue(const KmxKey& key, const std::string& name, std::string* value) {
  return kmx_get_key_value_sz(key, name.c_str(), value) == 0;
}

// Prints every value of key, each after mark.
void listValues(const KmxKey& key, const char* mark) {
  std::vector<std::string> names;
  if (kmx::os::regListValues(nullptr, key.path, &names) != kmx::os::RegResult::ok) return;
  for (const std::string& n : names) {
    kmx::os::RegValue v;
    if (kmx::os::regGetValue(nullptr, key.path, n, &v) != kmx::os::RegResult::ok) break;
    std::string text = v.data.substr(0, std::min(v.data.find('\0'), kListValueMax));
    std::printf("%s%s=%s\n", mark, n.c_str(), text.c_str());
  }
}

// Opens the instance key of instance; on failure prints KMX0468E and gives the code.
int openInstance(const std::string& instance, KmxKey* key) {
  const int rc = kmx_open_key(kmx_profile_key(instance), key);
  if (rc != 0) kmx_message(stderr, 468, KMX0468E_msg, instance.c_str());
  return rc;
}

// Opens key path; on failure prints KMX0426E with the code and the path and gives the code.
int openOr426(const std::string& path, KmxKey* key) {
  const int rc = kmx_open_key(path, key);
  if (rc != 0) kmx_message(stderr, 426, KMX0426E_msg, std::to_string(rc).c_str(), path.c_str());
  return rc;
}

// Opens the global key. A global key that does not exist (nothing was ever set at the global
// level, as on a fresh installation) is an empty level: 0 with *present false. Any other
// failure prints KMX0426E and gives the code.
int openGlobal(KmxKey* key, bool* present) {
  const int rc = kmx_open_key(kKmxGlobalKey, key);
  *present = rc == 0;
  if (rc == static_cast<int>(kmx::os::RegResult::notFound)) return 0;
  if (rc != 0) kmx_message(stderr, 426, KMX0426E_msg, std::to_string(rc).c_str(), kKmxGlobalKey);
  return rc;
}

// The default instance: KMXINSTDEF of the global level, else the current instance.
std::string defaultInstance(const KmxKey& global, bool present, const std::string& cur) {
  std::string def;
  if (present && readValue(global, kKmxInstDef, &def)) return def;
  return cur;
}

int showOne(const Options& o, const std::string& cur) {
  KmxKey key, global;
  std::string value;
  bool hasGlobal = false;
  if (o.all) {
    if (int rc = openInstance(cur, &key)) return rc;
    if (readValue(key, o.variable, &value)) std::printf("[i] %s=%s\n", o.variable.c_str(), value.c_str());
    if (int rc = openGlobal(&global, &hasGlobal)) return rc;
    if (hasGlobal && readValue(global, o.variable, &value))
      std::printf("[g] %s=%s\n", o.variable.c_str(), value.c_str());
    return 0;
  }
  if (o.global || o.instNamed || !o.node.empty()) {
    if (int rc = openInstance(cur, &key)) return rc;
    if (readValue(key, o.variable, &value)) std::printf("%s=%s\n", o.variable.c_str(), value.c_str());
    return 0;
  }
  if (int rc = openGlobal(&global, &hasGlobal)) return rc;
  if (hasGlobal && readValue(global, o.variable, &value)) {
    std::printf("%s=%s\n", o.variable.c_str(), value.c_str());
    return 0;
  }
  const std::string def = defaultInstance(global, hasGlobal, cur);
  if (kmx_valid_instance(def) && kmx_open_key(kmx_profile_key(kmx_instance_key(def)), &key) == 0 &&
      readValue(key, o.variable, &value)) {
    std::printf("%s=%s\n", o.variable.c_str(), value.c_str());
    return 0;
  }
  kmx_message(stderr, 427, KMX0427E_msg, o.variable.c_str());
  return 0;
}

// Sets (or, with an empty value, deletes) a variable of the current instance.
int change(const Options& o, const std::string& cur, bool remove) {
  if (!supported(o.variable)) {
    kmx_message(stderr, 467, KMX0467E_msg, o.variable.c_str());
    return kFail;
  }
  KmxKey key;
  if (o.global) {
    // -g: the global level, made by its first value.
    if (int rc = kmx_create_key(KmxKey{}, kKmxGlobalKey, &key)) {
      kmx_message(stderr, 426, KMX0426E_msg, std::to_string(rc).c_str(), kKmxGlobalKey);
      return rc;
    }
  } else if (int rc = openOr426(kmx_profile_key(cur), &key)) {
    return rc;
  }
  int rc = remove ? static_cast<int>(kmx::os::regDeleteValue(nullptr, key.path, o.variable))
                  : kmx_set_key_value_sz(key, o.variable.c_str(), o.value);
  if (remove && rc == static_cast<int>(kmx::os::RegResult::notFound)) rc = 0;
  if (rc != 0) kmx_message(stderr, 426, KMX0426E_msg, std::to_string(rc).c_str(), key.path.c_str());
  kmx_close_key(&key);
  return rc;
}

int showAll(const Options& o, const std::string& cur) {
  KmxKey key, global;
  bool hasGlobal = false;
  if (o.all) {
    if (int rc = openInstance(cur, &key)) return rc;
    listValues(key, "[i] ");
    if (int rc = openGlobal(&global, &hasGlobal)) return rc;
    if (hasGlobal) listValues(global, "[g] ");
    return 0;
  }
  if (o.global) {
    if (kmx_open_key(kKmxGlobalKey, &global) == 0) listValues(global, "");
    return 0;
  }
  if (o.instNamed) {
    if (int rc = openInstance(cur, &key)) return rc;
    listValues(key, "");
    return 0;
  }
  if (int rc = openGlobal(&global, &hasGlobal)) return rc;
  const std::string def = defaultInstance(global, hasGlobal, cur);
  if (!kmx_valid_instance(def)) {
    kmx_message(stderr, 468, KMX0468E_msg, def.c_str());
    return kBadName;
  }
  if (int rc = openInstance(kmx_instance_key(def), &key)) return rc;
  listValues(key, "");
  return 0;
}

int listInstances() {
  KmxKey key;
  if (int rc = openOr426(kKmxProfilesKey, &key)) return rc;
  std::vector<std::string> names;
  kmx::os::regListSubkeys(nullptr, key.path, &names);
  for (const std::string& n : names) std::printf("%s\n", n.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = readArguments(argc, argv);
  if (!o.unknown.empty()) {
    std::fprintf(stderr, "kmxset: unknown option '%s'; nothing was done\n", o.unknown.c_str());
    for (const char* line : kHelp) std::fputs(line, stderr);
    return kUsage;
  }
  std::printf("\n");
  if (o.help) {
    for (const char* line : kHelp) std::fputs(line, stdout);
    return 0;
  }
  std::string cur = o.instance;
  if (!o.instNamed) {
    const char* env = std::getenv("RQLINSTANCE");
    if (!env) {
      std::fflush(stdout);
      kmx_message(stderr, 425, KMX0425E_msg);
      return kFail;
    }
    cur = env;
  }
  std::fflush(stdout);
  // The instance becomes a registry key: another name is refused before anything is read.
  if (!kmx_valid_instance(cur)) {
    kmx_message(stderr, 468, KMX0468E_msg, cur.c_str());
    return kBadName;
  }
  cur = kmx_instance_key(cur);
  std::string compName;
  if (kmx_compname(&compName) != 0) {
    kmx_message(stderr, 414, KMX0414E_msg);
    return kFail;
  }
  KmxKey named;
  if (o.instNamed)
    if (int rc = openInstance(cur, &named)) return rc;

  int rc = 0;
  switch (o.action) {
    case Action::show:
      rc = showOne(o, cur);
      break;
    case Action::set:
      rc = change(o, cur, false);
      break;
    case Action::remove:
      rc = change(o, cur, true);
      break;
    case Action::showAll:
      rc = showAll(o, cur);
      break;
    case Action::listInstances:
      rc = listInstances();
      break;
    case Action::listVariables:
      for (const char* v : kVariables) std::printf("%s\n", v);
      break;
    case Action::listNodes:
    case Action::none:
      break;
  }
  std::fflush(stdout);
  return rc;
}
