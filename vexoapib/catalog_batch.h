// catalog_batch.h: adding many images to one catalog in one pass.
//
// AddRecord opens, writes, flushes and closes the catalog index and every feature table for
// each image. A batch opens them once, writes image after image, and flushes them once at
// its end. Each image's records are written together: the batch first records in a pending
// file beside the catalog ("Pending.<catalog>") the global information it started from and
// then the key of every image before its records (with the records of the tables that hold
// the key already). A batch that ends normally removes the file; one cut off (a process killed
// in the middle) leaves it, and the next batch, AddRecord or DeleteRecord on the catalog first
// takes every recorded key out of every table and puts the recorded records and global
// information back. After a crash each image of the cut batch is therefore as before it and
// images of earlier batches are complete; adding them again completes the absent ones and
// finds the complete ones. AddRecord and DeleteRecord journal one image's change in the same
// file (catalog.cpp).
//
// One batch at a time per catalog, and no other writer of the catalog while it is open (the
// caller holds the catalog's locks from Begin to Finish); readers see the batch when it has
// finished.
#ifndef KMX_VEXOAPIB_CATALOG_BATCH_H
#define KMX_VEXOAPIB_CATALOG_BATCH_H

#include <memory>
#include <string>
#include <vector>

#include "kmxapi.h"
#include "kmxvexo.h"

class KMX_API ZvCatalogBatchClass {
 public:
  // On an open catalog (OpenCatalog) of a connection opened for writing.
  explicit ZvCatalogBatchClass(ZvCatalogClass& catalog);
  ~ZvCatalogBatchClass();  // Finish when still open
  ZvCatalogBatchClass(const ZvCatalogBatchClass&) = delete;
  ZvCatalogBatchClass& operator=(const ZvCatalogBatchClass&) = delete;

  // Finishes what a cut-off batch left, then opens the index and the whole-image feature
  // tables and records where the batch starts. 0; else nothing is open and the caller adds
  // with AddRecord: AddRecord's refusals 2 (global information unreadable) and 3 (a table
  // that does not open), or -1 (the pending file cannot be written, no feature class).
  int Begin();
  // Adds a whole image under key to every whole-image feature class with the default
  // parameters. 0 when added, and when every table holds the key already (nothing is
  // written); a key that some tables hold is added to the others. Refusals as AddRecord's
  // (7: a feature that cannot be computed; nothing written), -1 when a store fails or for
  // a sub-part definition.
  int Add(const char* key, const ZvGenericDataClass& data);
  // Writes the global information, flushes and closes every table and removes the pending
  // file: 0, else -1 (the pending file stays, and the next writer undoes the batch).
  int Finish();
  // Images added (written) since Begin.
  size_t Added() const noexcept { return added_; }

  // Undoes what a cut-off batch of the catalog left (nothing when it left nothing): 0 or -1.
  static int Recover(ZvCatalogClass& catalog);

 private:
  struct Table;
  int appendPending(char kind, const std::string& name, const void* bytes, uint32_t size);
  void closeAll();

  ZvCatalogClass& catalog_;
  std::vector<std::unique_ptr<Table>> tables_;
  std::unique_ptr<ZvDatabaseClass> index_;
  std::string pendingPath_;
  int pending_ = -1;
  size_t added_ = 0;
  bool open_ = false;
};

#endif  // KMX_VEXOAPIB_CATALOG_BATCH_H
