// kmxenv_test.cpp: the environment cache and the registry profile readers: instance
// name, lookup order and caching of _bestGetenv, the owner machine, the data path, the
// registry readers on missing, unreadable and refused values, and the environment list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_env.h"
#include "kmxenv.h"
#include "kmxpath.h"
#include "machine.h"

using kmxtest::inChild;

namespace {

// Returns an empty string when getcwd fails. The DataPath cases use it to stand in for the '@' at
// the start of an expected value.
std::string cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// The fixture for every test in this file. enterChild, put and dir are inherited from
// kmxtest::EnvTest and are used unqualified in the test bodies.
class Env : public kmxtest::EnvTest {};

// ---- instance name -------------------------------------------------------------------------

struct InstanceCase {
  // Used only as the suffix of the generated test name; see the lambda at the end of
  // INSTANTIATE_TEST_SUITE_P.
  const char* label;
  const char* envInstance;  // RQLINSTANCE, null for unset
  const char* instDef;      // RQLINSTDEF in the database manager's global profile, null for none
  const char* setBefore;    // _bestSetInstanceName before the first lookup, null for none
  // Checked twice: as the instance name itself, and as the suffix of the data path, because each
  // candidate profile stores "/data/<instance>".
  const char* expected;
};

class InstanceName : public Env, public ::testing::WithParamInterface<InstanceCase> {};

// Each case sets up its sources inside the callable handed to inChild, then looks up the name
// once. The data path check proves that the same instance's profile was the one actually read.
TEST_P(InstanceName, ComesFromTheSetterTheEnvironmentTheRegistryOrTheDefault) {
  const InstanceCase& c = GetParam();
  inChild([&] {
    enterChild();
    if (c.envInstance) setenv("RQLINSTANCE", c.envInstance, 1);
    // The stored value carries an explicit trailing NUL, so the reader must stop at it.
    // "DEFINST\0" reads as DEFINST, and a lone "\0" reads as empty and is skipped.
    if (c.instDef) put(kmxtest::kRqlGlobalKey, "RQLINSTDEF", std::string(c.instDef) + '\0');
    // Each candidate instance has its own data path, to show which profile was read.
    for (const char* inst : {"RQL", "INST2", "DEFINST", "RQLMPP"})
      put(kmxtest::kKmxInstanceKey + std::string(inst), "RQLMMDATAPATH", std::string("/data/") + inst);
    // Setting the name before the first lookup outranks both RQLINSTANCE and RQLINSTDEF, as in the
    // setter_wins case.
    if (c.setBefore) _bestSetInstanceName(c.setBefore);
    ASSERT_NE(_bestGetInstanceName(), nullptr);
    EXPECT_STREQ(_bestGetInstanceName(), c.expected);
    EXPECT_EQ(std::string(_bestGetDataPath()), std::string("/data/") + c.expected);
  });
}

// Priority traced by the cases: a setter value first, then a non-empty RQLINSTANCE, then a
// non-empty RQLINSTDEF, and otherwise RQLMPP. For example, RQLINSTANCE="" with RQLINSTDEF=DEFINST
// gives DEFINST.
INSTANTIATE_TEST_SUITE_P(
    Sources, InstanceName,
    ::testing::Values(InstanceCase{"default", nullptr, nullptr, nullptr, "RQLMPP"},
                      InstanceCase{"registry_default", nullptr, "DEFINST", nullptr, "DEFINST"},
                      InstanceCase{"environment_first", "RQL", "DEFINST", nullptr, "RQL"},
                      InstanceCase{"empty_environment_ignored", "", "DEFINST", nullptr, "DEFINST"},
                      InstanceCase{"empty_registry_ignored", nullptr, "", nullptr, "RQLMPP"},
                      InstanceCase{"setter_wins", "RQL", "DEFINST", "INST2", "INST2"}),
    [](const ::testing::TestParamInfo<InstanceCase>& i) { return std::string(i.param.label); });

// The data path is not asked for until after the setter, yet it still comes from RQL, the instance
// named at the first lookup. Uncached variables such as RQLMMSTORE, by contrast, are read from the
// new instance's profile.
TEST_F(Env, ALaterSetterChangesTheInstanceOfLaterLookupsButNotThePaths) {
  inChild([&] {
    enterChild();
    setenv("RQLINSTANCE", "RQL", 1);
    put(kmxtest::kKmxInstanceKey + std::string("RQL"), "RQLMMDATAPATH", "/data/RQL");
    put(kmxtest::kKmxInstanceKey + std::string("INST2"), "RQLMMSTORE", "/store/INST2");
    const char* first = _bestGetInstanceName();
    EXPECT_STREQ(first, "RQL");
    _bestSetInstanceName("INST2");
    EXPECT_STREQ(_bestGetInstanceName(), "INST2");
    // The setter does not overwrite the string handed out at the first lookup.
    EXPECT_STREQ(first, "RQL") << "a pointer handed out earlier stays valid";
    EXPECT_STREQ(_bestGetenv("RQLMMSTORE"), "/store/INST2");
    EXPECT_STREQ(_bestGetDataPath(), "/data/RQL");
    // A null name is ignored, so INST2 stays in effect.
    _bestSetInstanceName(nullptr);
    EXPECT_STREQ(_bestGetInstanceName(), "INST2");
  });
}

// ---- _bestGetenv ---------------------------------------------------------------------------

TEST_F(Env, LookupOrderIsInstanceProfileThenGlobalProfileThenEnvironment) {
  // Each variable is placed so that exactly one source should win. RQLIMAGEPATH is in all three
  // sources, RQLAUDIOPATH in the global profile and the environment, and RQLVIDEOPATH in the
  // environment and in another instance's profile.
  inChild([&] {
    enterChild();
    setenv("RQLINSTANCE", "RQL", 1);
    const std::string inst = kmxtest::kKmxInstanceKey + std::string("RQL");
    put(inst, "RQLIMAGEPATH", "/inst/images");
    put(kmxtest::kKmxGlobalKey, "RQLIMAGEPATH", "/global/images");
    setenv("RQLIMAGEPATH", "/env/images", 1);
    put(kmxtest::kKmxGlobalKey, "RQLAUDIOPATH", "/global/audio");
    setenv("RQLAUDIOPATH", "/env/audio", 1);
    setenv("RQLVIDEOPATH", "/env/video", 1);
    // Another instance's profile is not this instance's.
    put(kmxtest::kKmxInstanceKey + std::string("OTHER"), "RQLVIDEOPATH", "/other/video");
    // An empty profile value stops the search (the settings tool's "null" value).
    put(inst, "RQLMMTEMP", "");
    setenv("RQLMMTEMP", "/env/temp", 1);

    // The instance profile beats both the global profile and the environment.
    EXPECT_STREQ(_bestGetenv("RQLIMAGEPATH"), "/inst/images");
    EXPECT_STREQ(_bestGetenv("RQLAUDIOPATH"), "/global/audio");
    // The profile of instance OTHER is never consulted, so the environment value is returned.
    EXPECT_STREQ(_bestGetenv("RQLVIDEOPATH"), "/env/video");
    // The empty profile value is returned as "" rather than falling through to /env/temp.
    EXPECT_STREQ(_bestGetenv("RQLMMTEMP"), "");
  });
}

TEST_F(Env, AHitIsCachedForTheProcessAndAMissIsNot) {
  inChild([&] {
    enterChild();
    const std::string inst = kmxtest::kKmxInstanceKey + std::string("RQLMPP");
    setenv("RQLMMPATH", "/first", 1);
    // The first hit fixes the value. Later changes to the environment or the profile do not reach
    // it, and the same pointer comes back each time.
    const char* hit = _bestGetenv("RQLMMPATH");
    EXPECT_STREQ(hit, "/first");
    setenv("RQLMMPATH", "/second", 1);
    put(inst, "RQLMMPATH", "/registry");
    EXPECT_EQ(_bestGetenv("RQLMMPATH"), hit) << "the same cached string";
    EXPECT_STREQ(hit, "/first");

    // Looked up twice to show that a miss is not remembered. The value put into the profile
    // afterwards is found on the third lookup.
    EXPECT_EQ(_bestGetenv("RQLMMSTORE"), nullptr);
    EXPECT_EQ(_bestGetenv("RQLMMSTORE"), nullptr) << "a miss stays a miss while nothing holds it";
    put(inst, "RQLMMSTORE", "/store");
    EXPECT_STREQ(_bestGetenv("RQLMMSTORE"), "/store") << "a miss is looked up again";
    // The variable name compares exactly.
    setenv("rqlmmpath", "/lower", 1);
    // This name differs from the cached RQLMMPATH only in case, so it gets its own lookup and
    // finds /lower.
    EXPECT_STREQ(_bestGetenv("rqlmmpath"), "/lower");
  });
}

// Names the registry readers refuse, such as path traversals, overlong names, null and empty, are
// still looked up in the environment rather than failing outright.
TEST_F(Env, NamesTheRegistryRefusesStillReachTheEnvironment) {
  inChild([&] {
    enterChild();
    // Something a traversal out of the profile key would find.
    put(kmxtest::kKmxGlobalKey, "SECRET", "from the global profile");
    setenv("../GLOBAL_PROFILE/SECRET", "from the environment", 1);
    // The environment value comes back, not the global profile's SECRET that the ".." would
    // otherwise lead to.
    EXPECT_STREQ(_bestGetenv("../GLOBAL_PROFILE/SECRET"), "from the environment");
    EXPECT_EQ(_bestGetenv(".."), nullptr);
    const std::string longName(5000, 'V');
    // Null before the setenv and found after it, which again shows that a miss is not cached and
    // that the 5000-character length only blocks the registry.
    EXPECT_EQ(_bestGetenv(longName.c_str()), nullptr);
    setenv(longName.c_str(), "long", 1);
    EXPECT_STREQ(_bestGetenv(longName.c_str()), "long");
    EXPECT_EQ(_bestGetenv(nullptr), nullptr);
    EXPECT_EQ(_bestGetenv(""), nullptr);
  });
}

// 64 threads ask for 8 names, so each name is requested by 8 threads at once, and every thread
// also asks for the data path during the first filling.
TEST_F(Env, ConcurrentFirstLookupsShareOneFillingAndOneValue) {
  inChild([&] {
    enterChild();
    setenv("RQLINSTANCE", "RQL", 1);
    put(kmxtest::kKmxInstanceKey + std::string("RQL"), "RQLMMDATAPATH", "/data/mm");
    for (int i = 0; i < 8; ++i) setenv(("VAR" + std::to_string(i)).c_str(), std::to_string(i).c_str(), 1);
    std::vector<const char*> results(64);
    std::vector<const char*> dataPaths(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 64; ++t)
      threads.emplace_back([&, t] {
        results[t] = _bestGetenv(("VAR" + std::to_string(t % 8)).c_str());
        dataPaths[t] = _bestGetDataPath();
      });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 64; ++t) {
      ASSERT_NE(results[t], nullptr);
      EXPECT_STREQ(results[t], std::to_string(t % 8).c_str());
      // Threads t and t % 8 asked for the same name (threads 0 to 7 are the first of each group),
      // so their pointers must be identical.
      EXPECT_EQ(results[t], results[t % 8]) << "one cached string per name";
      EXPECT_EQ(dataPaths[t], dataPaths[0]);
    }
    EXPECT_STREQ(dataPaths[0], "/data/mm");
  });
}

// ---- owner machine and remote reads --------------------------------------------------------

TEST_F(Env, ProfilesOfAnotherOwnerMachineCannotBeReached) {
  // RQLMMINSTOWNER names a different machine, so every profile read goes there and fails, while
  // the instance name still comes from RQLINSTANCE.
  inChild([&] {
    enterChild();
    setenv("RQLINSTANCE", "RQL", 1);
    setenv("RQLMMINSTOWNER", "FARAWAY", 1);
    put(kmxtest::kRqlGlobalKey, "RQLINSTDEF", "DEFINST");
    put(kmxtest::kKmxInstanceKey + std::string("RQL"), "RQLMMDATAPATH", "/data/mm");
    put(kmxtest::kKmxInstanceKey + std::string("RQL"), "RQLMMPATH", "/registry");
    setenv("RQLMMPATH", "/env", 1);
    // With the profile unreachable, the data path is empty rather than "/data/mm".
    EXPECT_STREQ(_bestGetDataPath(), "") << "the owner's registry is unreachable";
    EXPECT_STREQ(_bestGetenv("RQLMMPATH"), "/env");
    EXPECT_EQ(_bestGetRegKmxInstance("RQL", "RQLMMPATH", nullptr), nullptr);
    // The local reader ignores the owner setting and reads this machine's registry. The caller
    // frees the copy it returns.
    char* local = _bestGetLocalRegistryValue(kmxtest::kRqlGlobalKey, "RQLINSTDEF", nullptr);
    ASSERT_NE(local, nullptr) << "this machine's registry stays readable";
    EXPECT_STREQ(local, "DEFINST");
    std::free(local);
  });
}

TEST_F(Env, TheOwnerMachineIsThisMachineByAnyCaseAndCanBeSetLater) {
  inChild([&] {
    enterChild();
    // The owner is given as the lower-cased computer name, and it must still match this machine,
    // so the comparison ignores case.
    std::string self = kmx::os::computerName();
    for (char& ch : self) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    setenv("RQLMMINSTOWNER", self.c_str(), 1);
    put(kmxtest::kKmxInstanceKey + std::string("RQLMPP"), "RQLMMDATAPATH", "/data/mm");
    EXPECT_STREQ(_bestGetDataPath(), "/data/mm");
    // The machine name is reported exactly as the OS gives it, not in the case used for the owner.
    EXPECT_STREQ(_bestGetMachineName(), kmx::os::computerName().c_str());
    // Changing the owner after lookups have started takes effect on the next registry read.
    // Setting it back to this machine makes the profile readable again.
    _bestSetInstanceOwner("FARAWAY");
    EXPECT_EQ(_bestGetRegKmxInstance("RQLMPP", "RQLMMDATAPATH", nullptr), nullptr);
    _bestSetInstanceOwner(kmx::os::computerName().c_str());
    char* v = _bestGetRegKmxInstance("RQLMPP", "RQLMMDATAPATH", nullptr);
    EXPECT_STREQ(v, "/data/mm");
    std::free(v);
  });
}

// ---- registry readers ----------------------------------------------------------------------

TEST_F(Env, RegistryReadersReturnACopyWithItsTypeOrNull) {
  inChild([&] {
    enterChild();
    const std::string bytes("ab\0cd", 5);
    // Writes five bytes containing a NUL, with type 3, under HKLM of the local machine (a null
    // machine name).
    ASSERT_EQ(kmx::os::regSetValue(nullptr, "SOFTWARE\\X", "BIN", bytes, 3), kmx::os::RegResult::ok);
    uint32_t type = 99;
    char* v = _bestGetRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", "BIN", &type);
    ASSERT_NE(v, nullptr);
    // Six bytes are compared: the five stored bytes plus a NUL the reader appends after them. The
    // type of the value is reported through the pointer.
    EXPECT_EQ(std::string(v, 6), bytes + '\0') << "all bytes and a NUL after them";
    EXPECT_EQ(type, 3u);
    std::free(v);

    // A node's profile lives under the instance key plus "\NODES\<n>". Node 4 has none, so its
    // read gives null.
    put(kmxtest::kKmxInstanceKey + std::string("RQL\\NODES\\3"), "NODEVAR", "n3");
    put(kmxtest::kKmxInstanceKey + std::string("RQL"), "INSTVAR", "i");
    put(kmxtest::kKmxGlobalKey, "GLOBVAR", "g");
    put(kmxtest::kRqlInstanceKey + std::string("RQL"), "RQLINSTPROF", "/inst");
    put(kmxtest::kRqlGlobalKey, "RQLINSTDEF", "RQL");
    // Every read runs while the array is initialised, before any check. Each result is then freed
    // in the loop below, which is a no-op for null.
    struct Read {
      char* value;
      const char* expected;
    } reads[] = {
        {_bestGetRegKmxNode("RQL", 3, "NODEVAR", nullptr), "n3"},
        {_bestGetRegKmxNode("RQL", 4, "NODEVAR", nullptr), nullptr},
        {_bestGetRegKmxInstance("RQL", "INSTVAR", nullptr), "i"},
        {_bestGetRegKmxGlobal("GLOBVAR", nullptr), "g"},
        {_bestGetRegRqlInstance("RQL", "RQLINSTPROF", nullptr), "/inst"},
        {_bestGetRegRqlGlobal("RQLINSTDEF", nullptr), "RQL"},
        {_bestGetRemoteRegistryValue("SOFTWARE\\X", "BIN", nullptr), "ab"},
        // Missing, refused and null arguments.
        {_bestGetRegKmxInstance("NOPE", "INSTVAR", nullptr), nullptr},
        {_bestGetRegKmxInstance(nullptr, "INSTVAR", nullptr), nullptr},
        {_bestGetRegKmxInstance("RQL", nullptr, nullptr), nullptr},
        {_bestGetRegKmxInstance("..\\..\\..\\..\\X", "BIN", nullptr), nullptr},
        {_bestGetRegistryValue(HKEY_LOCAL_MACHINE, nullptr, "BIN", nullptr), nullptr},
        {_bestGetRegistryValue(reinterpret_cast<HKEY>(uintptr_t{0x80000001u}), "SOFTWARE\\X", "BIN", nullptr),
         nullptr},
    };
    // EXPECT_STREQ stops at the first NUL, which is why the five-byte BIN value matches "ab".
    for (const Read& r : reads) {
      if (r.expected)
        EXPECT_STREQ(r.value, r.expected);
      else
        EXPECT_EQ(r.value, nullptr);
      std::free(r.value);
    }
    // The type is preset so the test can show that a failed read leaves it untouched.
    type = 77;
    EXPECT_EQ(_bestGetLocalRegistryValue("SOFTWARE\\X", "NOPE", &type), nullptr);
    EXPECT_EQ(type, 77u) << "type untouched on failure";
  });
}

TEST_F(Env, UnreadableProfileValuesCountAsMissing) {
  inChild([&] {
    enterChild();
    // Writing OTHER first creates the key's directory, which the mkdir below needs because mkdir
    // creates only the last path component.
    put(kmxtest::kKmxGlobalKey, "OTHER", "x");
    // A directory where the value file belongs, and a value with a broken type file.
    std::string key = dir + "/registry/HKLM/SOFTWARE/KTX/RQL Extenders/GLOBAL_PROFILE";
    // A directory named like the value stands where its file belongs, so the value cannot be read
    // as data.
    ASSERT_EQ(mkdir((key + "/RQLMMPATH").c_str(), 0755), 0);
    put(kmxtest::kKmxGlobalKey, "RQLMMSTORE", "/store");
    FILE* f = std::fopen((key + "/RQLMMSTORE.type").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a number", f);
    std::fclose(f);
    setenv("RQLMMSTORE", "/env/store", 1);
    // Both broken values count as missing. RQLMMPATH has no environment value, so it gives null,
    // and RQLMMSTORE falls through to the environment.
    EXPECT_EQ(_bestGetenv("RQLMMPATH"), nullptr);
    EXPECT_STREQ(_bestGetenv("RQLMMSTORE"), "/env/store");
    EXPECT_EQ(_bestGetRegKmxGlobal("RQLMMPATH", nullptr), nullptr);
  });
}

// ---- data path -----------------------------------------------------------------------------

struct DataPathCase {
  const char* label;
  const char* profile;   // RQLMMDATAPATH, null for none
  // Only a leading '@' is replaced, by cwd().
  const char* expected;  // "@" stands for the current directory
};

class DataPath : public Env, public ::testing::WithParamInterface<DataPathCase> {};

// Relative profile values are joined to the current directory: "mmdata" becomes cwd + "/mmdata",
// "./mm/data" becomes cwd + "/mm/data", and "." becomes cwd alone. A missing value gives "".
TEST_P(DataPath, IsMadeAbsoluteAgainstTheCurrentDirectory) {
  const DataPathCase& c = GetParam();
  inChild([&] {
    enterChild();
    if (c.profile) put(kmxtest::kKmxInstanceKey + std::string("RQLMPP"), "RQLMMDATAPATH", c.profile);
    std::string expected = c.expected;
    // For the missing case the expected value is empty, and expected[0] reads the terminating NUL
    // that std::string guarantees at size().
    if (expected[0] == '@') expected = cwd() + expected.substr(1);
    EXPECT_EQ(std::string(_bestGetDataPath()), expected);
  });
}

INSTANTIATE_TEST_SUITE_P(Forms, DataPath,
                         ::testing::Values(DataPathCase{"absolute", "/srv/mmdata", "/srv/mmdata"},
                                           DataPathCase{"relative", "mmdata", "@/mmdata"},
                                           DataPathCase{"dot_relative", "./mm/data", "@/mm/data"},
                                           DataPathCase{"dot", ".", "@"},
                                           DataPathCase{"missing", nullptr, ""}),
                         [](const ::testing::TestParamInfo<DataPathCase>& i) {
                           return std::string(i.param.label);
                         });

// ---- environment list ----------------------------------------------------------------------

TEST_F(Env, EnvironmentListHas25LinesFromTheEnvironmentOnly) {
  // The list prints a fixed set of 25 names in a fixed order, one "name=value\n" line each, with
  // values taken only from the environment.
  inChild([&] {
    enterChild();
    setenv("RQLINSTANCE", "RQL", 1);
    setenv("RQLVIDEOTEMP", "/tmp/v", 1);
    // RQLMMPATH is set only in the profile, so it must still print as "(null)".
    put(kmxtest::kKmxInstanceKey + std::string("RQL"), "RQLMMPATH", "/registry/only");
    char* list = _bestGetEnvironmentList();
    ASSERT_NE(list, nullptr);
    std::string text = list;
    // The list is a heap copy the caller frees.
    std::free(list);
    const char* names[] = {
        "RQLINSTANCE",     "RQLLOADFLAGS",   "RQLMMDATAPATH",  "RQLMMEXPORT",   "RQLMMINSTHOME",
        "RQLMMPATH",       "RQLMMSTORE",     "RQLMMTEMP",      "RQLMMTOP",      "RQLNLSPATH",
        "RQLAUDIOEXPORT",  "RQLAUDIOPATH",   "RQLAUDIOPLAYER", "RQLAUDIOSTORE", "RQLAUDIOTEMP",
        "RQLIMAGEBROWSER", "RQLIMAGEEXPORT", "RQLIMAGEPATH",   "RQLIMAGESTORE", "RQLIMAGETEMP",
        "RQLVIDEOEXPORT",  "RQLVIDEOPATH",   "RQLVIDEOPLAYER", "RQLVIDEOSTORE", "RQLVIDEOTEMP"};
    std::string expected;
    for (const char* n : names) {
      // Only the two names set in the environment carry a value; every other name prints as
      // "(null)".
      std::string value = std::string(n) == "RQLINSTANCE"    ? "RQL"
                          : std::string(n) == "RQLVIDEOTEMP" ? "/tmp/v"
                                                             : "(null)";
      expected += std::string(n) + "=" + value + "\n";
    }
    EXPECT_EQ(text, expected);
  });
}

}  // namespace
