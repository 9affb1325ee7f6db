// Tests of the btree storage on real files in a temporary directory, then the same files
// checked from outside with the library's own tools (db5.3_dump, db5.3_verify) and file(1).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kmxvexo.h"
#include "test_dir.h"

namespace {

// A datum over text, with or without its zero byte.
struct Text {
  Text(const char* t, bool withZero) : text(t) {
    datum.Set(static_cast<uint32_t>(text.size() + (withZero ? 1 : 0)), text.data(), leaveAlone);
  }
  std::string text;
  ZvDatumClass datum;
};

std::string valueOf(const ZvDatumClass& d) { return std::string(reinterpret_cast<char*>(d.bytes), d.size); }

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

int status(const std::string& command) { return std::system(command.c_str()); }

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class Btree : public ::testing::Test {
 protected:
  void SetUp() override {
    ds = dir.path() + "/ds";
    ASSERT_EQ(w.Connect(ds.c_str(), "w"), 0);
    ASSERT_EQ(r.Connect(ds.c_str(), "r"), 0);
  }
  // Writes key/value pairs (keys with their zero byte) into table name, closed afterwards.
  void fill(const char* name, const std::vector<std::pair<const char*, const char*>>& rows) {
    ZvDbmDatabaseClass t(w);
    ASSERT_EQ(t.Open(name), 0);
    for (const auto& [k, v] : rows) {
      Text key(k, true);
      Text value(v, false);
      ASSERT_EQ(t.Insert(key.datum, value.datum), 0) << k;
    }
    ASSERT_EQ(t.Close(), 0);
  }
  vexotest::TempDir dir;
  std::string ds;
  ZvDbmConnectClass w;
  ZvDbmConnectClass r;
};

TEST_F(Btree, InsertUpdateRetrieveDelete) {
  ZvDbmDatabaseClass t(w);
  ASSERT_EQ(t.Open("tab"), 0);
  EXPECT_EQ(std::string(t.GetContainerName()), ds + "/tab");
  Text a("a", true), one("1", false), two("2", false), missing("zz", true);
  ZvDatumClass out;
  EXPECT_EQ(t.Insert(a.datum, one.datum), 0);
  EXPECT_EQ(t.Insert(a.datum, two.datum), 1);  // exists: refused, value kept
  ASSERT_EQ(t.Retrieve(a.datum, out), 0);
  EXPECT_EQ(valueOf(out), "1");
  EXPECT_EQ(out.bytesStorageFrom, leaveAlone);
  EXPECT_EQ(t.Update(missing.datum, one.datum, 0), 1);  // insert 0: a missing key stays missing
  EXPECT_EQ(t.Retrieve(missing.datum, out), 1);
  EXPECT_EQ(t.Update(a.datum, two.datum, 0), 0);
  ASSERT_EQ(t.Retrieve(a.datum, out), 0);
  EXPECT_EQ(valueOf(out), "2");
  EXPECT_EQ(t.Update(missing.datum, two.datum, 1), 0);  // insert 1 stores in both cases
  ASSERT_EQ(t.Retrieve(missing.datum, out), 0);
  EXPECT_EQ(valueOf(out), "2");

  Text aWithout("a", false);
  ASSERT_EQ(t.Retrieve(aWithout.datum, out), 0);  // found through the zero byte
  EXPECT_EQ(valueOf(out), "2");
  EXPECT_EQ(aWithout.datum.size, 1u);      // the caller's count is kept
  EXPECT_EQ(t.Delete(aWithout.datum), 1);  // no retry for deletion
  EXPECT_EQ(t.Delete(a.datum), 0);
  EXPECT_EQ(t.Retrieve(a.datum, out), 1);
  EXPECT_EQ(t.Commit(), 0);
  EXPECT_EQ(t.IsEmpty(), -1);  // -1: the table holds records
  EXPECT_EQ(t.Close(), 0);
  EXPECT_EQ(t.GetContainerName(), nullptr);
  EXPECT_EQ(t.Close(), -1);
  EXPECT_EQ(t.IsEmpty(), 0);  // not open: no record to deliver
}

TEST_F(Btree, KeyHeldInAnAllocationOfExactlyItsLength) {
  fill("exact", {{"key12", "v"}});
  ZvDbmDatabaseClass t(r);
  ASSERT_EQ(t.Open("exact"), 0);
  // Five bytes, no zero byte after them: the lookup must not read a sixth.
  std::unique_ptr<unsigned char[]> exact(new unsigned char[5]);
  std::memcpy(exact.get(), "key12", 5);
  ZvDatumClass key;
  key.Set(5, exact.get(), leaveAlone);
  ZvDatumClass out;
  ASSERT_EQ(t.Retrieve(key, out), 0);
  EXPECT_EQ(valueOf(out), "v");
  std::memcpy(exact.get(), "key13", 5);
  EXPECT_EQ(t.Retrieve(key, out), 1);

  // The byte after the key is not its zero byte: the retry must append a zero of its own
  // rather than take in whatever follows the key in the caller's buffer (the library
  // itself is not instrumented, so this is what shows a read past the key).
  char followed[] = "key12X";
  key.Set(5, followed, leaveAlone);
  ASSERT_EQ(t.Retrieve(key, out), 0);
  EXPECT_EQ(valueOf(out), "v");
}

TEST_F(Btree, OpenModes) {
  fill("t", {{"k", "v"}});
  ZvDbmDatabaseClass t(w);
  ASSERT_EQ(t.Open("t"), 0);
  EXPECT_EQ(t.Open("other"), -1);  // open while open
  EXPECT_EQ(std::string(t.GetContainerName()), ds + "/t");
  ASSERT_EQ(t.Close(), 0);

  ASSERT_EQ(t.Open("t", "r"), 0);  // read-only on a write connection
  Text k2("k2", true), v("v", false);
  EXPECT_EQ(t.Insert(k2.datum, v.datum), -1);
  ASSERT_EQ(t.Close(), 0);

  ZvDbmDatabaseClass readOnly(r);
  EXPECT_EQ(readOnly.Open("t", "w"), -1);   // write mode on a read connection
  EXPECT_EQ(readOnly.Open("missing"), -1);  // read-only open creates nothing
  EXPECT_NE(::access((ds + "/missing").c_str(), F_OK), 0);
  EXPECT_EQ(readOnly.CloseAndRemove(), -1);  // closed: nothing removed

  ZvDbmDatabaseClass created(w);
  ASSERT_EQ(created.Open("new"), 0);
  EXPECT_EQ(created.IsEmpty(), 0);
  EXPECT_EQ(created.CloseAndRemove(), 0);
  EXPECT_NE(::access((ds + "/new").c_str(), F_OK), 0);
}

TEST_F(Btree, TableNamesStayInsideTheDirectory) {
  ZvDbmDatabaseClass t(w);
  for (const char* name : {"", ".", "..", "../escape", "a/b", "/tmp/abs", "sub/"}) {
    EXPECT_EQ(t.Open(name), -1) << name;
    EXPECT_EQ(t.isOpen, 0) << name;
  }
  EXPECT_NE(::access((dir.path() + "/escape").c_str(), F_OK), 0);
  EXPECT_EQ(t.Open("..."), 0);  // a plain name made of dots is a file name
  EXPECT_EQ(t.Close(), 0);
  ZvDbmConnectClass unconnected;
  ZvDbmDatabaseClass u(unconnected);
  EXPECT_EQ(u.Open("x"), -1);
}

TEST_F(Btree, IteratorWalksInUnsignedByteOrder) {
  fill("walk", {{"b", "2"}, {"\xff", "4"}, {"ab", "1b"}, {"a", "1"}});
  ZvDbmDatabaseClass t(r);
  ASSERT_EQ(t.Open("walk"), 0);
  std::unique_ptr<ZvDbIteratorClass> it(t.CreateIterator());
  ASSERT_NE(it, nullptr);
  EXPECT_STREQ(it->Type(), "ZvDbmDbIteratorClass");
  std::vector<std::string> keys;
  ZvDatumClass key, value;
  while (it->More()) {
    ASSERT_EQ(it->Next(key, value, NextKey), 0);
    EXPECT_EQ(key.bytesStorageFrom, newArrayStorage);
    keys.push_back(std::string(reinterpret_cast<char*>(key.bytes)) + "=" + valueOf(value));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a=1", "ab=1b", "b=2", "\xff=4"}));
  EXPECT_EQ(it->Next(key, value, NextKey), 1);
  EXPECT_EQ(it->Next(key, value, static_cast<nextEnum>(7)), -1);

  ASSERT_EQ(it->Reset(), 0);
  EXPECT_EQ(it->More(), 1);
  ASSERT_EQ(it->Next(key, value, FirstKey), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(key.bytes), "a");

  Text between("aa", false);  // between "a\0" and "ab\0": the larger one
  key = between.datum;
  ASSERT_EQ(it->Next(key, value, ThisKey), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(key.bytes), "ab");
  ASSERT_TRUE(it->More());
  ASSERT_EQ(it->Next(key, value, NextKey), 0);  // the walk goes on after the positioned record
  EXPECT_STREQ(reinterpret_cast<char*>(key.bytes), "b");

  unsigned char above[] = {0xff, 0xff};
  key.Set(2, above, leaveAlone);
  EXPECT_EQ(it->Next(key, value, ThisKey), 1);
  EXPECT_EQ(it->More(), 0);
}

TEST_F(Btree, IteratorOnAnEmptyTable) {
  ZvDbmDatabaseClass t(w);
  ASSERT_EQ(t.Open("empty"), 0);
  ASSERT_EQ(t.Commit(), 0);
  std::unique_ptr<ZvDbIteratorClass> it(t.CreateIterator());
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->More(), 0);
  ZvDatumClass key, value;
  EXPECT_EQ(it->Next(key, value, FirstKey), 1);
  EXPECT_EQ(t.Close(), 0);
}

TEST_F(Btree, IteratorWithoutAFileDeliversNothing) {
  fill("gone", {{"k", "v"}});
  ZvDbmDatabaseClass t(r);
  ASSERT_EQ(t.Open("gone"), 0);
  // The table's handle keeps the removed file; the iterator's own open finds nothing.
  ASSERT_EQ(::unlink((ds + "/gone").c_str()), 0);
  std::unique_ptr<ZvDbIteratorClass> it(t.CreateIterator());
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->More(), 0);
  unsigned char mine[] = {'x'};
  ZvDatumClass key;
  key.Set(1, mine, leaveAlone);
  ZvDatumClass value;
  EXPECT_EQ(it->Next(key, value, NextKey), -1);
  EXPECT_EQ(key.bytes, mine);  // datums left alone
}

TEST(BtreeConnect, ConnectTwiceAndMissingParent) {
  vexotest::TempDir dir;
  const std::string ds = dir.path() + "/data";
  ZvDbmConnectClass c;
  EXPECT_EQ(c.IType(), ConnectInterfaceType);
  ASSERT_EQ(c.Connect(ds.c_str(), "w"), 0);
  EXPECT_EQ(c.IsConnected(), True);
  EXPECT_EQ(modeOf(ds), 0700u);
  EXPECT_EQ(c.Connect(ds.c_str(), "w"), 0);
  EXPECT_EQ(c.Connect(ds.c_str(), "r"), -1);
  EXPECT_EQ(c.Connect((ds + "x").c_str(), "w"), -1);
  EXPECT_STREQ(c.GetConnectMode(), "w");
  EXPECT_EQ(c.Disconnect(), 0);
  EXPECT_EQ(c.IsConnected(), False);
  EXPECT_EQ(c.GetDSName(), nullptr);
  EXPECT_EQ(c.Connect(ds.c_str(), "r"), 0);  // an existing directory is used as it is

  ZvDbmConnectClass orphan;
  EXPECT_EQ(orphan.Connect((dir.path() + "/no/parent").c_str(), "w"), ENOENT);
  EXPECT_EQ(orphan.IsConnected(), False);
  std::unique_ptr<ZvDatabaseClass> table(c.CreateDatabaseClass());
  EXPECT_STREQ(table->Type(), "ZvDbmDatabaseClass");
  std::unique_ptr<ZvKeyDatabaseClass> keys(c.CreateKeyDatabaseClass());
  EXPECT_STREQ(keys->Type(), "ZvKeyMemoryDatabaseClass");
  std::unique_ptr<ZvCatalogClass> catalog(c.CreateCatalogClass());
  EXPECT_STREQ(catalog->Type(), "ZvCatalogClass");
  EXPECT_STREQ(catalog->GetDatabaseClassName(), "ZvDbmDatabaseClass");
}

TEST_F(Btree, FilesAreBtreeFilesTheLibraryToolsAccept) {
  fill("outside", {{"a", "1"}, {"b", "2"}});
  fill("second", {{"key", "value"}});
  EXPECT_EQ(modeOf(ds), 0700u);
  for (const char* name : {"outside", "second"}) {
    const std::string path = ds + "/" + name;
    EXPECT_EQ(modeOf(path), 0600u) << name;
    EXPECT_NE(run("file -b '" + path + "'").find("Berkeley DB (Btree"), std::string::npos) << name;
    EXPECT_EQ(status("db5.3_verify -q '" + path + "' >/dev/null 2>&1"), 0) << name;
  }
  const std::string dump = run("db5.3_dump -p '" + ds + "/outside'");
  EXPECT_NE(dump.find(" a\\00\n 1\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find(" b\\00\n 2\n"), std::string::npos) << dump;
}

// Damaged files: each either fails to open or gives -1 or 1, never a crash or a hang.
// The library writes its own lines on standard error; they are not failures here.
struct DamageCase {
  const char* name;
  void (*make)(const std::string& good, const std::string& path);
};

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::vector<unsigned char> randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> bytes(n);
  for (auto& b : bytes) b = static_cast<unsigned char>(gen());
  return bytes;
}

class Damaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damaged, OpenFailsOrOperationsGiveResults) {
  vexotest::TempDir dir;
  const std::string ds = dir.path() + "/ds";
  ZvDbmConnectClass w;
  ASSERT_EQ(w.Connect(ds.c_str(), "w"), 0);
  {
    ZvDbmDatabaseClass t(w);
    ASSERT_EQ(t.Open("good"), 0);
    const std::string value(500, 'v');
    for (int i = 0; i < 400; ++i) {
      const std::string k = "key" + std::to_string(i);
      ZvDatumClass key, val;
      key.Set(static_cast<uint32_t>(k.size() + 1), k.c_str(), leaveAlone);
      val.Set(static_cast<uint32_t>(value.size()), value.data(), leaveAlone);
      ASSERT_EQ(t.Insert(key, val), 0);
    }
    ASSERT_EQ(t.Close(), 0);
  }
  const std::string bad = ds + "/bad";
  GetParam().make(ds + "/good", bad);

  ZvDbmConnectClass r;
  ASSERT_EQ(r.Connect(ds.c_str(), "r"), 0);
  ZvDbmDatabaseClass t(r);
  if (t.Open("bad") != 0) {
    EXPECT_EQ(t.isOpen, 0);
    return;
  }
  ZvDatumClass key, value;
  Text probe("key7", false);
  const int found = t.Retrieve(probe.datum, value);
  EXPECT_TRUE(found == 0 || found == 1 || found == -1) << found;
  std::unique_ptr<ZvDbIteratorClass> it(t.CreateIterator());
  ASSERT_NE(it, nullptr);
  int records = 0;
  while (it->More() && records < 100000) {
    const int rc = it->Next(key, value, NextKey);
    ASSERT_TRUE(rc == 0 || rc == 1 || rc == -1) << rc;
    ++records;
  }
  EXPECT_LT(records, 100000);
  it.reset();
  const int rc = t.Close();
  EXPECT_TRUE(rc == 0 || rc == -1) << rc;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Damaged,
    ::testing::Values(
        DamageCase{"ZeroLength", [](const std::string&, const std::string& p) { writeBytes(p, {}); }},
        DamageCase{"HundredBytes",
                   [](const std::string&, const std::string& p) { writeBytes(p, randomBytes(100, 1)); }},
        DamageCase{"RandomBytes",
                   [](const std::string&, const std::string& p) { writeBytes(p, randomBytes(8192, 2)); }},
        DamageCase{"CutInHalf",
                   [](const std::string& good, const std::string& p) {
                     auto bytes = readBytes(good);
                     bytes.resize(bytes.size() / 2);
                     writeBytes(p, bytes);
                   }},
        DamageCase{"FirstPageOnly",
                   [](const std::string& good, const std::string& p) {
                     auto bytes = readBytes(good);
                     bytes.resize(4096);
                     writeBytes(p, bytes);
                   }},
        DamageCase{"MutatedPages",
                   [](const std::string& good, const std::string& p) {
                     auto bytes = readBytes(good);
                     std::mt19937 gen(3);
                     for (int i = 0; i < 40; ++i) bytes[4096 + gen() % (bytes.size() - 4096)] ^= 0x5A;
                     writeBytes(p, bytes);
                   }},
        DamageCase{"Directory", [](const std::string&, const std::string& p) { ::mkdir(p.c_str(), 0700); }}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// A damaged metadata page is refused before the library reads it: the library divides by
// the keys per page (a file with 0 there stopped the process with SIGFPE) and sizes its
// pages by the page size. Each case changes one field of a sound file's first page.
TEST(BtreeFunctions, DamagedMetadataPageIsRefusedAtOpen) {
  vexotest::TempDir dir;
  const std::string good = dir.path() + "/good";
  DbFileType* db = nullptr;
  ASSERT_EQ(ZvDbOpen(good.c_str(), O_RDWR | O_CREAT, &db), 0);
  char k[] = "k";
  DbDataType key{k, 2};
  DbDataType data{k, 1};
  ASSERT_EQ(ZvDbInsert(db, &key, &data, 0), 0);
  ASSERT_EQ(ZvDbClose(db), 0);
  const std::vector<unsigned char> sound = readBytes(good);
  ASSERT_GE(sound.size(), 4096u);
  const struct {
    const char* name;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"magic", 12, 0x12345678},
      {"old version", 16, 5},
      {"page size not a power of two", 20, 1000},
      {"page size 256", 20, 256},
      {"page size 128 KiB", 20, 131072},
      {"page size 0", 20, 0},
      {"no keys per page", 76, 0},
      {"one key per page", 76, 1},
      {"root page 0", 88, 0},
      {"root past the last page", 88, 1000},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> bytes = sound;
    std::memcpy(bytes.data() + c.at, &c.value, sizeof c.value);
    const std::string path = dir.path() + "/damaged";
    writeBytes(path, bytes);
    db = nullptr;
    EXPECT_EQ(ZvDbOpen(path.c_str(), O_RDONLY, &db), -1) << c.name;
    EXPECT_EQ(db, nullptr) << c.name;
    EXPECT_EQ(ZvDbOpen(path.c_str(), O_RDWR | O_CREAT, &db), -1) << c.name;
  }
  std::vector<unsigned char> wrongType = sound;
  wrongType[25] = 0;
  const std::string path = dir.path() + "/type";
  writeBytes(path, wrongType);
  EXPECT_EQ(ZvDbOpen(path.c_str(), O_RDONLY, &db), -1);
  writeBytes(path, std::vector<unsigned char>(sound.begin(), sound.begin() + 300));
  EXPECT_EQ(ZvDbOpen(path.c_str(), O_RDONLY, &db), -1) << "shorter than the smallest page";
  ASSERT_EQ(ZvDbOpen(good.c_str(), O_RDONLY, &db), 0);
  DbDataType found{nullptr, 0};
  EXPECT_EQ(ZvDbFind(db, &key, 0, &found), 0);
  EXPECT_EQ(ZvDbClose(db), 0);
}

// A table of 400 records of 500 bytes (many pages) at path, written and closed.
void writeTable(const std::string& path) {
  DbFileType* db = nullptr;
  ASSERT_EQ(ZvDbOpen(path.c_str(), O_RDWR | O_CREAT, &db), 0);
  const std::string value(500, 'v');
  for (int i = 0; i < 400; ++i) {
    std::string k = "key" + std::to_string(i);
    DbDataType key{k.data(), k.size() + 1};
    DbDataType data{const_cast<char*>(value.data()), value.size()};
    ASSERT_EQ(ZvDbInsert(db, &key, &data, 0), 0);
  }
  ASSERT_EQ(ZvDbClose(db), 0);
}

// Damage past the metadata page, which the library would meet only while walking or looking
// up, is found by its verification before the file is opened: the open fails, and the
// engine's error record names the file. The verdict follows the file as it stands.
TEST(BtreeFunctions, DamagedPagesAreRefusedAtOpenWithTheFileNamed) {
  vexotest::TempDir dir;
  const std::string ds = dir.path() + "/ds";
  ZvDbmConnectClass w;
  ASSERT_EQ(w.Connect(ds.c_str(), "w"), 0);
  const std::string good = ds + "/good";
  writeTable(good);
  const std::vector<unsigned char> sound = readBytes(good);
  ASSERT_GE(sound.size(), 8 * 4096u);
  // Fields of a page's header: its number at 8, item count at 20, level at 24, type at 25.
  const struct {
    const char* name;
    size_t at;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"page number", 2 * 4096 + 8, {0x77, 0x00, 0x00, 0x00}},
      {"item count", 3 * 4096 + 20, {0xFF, 0x0F}},
      {"page type", 4 * 4096 + 25, {0xEE}},
      {"a heap page", 5 * 4096 + 25, {15}},
      {"a hash page", 6 * 4096 + 25, {13}},
      {"level", 1 * 4096 + 24, {0x09}},
  };
  const std::string path = ds + "/damaged";
  for (const auto& c : cases) {
    std::vector<unsigned char> bytes = sound;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.at));
    writeBytes(path, bytes);
    for (int flags : {O_RDONLY, O_RDWR | O_CREAT}) {
      ZvInitializeErrorStructure();
      DbFileType* db = nullptr;
      EXPECT_EQ(ZvDbOpen(path.c_str(), flags, &db), -1) << c.name;
      EXPECT_EQ(db, nullptr) << c.name;
      EXPECT_EQ(GetErrorMSGNumber(), QERR_DB_FUNC) << c.name;
      EXPECT_NE(std::string(GetErrorMSG()).find("table file " + path + " is damaged"), std::string::npos)
          << GetErrorMSG();
    }
    ZvDbmConnectClass r;
    ASSERT_EQ(r.Connect(ds.c_str(), "r"), 0);
    ZvDbmDatabaseClass t(r);
    EXPECT_EQ(t.Open("damaged"), -1) << c.name;
  }
  // The same file mended (of the same size, maybe within the same tick of the file
  // system's clock): opened, every record there.
  writeBytes(path, sound);
  DbFileType* db = nullptr;
  ASSERT_EQ(ZvDbOpen(path.c_str(), O_RDONLY, &db), 0);
  int records = 0;
  DbDataType key{nullptr, 0}, data{nullptr, 0};
  for (int rc = ZvDbNext(db, R_FIRST, &key, &data); rc == 0; rc = ZvDbNext(db, R_NEXT, &key, &data))
    ++records;
  EXPECT_EQ(records, 400);
  EXPECT_EQ(ZvDbClose(db), 0);
}

// A table this process is writing opens for reading beside its writer, and stays open to
// both after the writer's close: the verification does not stand in the way of the
// engine's own work on a file, before or after a sync.
TEST(BtreeFunctions, ATableBeingWrittenOpensBesideItsWriter) {
  vexotest::TempDir dir;
  const std::string path = dir.path() + "/table";
  writeTable(path);
  DbFileType* writer = nullptr;
  ASSERT_EQ(ZvDbOpen(path.c_str(), O_RDWR, &writer), 0);
  const std::string value(700, 'w');
  for (int i = 0; i < 300; ++i) {
    std::string k = "more" + std::to_string(i);
    DbDataType key{k.data(), k.size() + 1};
    DbDataType data{const_cast<char*>(value.data()), value.size()};
    ASSERT_EQ(ZvDbInsert(writer, &key, &data, 0), 0);
    if (i % 100 == 50) {
      DbFileType* reader = nullptr;
      ASSERT_EQ(ZvDbOpen(path.c_str(), O_RDONLY, &reader), 0) << i;
      EXPECT_EQ(ZvDbClose(reader), 0);
    }
  }
  ASSERT_EQ(ZvDbClose(writer), 0);
  for (int flags : {O_RDONLY, O_RDWR}) {
    DbFileType* db = nullptr;
    ASSERT_EQ(ZvDbOpen(path.c_str(), flags, &db), 0);
    char k[] = "more299";
    DbDataType key{k, sizeof k};
    DbDataType found{nullptr, 0};
    EXPECT_EQ(ZvDbFind(db, &key, 0, &found), 0);
    EXPECT_EQ(ZvDbClose(db), 0);
  }
}

TEST(BtreeFunctions, ThinFunctionsPassTheLibraryResultsThrough) {
  vexotest::TempDir dir;
  const std::string path = dir.path() + "/direct";
  EXPECT_EQ(ZvDbInit(), 0);
  DbFileType* db = nullptr;
  EXPECT_EQ(ZvDbOpen(path.c_str(), O_RDONLY, &db), -1);
  EXPECT_EQ(db, nullptr);
  ASSERT_EQ(ZvDbOpen(path.c_str(), O_RDWR | O_CREAT, &db), 0);
  char k[] = "k";
  char v[] = "v";
  DbDataType key{k, 2};
  DbDataType data{v, 1};
  EXPECT_EQ(ZvDbInsert(db, &key, &data, 0), 0);
  EXPECT_EQ(ZvDbInsert(db, &key, &data, R_NOOVERWRITE), 1);
  DbDataType found{nullptr, 0};
  DbDataType shortKey{k, 1};
  EXPECT_EQ(ZvDbFind(db, &shortKey, 0, &found), 0);
  EXPECT_EQ(shortKey.size, 1u);
  EXPECT_EQ(ZvDbDelete(db, &shortKey, 0), 1);
  DbDataType walkKey{nullptr, 0};
  EXPECT_EQ(ZvDbNext(db, R_FIRST, &walkKey, &found), 0);
  EXPECT_EQ(ZvDbNext(db, R_NEXT, &walkKey, &found), 1);
  EXPECT_EQ(ZvDbDelete(db, &key, 0), 0);
  EXPECT_EQ(ZvDbClose(db), 0);
}

}  // namespace
