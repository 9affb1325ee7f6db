// Tests of the feature registry, the class factories and the process-wide connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "kmxvexo.h"
#include "registry_int.h"
#include "test_dir.h"

namespace {

// Runs with the engine's built-in rows. names[8] must be the null end of the list, so adding a
// ninth engine class fails this test just as a change of order would.
TEST(Registry, ListsTheEightFeatureClassesInOrder) {
  const char* expected[] = {"ZvColorHistogramFeatureClass", "ZvDrawFeatureClass",
                            "ZvColorFeatureClass",          "ZvTextFeatureClass",
                            "ZvTextureFeatureClass",        "ZvColorHistogramSubPartFeatureClass",
                            "ZvColorSubPartFeatureClass",   "ZvTextureSubPartFeatureClass"};
  const char** names = ZvListAllAvailableFeatures();
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(names[i], expected[i]);
  EXPECT_EQ(names[8], nullptr);
}

// A test feature class put in the registry's place.
class TestFeature : public ZvFeatureClass {
 public:
  ZvInterfaceType IType() const override { return FeatureInterfaceType; }
  const char* Type() const override { return "TestFeatureClass"; }
  int ToByteString(ZvDatumClass&) override { return 0; }
  int FromByteString(const ZvDatumClass&) override { return 0; }
  int ComputeFeature(const ZvGenericDataClass*, const ZvParameterClass*) override { return 0; }
  float Distance(const ZvFeatureClass*, const ZvParameterClass*, float) override { return 0.0f; }
  float ExecutionCostForDistanceFunction(const ZvFeatureClass*, const ZvParameterClass*, float) override {
    return -1.0f;
  }
  float ExecutionCostForFilterFunction(ZvDatabaseClass&, const ZvDatumClass*, uint32_t, const char*,
                                       const ZvParameterClass*) override {
    return -1.0f;
  }
  int FilterResult(ZvDatabaseClass&, const ZvDatumClass*, uint32_t, const char*, const ZvParameterClass*,
                   ZvKeyDatabaseClass&) override {
    return -1;
  }
  const char* GenericDataClassname() const override { return "ZvGenericImageDataClass"; }
  const char* ParameterClassname() const override { return "ZvParameterClass"; }
  // The test below only creates, type-checks and deletes this class, so a null default parameter
  // set is never asked for.
  ZvParameterClass* GetDefaultParameters() override { return nullptr; }
};

ZvFeatureClass* newTestFeature() { return new TestFeature(); }

// The rows are static so the array outlives the call that installs it. The null-named row ends the
// list, which is how the registry walks it, as installQueryTestRegistry also does.
TEST(Registry, FactoriesGoThroughTheRowsInPlace) {
  static const kmx::vexo::FeatureRegistryRow rows[] = {{"TestFeatureClass", newTestFeature},
                                                       {nullptr, nullptr}};
  kmx::vexo::setFeatureRegistryRows(rows);
  ZvFeatureClass* f = ZvCreateFeatureClass("TestFeatureClass");
  ASSERT_NE(f, nullptr);
  // Checktype answers 1 for the name that Type() returns.
  EXPECT_EQ(f->Checktype("TestFeatureClass"), 1);
  delete f;
  // The listing now holds only the installed row. ZvListAllAvailableFeatures therefore reads the
  // rows installed at the time of the call.
  EXPECT_STREQ(ZvListAllAvailableFeatures()[0], "TestFeatureClass");
  EXPECT_EQ(ZvListAllAvailableFeatures()[1], nullptr);
  // Passing null restores the built-in rows, so later tests in the same process see the eight
  // engine classes again and the test class is no longer known.
  kmx::vexo::setFeatureRegistryRows(nullptr);
  EXPECT_EQ(ZvCreateFeatureClass("TestFeatureClass"), nullptr);
}

// name becomes the gtest case name through the generator below. creates runs one factory on arg
// and reports whether a usable object came back. expectObject is the answer the case wants.
struct FactoryCase {
  const char* name;
  bool (*creates)(const char* arg);
  const char* arg;
  bool expectObject;
};

// The pointer is deleted before it is compared, so only its address is tested. Deleting null does
// nothing.
bool createsFeature(const char* arg) {
  ZvFeatureClass* f = ZvCreateFeatureClass(arg);
  delete f;
  return f != nullptr;
}
// A connection object counts only if it is of the dbm class and not yet connected, so creating the
// class alone must not open a data source.
bool createsConnection(const char* arg) {
  ZvConnectClass* c = ZvCreateConnectClass(arg);
  const bool made = c != nullptr && c->Checktype("ZvDbmConnectClass") && !c->IsConnected();
  delete c;
  return made;
}
// A fresh image data object must report the type unknown before any data is loaded.
bool createsData(const char* arg) {
  ZvGenericDataClass* d = ZvCreateGenericDataClass(arg);
  const bool made = d != nullptr && d->Checktype("ZvGenericImageDataClass") && d->GetType() == unknown;
  delete d;
  return made;
}
// Fresh parameters must hold no entries and have a class weight of exactly 1.0.
bool createsParameters(const char* arg) {
  ZvParameterClass* p = ZvCreateParameterClass(arg);
  const bool made = p != nullptr && p->GetCount() == 0 && p->GetClassWeight() == 1.0;
  delete p;
  return made;
}
bool createsQuery(const char* arg) { return ZvCreateQueryClass(arg) != nullptr; }

class Factory : public ::testing::TestWithParam<FactoryCase> {};

// Names must match exactly. "zvcolorfeatureclass" is refused for its case, null is refused, and
// the base name "ZvGenericDataClass" gives no object.
TEST_P(Factory, AnswersItsNamesOnly) {
  EXPECT_EQ(GetParam().creates(GetParam().arg), GetParam().expectObject);
}

// The query class and the eight features come with later parts of the engine; until then
// their factories answer none.
INSTANTIATE_TEST_SUITE_P(
    Cases, Factory,
    ::testing::Values(FactoryCase{"Thumbnail", createsFeature, "ZvThumbnailClass", false},
                      FactoryCase{"OtherCase", createsFeature, "zvcolorfeatureclass", false},
                      FactoryCase{"NullFeature", createsFeature, nullptr, false},
                      FactoryCase{"DbmConnect", createsConnection, "ZvDbmConnectClass", true},
                      FactoryCase{"UnknownConnect", createsConnection, "x", false},
                      FactoryCase{"GenericData", createsData, "ZvGenericDataClass", false},
                      FactoryCase{"ImageData", createsData, "ZvGenericImageDataClass", true},
                      FactoryCase{"Parameters", createsParameters, "ZvParameterClass", true},
                      FactoryCase{"OtherParameters", createsParameters, "anything", false},
                      FactoryCase{"Query", createsQuery, "x", false}),
    [](const ::testing::TestParamInfo<FactoryCase>& info) { return std::string(info.param.name); });

// The first ZvGetConnection fixes the process-wide connection. Later calls with other arguments,
// even all-null ones, return that same object with its first name and mode until it is destroyed.
TEST(Connection, FirstConnectionIsKeptUntilDestroyed) {
  vexotest::TempDir dir;
  const std::string d = dir.path() + "/d";
  const std::string other = dir.path() + "/other";
  ZvConnectClass* first = ZvGetConnection("r", d.c_str(), nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->GetDSName(), d.c_str());
  EXPECT_STREQ(first->GetConnectMode(), "r");
  EXPECT_EQ(ZvGetConnection("w", other.c_str(), nullptr), first);

  // Destroying a connection other than the kept one answers -1 and leaves the kept one in place,
  // as the next line checks.
  ZvDbmConnectClass stranger;
  EXPECT_EQ(ZvDestroyConnection(&stranger), -1);
  EXPECT_EQ(ZvGetConnection(nullptr, nullptr, nullptr), first);
  EXPECT_EQ(ZvDestroyConnection(first), 0);
  // Once nothing is kept, a null argument matches the empty slot and answers 0.
  EXPECT_EQ(ZvDestroyConnection(nullptr), 0);  // both none

  // After the destroy, a call builds a new connection from its own arguments.
  ZvConnectClass* second = ZvGetConnection("w", other.c_str(), nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->GetDSName(), other.c_str());
  EXPECT_EQ(ZvDestroyConnection(second), 0);
}

// With no arguments and no settings, the name falls back to "VexoData" relative to the working
// directory. That is why the test first changes into the temporary directory, and why stat finds
// the created directory there. The mode stays null.
TEST(Connection, DefaultsComeFromTheSettingsThenTheBuiltInNames) {
  vexotest::TempDir dir;
  const std::string cwd = vexotest::currentDir();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ZvConnectClass* c = ZvGetConnection(nullptr, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->GetDSName(), "VexoData");
  EXPECT_EQ(c->GetConnectMode(), nullptr);
  EXPECT_STREQ(c->Type(), "ZvDbmConnectClass");
  struct stat st;
  EXPECT_EQ(::stat("VexoData", &st), 0);
  EXPECT_EQ(ZvDestroyConnection(c), 0);

  // Settings take precedence over the built-in name and mode when the arguments are null.
  Zvsetenv("VexoDatabaseName", "fromSetting");
  Zvsetenv("VexoConnectMode", "w");
  c = ZvGetConnection(nullptr, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->GetDSName(), "fromSetting");
  EXPECT_STREQ(c->GetConnectMode(), "w");
  EXPECT_EQ(ZvDestroyConnection(c), 0);
  // Clearing both settings and returning to the old directory keeps the defaults intact for later
  // tests in the same process.
  Zvsetenv("VexoDatabaseName", nullptr);
  Zvsetenv("VexoConnectMode", nullptr);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

// An unknown connection class name and a path whose parent does not exist both answer null.
TEST(Connection, UnknownClassOrFailedConnectLeavesNothing) {
  vexotest::TempDir dir;
  EXPECT_EQ(ZvGetConnection("r", dir.path().c_str(), "Unknown"), nullptr);
  const std::string orphan = dir.path() + "/no/such/parent";
  EXPECT_EQ(ZvGetConnection("r", orphan.c_str(), nullptr), nullptr);
  // Nothing was kept: a good call builds a fresh connection.
  ZvConnectClass* c = ZvGetConnection("r", dir.path().c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->GetDSName(), dir.path().c_str());
  EXPECT_EQ(ZvDestroyConnection(c), 0);
}

}  // namespace
