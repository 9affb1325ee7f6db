// kmxihelp.h: what the instance tools (kmxicrt, kmxidrop, kmxset, kmxstart, kmxstop, kmxilist)
// share: the registry through the OS layer's store, the database manager's profile and node
// file, the computer name, the administrator check, directories, the port check against the
// services file, removing an extender profile on every host, and the instance directory file
// kmxidir. The helpers print nothing but kmx_print_value; they return codes and the tools pick
// the messages.
#ifndef KMX_ADMPXN_KMXIHELP_H
#define KMX_ADMPXN_KMXIHELP_H

#include <cstdio>
#include <string>
#include <vector>

// ---- registry keys and values -----------------------------------------------------------------

inline constexpr char kRqlGlobalKey[] = "SOFTWARE\\KTX\\RQL\\GLOBAL_PROFILE";
inline constexpr char kRqlProfilesKey[] = "SOFTWARE\\KTX\\RQL\\PROFILES";
inline constexpr char kKmxProfilesKey[] = "SOFTWARE\\KTX\\RQL Extenders\\PROFILES";
inline constexpr char kKmxGlobalKey[] = "SOFTWARE\\KTX\\RQL Extenders\\GLOBAL_PROFILE";

inline constexpr char kRqlInstDef[] = "RQLINSTDEF";
inline constexpr char kRqlPath[] = "RQLPATH";
inline constexpr char kRqlInstProf[] = "RQLINSTPROF";
inline constexpr char kRqlMmDataPath[] = "RQLMMDATAPATH";
inline constexpr char kKmxInstProf[] = "KMXINSTPROF";
inline constexpr char kKmxPortRange[] = "KMXPORTRANGE";
inline constexpr char kKmxInstOwner[] = "KMXINSTOWNER";
inline constexpr char kKmxInstDef[] = "KMXINSTDEF";

// A value is read into a buffer of this many bytes (its text at most one less).
inline constexpr size_t kValueBufSize = 255;

// ---- files ------------------------------------------------------------------------------------

inline constexpr char kNodeFileFormat[] = "%s/%s/rqlnodes.cfg";  // RQLINSTPROF, instance
inline constexpr size_t kNodeLineMax = 999;
// The instance directory file below $KMXPATH, its lock beside it, and the words of its lines.
inline constexpr char kIdirDir[] = "INSTANCE";
inline constexpr char kIdirName[] = "kmxidir";
inline constexpr char kIdirHeader[] = "KMX-INSTANCE-DIRECTORY";
inline constexpr char kIdirProduct[] = "ZEP";
inline constexpr char kIdirLineTail[] = " ZEP (PXN) 7.1";

// A handle of an open registry key: the machine (empty: this one) and the key's path below
// HKEY_LOCAL_MACHINE. Keys of the store are paths, so opening one checks that it exists.
struct KmxKey {
  std::string machine;
  std::string path;
};

// Lower- and upper-cases s in place (ASCII letters).
void kmx_lower(std::string& s);
void kmx_upper(std::string& s);
// 0 with this machine's computer name in name (at most 15 characters); 8 when it cannot be read.
int kmx_compname(std::string* name);

// Creates or opens sub-key sub below parent; the registry's result code.
int kmx_create_key(const KmxKey& parent, const std::string& sub, KmxKey* out);
// Opens key path (below HKEY_LOCAL_MACHINE) of this machine for reading; the result code.
int kmx_open_key(const std::string& path, KmxKey* out);
int kmx_close_key(KmxKey* key);
// Reads text value name of key into *value (at most 254 bytes, a stored NUL dropped); the
// result code. On failure *value is left as it was.
int kmx_get_key_value_sz(const KmxKey& key, const char* name, std::string* value);
// Writes value as text stored with its terminating NUL; the result code.
int kmx_set_key_value_sz(const KmxKey& key, const char* name, const std::string& value);
// The registry of another machine ("\\machine"), opened for reading; not used by the tools.
int kmx_open_remote_key(const std::string& machine, const std::string& path, KmxKey* out);
int kmx_close_remote_key(KmxKey* key);
// Prints "name=value" (value "*NOT FOUND*" when absent) to standard output; not used by the tools.
void kmx_print_value(const KmxKey& key, const char* name);

// The database manager's installation path and, when defInst is given, its default instance.
// 0; 5 no global profile; 6 no RQLINSTDEF; 7 no RQLPATH.
int kmx_rqlinfo(std::string* rqlPath, std::string* defInst);

// The database manager's profile of instance: its profile directory, the node file path and
// the owner machine of the first node line. 0; 5 no profile; 6 no RQLINSTPROF; 7 the node file
// cannot be opened; 8 its first line cannot be read or has fewer than three words. The node
// file path is set as soon as the profile directory is known; other outputs only on success.
int kmx_rqlinstinfo(const std::string& instance, std::string* profDir, std::string* nodeFile,
                    std::string* owner);

// The owner machine of a node line's words: the third with four or more words, the second with
// exactly three; empty with fewer.
std::string kmx_owner_of(const std::vector<std::string>& words);
// The blank-separated words of a line.
std::vector<std::string> kmx_words(const std::string& line);
// The lines of a text file, the last also without a line end, each cut at max characters;
// false when it cannot be opened (errno set).
bool kmx_read_lines(const std::string& path, size_t max, std::vector<std::string>* lines);

// Creates directory dir with mode (umask applied); owner and group are not set here. 0, or -1
// with errno set.
int kmx_mkdir(const std::string& dir, int mode, const char* owner, const char* group);
// Removes dir when it is empty; 0 or the error number (low 16 bits).
int kmx_rmdir(const std::string& dir);
// As root: whether the installed tree at tree may be used, that is closed to other accounts
// (kmx::os::openTreeDirectory): a tree another account can change would have root run or write
// what that account put there. When it is not, says why on standard error and answers false.
// Any other caller: true.
bool kmx_tree_usable(const std::string& tree);
// 1 when the caller may administer instances (root or a member of the administrators' group,
// kmx::os::isAdministrator), else 0.
int kmx_isadmin();
// Whether a service of the services file uses a port in [rs, re] (1) or [ts, te] (2); 0 none,
// -1 the file cannot be read. A range start of 0 or below is not tested.
int kmx_valid_ports(int rs, int re, int ts, int te, const char* servicesFile = nullptr);

// Deletes the extender profile of instance on every host of the node file, each host once.
// A profile already absent counts as deleted; without a readable node file this machine's is
// deleted. 0 when deleted everywhere, 1 otherwise.
int delete_registry(const std::string& nodeFile, const std::string& instance);

// ---- shared by the tools ----------------------------------------------------------------------

// Whether name may be an instance name: 1 to 28 letters, digits and '_', starting with a letter.
bool kmx_valid_instance(const std::string& name);
// The spelling of instance under which its profiles are kept: the database manager's profile
// key that matches it without regard to case, else the extender profile's, else the name.
std::string kmx_instance_key(const std::string& instance);
// The key of an instance's extender profile.
std::string kmx_profile_key(const std::string& instance);

// Prints catalogue message number (text as given) with up to two inserts to out, followed by
// a line end when the text has none.
void kmx_message(FILE* out, unsigned long number, const char* text, const char* insert1 = nullptr,
                 const char* insert2 = nullptr);
// The text of a message without its 9-character identifier and without a final line end.
std::string kmx_message_body(unsigned long number, const char* text);

// $KMXPATH/INSTANCE/kmxidir; empty when KMXPATH is unset or empty.
std::string kmx_idir_path();
// The lock file beside the instance directory file, locked exclusively (kmx::os::WholeFileLock)
// while the file is appended to or rewritten, so that concurrent tools lose no line.
std::string kmx_idir_lock_path(const std::string& idirPath);

// The current instance (RQLINSTANCE, else RQLINSTDEF of the database manager's global profile)
// and its node file path; the path stays empty when the global profile cannot be read or no
// instance is named, and is set even when the node file itself cannot be read.
void kmx_node_lookup(std::string* instance, std::string* nodeFile);
// Whether word is a node number: decimal digits only.
bool kmx_is_node_number(const std::string& word);
// Runs the all-partitions command rql_all (found on PATH) with the one argument
// "<<+node< text" and waits for it: rql_all splits text at blanks and hands it to no shell.
// Its exit status; 127 when it cannot be started.
int kmx_run_on_node(const std::string& node, const std::string& text);

// A text made with printf rules (formats are literals of the tools).
std::string kmx_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether word asks a tool for its usage: -h, -? or --help.
inline bool kmx_help_word(const std::string& word) {
  return word == "-h" || word == "-?" || word == "--help";
}

#endif
