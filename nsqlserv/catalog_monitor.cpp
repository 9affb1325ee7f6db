// catalog_monitor.cpp: the catalog monitor, which keeps the catalogs of a database in step
// with their columns: it drains the queues that the columns' triggers fill (inserted, then
// updated, then deleted images), one commit per queue row, and sleeps between passes.
// Inserted and updated images of one column are catalogued up to 16 at a time in one engine
// batch.
//
// A queue row goes only with its catalog change made: the row is deleted and committed after
// the engine wrote the change (each engine change is whole or absent after a crash), so a
// process killed in between leaves the row, and the next pass does the change again. Done
// again, a change finds what the first did: an image held already keeps its records and gets
// the features it lacks, the delete of an image no class holds is done. An inserted or updated
// image is looked for in its table after it was written: one no row holds any more (its row
// deleted or given other content before its queue row came up, its delete's queue row taken
// first) loses its records again, so that the catalog holds only images rows hold. A catalog
// deleted while a pass works on its rows gets no file again: its rows are left for the delete,
// which empties the catalog's queues; the catalog's row is held while a queue row's work
// commits, so that none of it commits after the delete emptied them.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalog_int.h"
#include "catalog_server.h"
#include "kmxenv.h"
#include "kmxvexo.h"
#include "server_trace.h"
#include "use_sql_transaction.h"

using namespace kmx::srv;
using kmx::srv::catalog::runWith;
using kmx::srv::catalog::stripTrailing;

namespace {

const char* const kQueueQueries[3] = {
    "select table_name, column_name,zvcatname, image_id from tavosys.vexometa, tavosys.vexoinsert where "
    "table_name=zvtable and column_name=zvcolumn order by zvcatname",
    "select table_name, column_name,zvcatname, image_id from tavosys.vexometa, tavosys.vexoupdate where "
    "table_name=zvtable and column_name=zvcolumn order by zvcatname",
    "select table_name, column_name,zvcatname, image_id from tavosys.vexometa, tavosys.vexodelete where "
    "table_name=zvtable and column_name=zvcolumn order by zvcatname",
};
const char* const kQueueNames[3] = {"vexoinsert", "vexoupdate", "vexodelete"};

constexpr long kDefaultDelay = 60;

// The result buffers of the three queue queries.
struct QueueRow {
  char table[200];
  char column[70];
  char catalog[70];
  char image[300];
  int32_t tableLength;
  int32_t columnLength;
  int32_t catalogLength;
  int32_t imageLength;
  void reset() {
    std::memset(this, 0, sizeof *this);
    tableLength = sizeof table;
    columnLength = sizeof column;
    catalogLength = sizeof catalog;
    imageLength = sizeof image;
  }
};

}  // namespace

long CatalogServer::catalogDelaySeconds() {
  const char* v = _bestGetenv("RQLMMCATALOGDELAY");
  if (!v || !*v) return kDefaultDelay;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (errno != 0 || end == v || n <= 0) return kDefaultDelay;
  return n;
}

namespace {

// A connection the database server ended (it stopped or restarted under the request server)
// is made again before the pass uses it; one that cannot be made yet is tried again at the
// next pass. True when the connection can run statements.
bool renewIfBroken(DBConnection* connection, const char* which) {
  if (connection->usable()) return true;
  connection->reConnectIfBroken();
  const bool back = connection->usable();
  KmxTrace::theTrace() << "catalog monitor: its " << which << " connection was lost; "
                       << (back ? "connected again" : "not connected yet, tried again at the next pass")
                       << kendl;
  return back;
}

// Traces a queue row the pass leaves for a later one (or for the catalog's delete), with why.
void leftRow(const std::string& queue, const std::string& table, const std::string& column,
             const std::string& image, const std::string& why) {
  KmxTrace::theTrace() << "catalog monitor: queue " << IString(queue) << " row of \""
                       << IString(stripTrailing(table)) << "\" \"" << IString(stripTrailing(column))
                       << "\" image \"" << IString(image) << "\" left: " << IString(why) << kendl;
}

// The key of an image queued for a column.
std::string queuedImage(const std::string& table, const std::string& column, const std::string& image) {
  return stripTrailing(table) + '\n' + stripTrailing(column) + '\n' + image;
}

}  // namespace

void CatalogServer::monitor(DBConnection* readOnly) {
  // The gate: held by the program's main thread until the catalog table exists.
  if (vexoMonitorMutext) vexoMonitorMutext->lock();
  KmxTrace::theTrace() << "catalog monitor passed its gate" << kendl;
  QueueRow row;
  row.reset();
  const long delay = catalogDelaySeconds();
  KmxTrace::theTrace() << "catalog monitor: a pass every " << delay << " seconds" << kendl;
  for (;; ::sleep(static_cast<unsigned>(delay))) {
    // Both connections are looked at before each pass: the database server may have
    // restarted since the last one, which leaves them broken for good unless made again.
    if (!renewIfBroken(readOnly, "read-only") || !renewIfBroken(theDatabase, "updatable")) continue;
    // The queue statements are allocated for each pass: statements of a connection that was
    // made again (here or by a client's request on the shared read-only one) are gone.
    std::unique_ptr<ZVSqlStatement> readers[3];
    for (auto& r : readers) r = std::make_unique<ZVSqlStatement>(readOnly);
    std::set<std::string> updated;  // images of this pass's updated rows (queuedImage)
    for (int q = 0; q < 3; ++q) {
      ZVSqlStatement& st = *readers[q];
      row.reset();  // the buffers' sizes, not the lengths the last pass fetched, are bound
      const bool ready = st.prepare(IString(kQueueQueries[q])) == SQL_SUCCESS &&
                         st.bindColumn(1, row.table, &row.tableLength) == SQL_SUCCESS &&
                         st.bindColumn(2, row.column, &row.columnLength) == SQL_SUCCESS &&
                         st.bindColumn(3, row.catalog, &row.catalogLength) == SQL_SUCCESS &&
                         st.bindColumn(4, row.image, &row.imageLength) == SQL_SUCCESS;
      if (!ready || st.execute() != SQL_SUCCESS) {
        // No queue table yet, or the connection went meanwhile: the next pass tries again.
        st.freeStatement();
        continue;
      }
      const std::string queue = kQueueNames[q];
      std::set<std::string> done;  // handles whose rows this drain removed already
      // New images of one column wait here and are catalogued together in one engine batch;
      // each row then gets its error row, its delete and its commit.
      std::string pendingTable, pendingColumn;
      std::vector<std::string> pending;
      bool stop = false;
      // Deletes the queue row of the image in the column (not yet committed).
      auto takeRow = [&](const std::string& table, const std::string& column, const std::string& image) {
        ZVSqlStatement del(theDatabase);
        return runWith(
            del,
            "delete from tavosys." + queue + " where image_id = ? and table_name = ? and column_name = ?",
            {image, stripTrailing(table), stripTrailing(column)});
      };
      auto catalogPending = [&] {
        if (pending.empty()) return;
        CatalogServer column_(theDatabase, IString(pendingTable), IString(pendingColumn));
        if (column_.constructionError() == 0) {
          // Only an image a row of the table holds is written, and stays. Its row may have gone
          // before its queue row came up (deleted, or given other content, and the delete's queue
          // row taken by an earlier drain, or by the monitor of another server, while this one
          // wrote), and records written for it would then stay for good. Read before the writes
          // (a table that cannot be read costs no engine work) and after them: a row deleted
          // after that queued its delete after this read, and that delete follows.
          std::set<std::string> stored, still;
          std::vector<std::string> add;
          std::vector<long> addCodes;
          bool readable = column_.storedImages(pending, stored) == 0;
          if (readable) {
            for (const std::string& image : pending)
              if (stored.count(image)) add.push_back(image);
            column_.catalogImages(add, addCodes);
            // An image the catalog holds already (its records moved with it to its node while
            // it waited here, or written before a kill) keeps them and gets only the features it
            // lacks.
            for (size_t i = 0; i < add.size(); ++i)
              if (addCodes[i] == kmx::srv::catalog::kEngineKeyHeld)
                addCodes[i] = column_.catalogImage(IString(add[i]), nullptr, 2);
            readable = column_.storedImages(add, still) == 0;
          }
          if (!readable) {
            for (const std::string& image : pending)
              leftRow(queue, pendingTable, pendingColumn, image, "its table cannot be read");
            pending.clear();
            return;
          }
          std::vector<long> codes(pending.size(), 0);
          for (size_t i = 0, a = 0; i < pending.size(); ++i)
            if (a < add.size() && add[a] == pending[i]) codes[i] = addCodes[a++];
          for (size_t i = 0; i < pending.size() && !stop; ++i) {
            if (codes[i] == kmx::srv::catalog::kCatalogGone) {
              // Deleted meanwhile: the delete takes the row with the catalog's queues.
              leftRow(queue, pendingTable, pendingColumn, pending[i], "its catalog is gone");
              continue;
            }
            if (!still.count(pending[i])) {
              // No row holds it: whatever was written for it goes, and nothing failed.
              const int out = column_.deleteImageRecords(IString(pending[i]));
              if (out != 0) {
                leftRow(queue, pendingTable, pendingColumn, pending[i],
                        out == kmx::srv::catalog::kCatalogGone
                            ? "its catalog is gone"
                            : "no row holds it and its records could not be deleted (" + std::to_string(out) +
                                  ")");
                continue;
              }
              KmxTrace::theTrace() << "catalog monitor: queue " << IString(queue) << " row of \""
                                   << IString(stripTrailing(pendingTable)) << "\" \""
                                   << IString(stripTrailing(pendingColumn)) << "\" image \""
                                   << IString(pending[i]) << "\" taken: no row holds the image" << kendl;
              codes[i] = 0;
            }
            // The catalog's row is held while the row's work commits: a delete of the catalog
            // that has begun leaves the row to its own removal of the queues, and one that
            // begins now removes the error row with them.
            ZVSqlStatement hold(theDatabase);
            const int held = column_.holdCatalog(hold);
            if (held != 1) {
              rollBack();
              leftRow(queue, pendingTable, pendingColumn, pending[i],
                      held == 0 ? "its catalog is gone" : "its catalog's row cannot be read");
              continue;
            }
            if (codes[i] != 0) {
              ZVSqlStatement error(theDatabase);
              kmx::srv::catalog::recordFailedImage(error, stripTrailing(pendingColumn),
                                                   stripTrailing(pendingTable), pending[i]);
            }
            const short d = takeRow(pendingTable, pendingColumn, pending[i]);
            done.insert(pending[i]);
            if (q == 1) updated.insert(queuedImage(pendingTable, pendingColumn, pending[i]));
            commit();
            stop = d == SQL_NO_DATA_FOUND || d == SQL_ERROR;
          }
        }
        pending.clear();
      };
      constexpr size_t kBatchImages = 16;
      row.reset();
      short r;
      while (!stop && ((r = st.fetch()) == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO)) {
        const std::string table(row.table), column(row.column);
        if (row.imageLength < 0) {
          // A row inserted without an image: nothing to catalogue, and it must not hold up
          // the rows behind it.
          ZVSqlStatement del(theDatabase);
          runWith(del,
                  "delete from tavosys." + queue +
                      " where image_id is null and table_name = ? and column_name = ?",
                  {stripTrailing(table), stripTrailing(column)});
          commit();
          row.reset();
          continue;
        }
        const std::string image(row.image);
        row.reset();
        if (done.count(image)) continue;
        CatalogServer column_(theDatabase, IString(table), IString(column));
        if (column_.constructionError() != 0) {
          // The catalog is gone or cannot be opened: the row waits for a later pass.
          leftRow(queue, table, column, image,
                  "its catalog cannot be opened (" + std::to_string(column_.constructionError()) + ")");
          continue;
        }
        if (q != 2) {
          // An inserted or updated row's image: new to the catalog, or held already when the
          // row is there again after a crash.
          if (std::find(pending.begin(), pending.end(), image) != pending.end()) continue;
          if (!pending.empty() && (table != pendingTable || column != pendingColumn)) catalogPending();
          pendingTable = table;
          pendingColumn = column;
          pending.push_back(image);
          if (pending.size() == kBatchImages) catalogPending();
          continue;
        }
        // A deleted image: its row goes once no class of the catalog holds the image; one the
        // engine could not take out waits for a later pass. A statement that set the column to
        // the value it held queued the image as updated (taken above, in this pass) and as
        // deleted at once: while a row holds it, its records stay.
        bool held = false;
        if (updated.count(queuedImage(table, column, image))) {
          std::set<std::string> stored;
          if (column_.storedImages({image}, stored) != 0) {
            // Unknown whether a row holds it: its records stay until a pass can tell.
            leftRow(queue, table, column, image, "its table cannot be read");
            continue;
          }
          held = stored.count(image) != 0;
        }
        const int out = held ? 0 : column_.deleteImageRecords(IString(image));
        if (out == kmx::srv::catalog::kCatalogGone) {
          leftRow(queue, table, column, image, "its catalog is gone");
          continue;
        }
        if (out != 0) {
          leftRow(queue, table, column, image,
                  "its records could not be deleted (" + std::to_string(out) + ")");
          continue;
        }
        const short d = takeRow(table, column, image);
        done.insert(image);
        commit();
        if (d == SQL_NO_DATA_FOUND || d == SQL_ERROR) break;
      }
      if (!stop) catalogPending();
      st.freeStatement();
      commit();
    }
  }
}
