// exports_test.cpp: the shared library kmxbrpc exports every helper under its C name.
#include <dlfcn.h>
#include <gtest/gtest.h>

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

}  // namespace
