// profile.cpp: instance lookup through the environment and the registry store.
#include "profile.h"

#include <cctype>
#include <cstdlib>

#include "registry.h"

namespace kmx::rql {

// The instance name is appended unchanged, with no case folding, after a backslash.
std::string instanceProfileKey(std::string_view instance) {
  std::string k(kProfilesKey);
  k.push_back('\\');
  k.append(instance);
  return k;
}

// Every trailing NUL is removed, not just one.
bool readProfileText(std::string_view key, std::string_view name, std::string* out) {
  kmx::os::RegValue v;
  if (kmx::os::regGetValue(nullptr, key, name, &v) != kmx::os::RegResult::ok) return false;
  while (!v.data.empty() && v.data.back() == '\0') v.data.pop_back();
  *out = std::move(v.data);
  return true;
}

bool writeProfileText(std::string_view key, std::string_view name, std::string_view value) {
  std::string data(value);
  // The added NUL is the one readProfileText strips again, so text written here reads back
  // unchanged.
  data.push_back('\0');
  return kmx::os::regSetValue(nullptr, key, name, data, kmx::os::kRegString) == kmx::os::RegResult::ok;
}

std::string currentInstance() {
  const char* env = std::getenv("RQLINSTANCE");
  // A variable that is set but empty falls through to the registry default; neither source is
  // checked with isPlainName here.
  if (env && *env) return env;
  std::string def;
  if (readProfileText(kGlobalProfileKey, "RQLINSTDEF", &def)) return def;
  return {};
}

std::string instanceDir(std::string_view instance) {
  // The name is checked before it becomes part of a registry key and a path. Trailing slashes of
  // the profile directory are stripped, but a lone "/" is kept.
  if (!isPlainName(instance)) return {};
  std::string prof;
  if (!readProfileText(instanceProfileKey(instance), "RQLINSTPROF", &prof) || prof.empty()) return {};
  while (prof.size() > 1 && prof.back() == '/') prof.pop_back();
  return prof + "/" + std::string(instance);
}

bool isPlainName(std::string_view name) {
  if (name.empty() || name.size() > 30 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

std::string notAUserHint(std::string_view serverMessage, std::string_view instance,
                         std::string_view account) {
  // Each entry is matched as a substring anywhere in the server's message.
  static const char* const kNotAUser[] = {
      "Permission denied",           // the socket directory: the account is not in the socket group
      "does not exist",              // role "X" does not exist (a missing database is told apart below)
      "Peer authentication failed",  // no mapping of the account to the role it asked for
      "no pg_hba.conf entry",        // the access rules name no such role
  };
  bool match = false;
  for (const char* m : kNotAUser) match = match || serverMessage.find(m) != std::string_view::npos;
  // A message that mentions "database" but not "role" is taken as a missing database and gets no
  // hint.
  if (!match || (serverMessage.find("database") != std::string_view::npos &&
                 serverMessage.find("role") == std::string_view::npos))
    return {};
  std::string a(account);
  // The hint starts with "; " so it can be appended to the server's message. The account appears
  // as given, but the command uses it lower-cased: "ALICE" gives "rql user add alice".
  return "; the account \"" + a + "\" is no user of the instance \"" + std::string(instance) +
         "\": its administrator makes it one with \"rql user add " + lowerCase(a) + "\"";
}

std::string upperCase(std::string_view s) {
  std::string r(s);
  // Converts byte by byte; the cast to unsigned char keeps bytes above 127 from reaching toupper
  // as negative values.
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string lowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

}  // namespace kmx::rql
