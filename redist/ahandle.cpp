// ahandle.cpp: the add step: the records arriving at this node stored under their new
// handles, the catalog made first when the node has none.
#include <fcntl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kmxrdnod.h"
#include "kmxvexo.h"
#include "kmxvexodir.h"
#include "redist_int.h"
#include "vexo_engine.h"

using kmx::redist::Statement;
using kmx::redist::Step;

short ahandle(const char* noden, long, long, const char*, const char* dbname, const char* catname) {
  Step s("ahandle", "ahandle.log", noden, dbname, catname);
  short result = 0;
  if (!s.begin(false, &result)) return result;
  int color = 0, histo = 0, draw = 0, text = 0;
  for (const std::string& f : s.features()) {
    s.log("%s: node=%ld=> feature=%s.\n", s.program(), s.node(), f.c_str());
    if (f.find("ZvColorHistogramFeatureClass") != std::string::npos)
      histo = 1;
    else if (f.find("ZvColorFeatureClass") != std::string::npos)
      color = 1;
    if (f.find("ZvDrawFeatureClass") != std::string::npos) draw = 1;
    if (f.find("ZvTextureFeatureClass") != std::string::npos) text = 1;
  }

  // One cursor gives each record with its size, and the record is read into a buffer of
  // that size: no record is ever cut.
  s.label = "retrieve newhandle,newnode,feature_name,feature_data from TAVOSYS.VEXOFEATURES";
  Statement rows(s.dbc());
  int32_t node = static_cast<int32_t>(s.node());
  SQLRETURN r = rows.prepare(
      "SELECT CAST(new_handle AS VARCHAR(250)), new_node, feature_name, feature_size, feature_data from      "
      "   "
      "TAVOSYS.VEXOFEATURES where new_node=?");
  if (r != SQL_SUCCESS) return s.failStep(r);
  s.label = "SQLBindParameter 1 in get_vexofeatures";
  if ((r = rows.bindLong(1, &node)) != SQL_SUCCESS) return s.failStep(r);
  s.label = "retrieve newhandle,newnode,feature_name,feature_data from TAVOSYS.VEXOFEATURES";
  if ((r = rows.execute()) != SQL_SUCCESS) return s.failStep(r);

  // The class files and the engine are opened once for the run, under the directory's
  // exclusive lock held from the first record until the files are closed again.
  kmx::redist::CatalogRun run(O_RDWR | O_CREAT);
  for (;;) {
    r = rows.fetch();
    if (r == SQL_NO_DATA_FOUND) break;
    if (r != SQL_SUCCESS) return s.failStep(r);
    std::string handle;
    std::string feature;
    int32_t newNode = 0;
    int32_t size = 0;
    std::vector<unsigned char> data;
    bool n1 = false, n2 = false, n3 = false, n4 = false, n5 = false;
    s.label = "SQLBindCol 1 in get_vexofeatures";
    if ((r = rows.getText(1, &handle, &n1)) != SQL_SUCCESS || n1) return s.failStep(r);
    s.label = "SQLBindCol 2 in get_vexofeatures";
    if ((r = rows.getLong(2, &newNode, &n2)) != SQL_SUCCESS) return s.failStep(r);
    s.label = "SQLBindCol 3 in get_vexofeatures";
    if ((r = rows.getText(3, &feature, &n3)) != SQL_SUCCESS || n3) return s.failStep(r);
    while (!feature.empty() && feature.back() == ' ') feature.pop_back();
    if ((r = rows.getLong(4, &size, &n4)) != SQL_SUCCESS || n4 || size < 0) return s.failStep(r);
    s.label = "SQLBindCol 4 in get_vexofeatures";
    if ((r = rows.getBytes(5, &data, static_cast<size_t>(size), &n5)) != SQL_SUCCESS || n5)
      return s.failStep(r);
    s.log("%s: node=%ld=> %s PASSED, RC=%d, feature=%s\n", s.program(), s.node(), s.label.c_str(), r,
          feature.c_str());
    if (!run.lock) {
      if (!s.catalogDirectory("environment variable KMXDATAPATH failed in program %s")) return s.fail();
      s.label = "create FeatIdx.Q by calling MkZvCatR";
      kmx::srv::makeVexoParentDirectories(s.directory());
      run.lock = std::make_unique<kmx::VexoCatalogFileLock>(s.directory(), true);
      run.catalogFiles = s.catalogFiles();
      {
        MakeQCat make;
        s.log("%s: calling MkZvCatR......\n", s.program());
        const long mrc = make.MkZvCatR(s.directory().c_str(), s.catalog().c_str(), color, histo, draw, text);
        s.log("%s: ...returned from MkZvCatR rc=%ld!!\n", s.program(), mrc);
      }
      // Made after the catalog: both use the process-wide engine connection.
      run.counter = std::make_unique<kmx::redist::CatalogCounter>(s.catalog(), s.directory(), s.logFile());
    }
    const std::string file = s.fileName(feature);
    if (file.empty()) {
      s.log("%s: node=%ld=> feature=%s is no catalogued class, skipped\n", s.program(), s.node(),
            feature.c_str());
      continue;
    }
    s.log("%s: node=%ld=> feature=%s.  dbpath=%s\n", s.program(), s.node(), feature.c_str(), file.c_str());
    bool openFailed = false;
    DbFileType* db = nullptr;
    std::string why;
    // Opened with O_CREAT: the table of a class that held no record here is made by this one.
    if (run.files.open(file, &db, &why) != kmx::redist::TableFile::opened) {
      s.log("%s: node=%ld=> %s, ZvDbOpen failed: %s\n", s.program(), s.node(), s.label.c_str(), why.c_str());
      s.setMessage("step %s failed in ZvDbOpen in program %s: %s", s.label.c_str(), s.program(), why.c_str());
      openFailed = true;
    } else {
      s.log("%s: node=%ld=> %s, ZvDbOpen rc=0\n", s.program(), s.node(), s.label.c_str());
      s.log("%s: node=%ld=> before ZvDBInsert, kmxkey.data=%s###\n", s.program(), s.node(), handle.c_str());
      // The key with its terminating zero; a record under the same key is replaced.
      DbDataType key{const_cast<char*>(handle.c_str()), handle.size() + 1};
      // A record already held under the new key (an add step whose rewrite a crash of
      // the server rolled back) is replaced: its counts are taken out again below, so
      // that the counters keep counting the records the file holds.
      std::string replaced;
      const bool present = kmx::redist::ClassFiles::find(db, handle, &replaced);
      DbDataType value{data.data(), data.size()};
      int irc = ZvDbInsert(db, &key, &value, 0);
      s.log("%s: node=%ld=> %s, ZvDBInsert rc=%d\n", s.program(), s.node(), s.label.c_str(), irc);
      // Each record leaves the process before the next, as closing the file did; the disk is
      // waited for once, when the run closes its files.
      const int crc = kmx::redist::ClassFiles::sync(db);
      s.log("%s: node=%ld=> %s, sync rc=%d\n", s.program(), s.node(), s.label.c_str(), crc);
      if (irc == 0 && crc != 0) irc = crc;
      if (irc < 0 || crc != 0) {
        // A record that did not reach the file fails the step: the driver restores the
        // files saved before the batch.
        s.setMessage("step %s failed in ZvDbInsert in program %s", s.label.c_str(), s.program());
        openFailed = true;
      } else {
        // A counter that cannot be written (its catalog index does not open) fails the step as
        // the record would: the saved files come back, and no counter disagrees with its table.
        auto counterFailed = [&] {
          const std::string index = s.fileName("FeatIdx");
          DbFileType* idx = nullptr;
          std::string reason;
          if (kmx::redist::openTableFile(index, O_RDONLY, &idx, &reason) == kmx::redist::TableFile::opened) {
            ZvDbClose(idx);
            reason = "the counters in \"" + index + "\" were not written";
          } else if (reason.empty()) {
            reason = "the catalog index \"" + index + "\" does not exist";
          }
          s.log("%s: node=%ld=> %s\n", s.program(), s.node(), reason.c_str());
          s.setMessage("step %s failed in ZvDbInsert in program %s: %s", s.label.c_str(), s.program(),
                       reason.c_str());
          openFailed = true;
        };
        if (present) {
          s.label = "call DelRec";
          const int16_t drc = run.counter->count({feature}, {&replaced}, false);
          s.log("%s: node=%ld=> replaced record counted out, rc=%d\n", s.program(), s.node(), drc);
          if (drc < 0) counterFailed();
        }
        if (!openFailed) {
          s.label = "call AddRec";
          s.log("%s: node=%ld=> calling AddRec!!!!!!!!!!!!!!\n", s.program(), s.node());
          const std::string record(reinterpret_cast<const char*>(data.data()), data.size());
          const int16_t arc = run.counter->count({feature}, {&record}, true);
          s.log("%s: node=%ld=> returning from AddRec!!!!!!!!!! rc=%d\n", s.program(), s.node(), arc);
          if (arc < 0) counterFailed();
        }
      }
    }
    if (openFailed) return s.fail();
  }
  if (run.close() != 0) {
    s.setMessage("step %s failed in ZvDbInsert in program %s", s.label.c_str(), s.program());
    return s.fail();
  }
  s.log("%s: node=%ld=> %s no more rows in user table\n", s.program(), s.node(), s.label.c_str());
  return s.succeed("SUCCESS: pgm ahandle terminates successfully!!!");
}
