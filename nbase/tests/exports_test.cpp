// exports_test.cpp: the shared library kmxbrpc exports every helper under its C name and calls
// its own helpers, whatever else the process has loaded under the same names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Exports, EveryHelperIsExportedByKmxbrpc) {
  void* lib = ::dlopen(KMXBRPC_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  for (const char* name :
       {"_bestDecodeHandle", "_bestGetIdentityFromHandle", "_bestDecodeTableName", "GetCreatorName",
        "GetTableSpaces", "ConvertToUpper", "ConvertToLower", "_bestResolveImportFile",
        "_bestResolveImportFileWithTempName", "_bestResolveTempFile", "_bestResolveStoreFile",
        "_bestResolveExportFile", "_bestSearchPath", "_bestFileAccess", "_bestBind", "_bestInitExtenders"})
    EXPECT_NE(::dlsym(lib, name), nullptr) << name;
  // Internal helpers stay hidden.
  EXPECT_EQ(::dlsym(lib, "_ZN3kmx5nbase11bindUtilityEv"), nullptr);
  ::dlclose(lib);
}

// The database server loads libraries with a global scope: a library loaded earlier that
// exports the same helper names must not take over kmxbrpc's own calls to them.
TEST(Exports, OwnHelpersWinOverSameNamesLoadedEarlier) {
  void* decoy = ::dlopen(NBASE_DECOY_SO, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(decoy, nullptr) << ::dlerror();
  void* lib = ::dlopen(KMXBRPC_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  // The name a caller looks up in the global scope is the decoy's: the test does reach it.
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "ConvertToUpper"), ::dlsym(decoy, "ConvertToUpper"));
  using Build = void (*)(const unsigned char*, unsigned char*);
  auto build = reinterpret_cast<Build>(::dlsym(lib, "BuildGroupStmt"));
  ASSERT_NE(build, nullptr);
  unsigned char out[1000] = {0};
  build(reinterpret_cast<const unsigned char*>("staff"), out);
  // The group name is upper-cased by kmxbrpc's ConvertToUpper; the decoy's leaves it as is.
  EXPECT_STREQ(reinterpret_cast<const char*>(out), "GRANTEE='STAFF   '");
  ::dlclose(lib);
  ::dlclose(decoy);
}

}  // namespace
