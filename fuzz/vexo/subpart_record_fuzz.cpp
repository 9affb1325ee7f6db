// Fuzz target: a stored sub-part definition record of any bytes, read through
// GetSubPartDefinition into image data of a fixed size (16 x 8).
#include <cstdint>
#include <cstdio>
#include <memory>

#include "catalog_fixture.h"
#include "kmxvexo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // Must run first so that catalog C1, and with it the table opened next, exists in the data
  // source.
  vexofuzz::catalogFixture();
  ZvConnectClass* connection = ZvGetConnection(nullptr, nullptr, nullptr);
  std::unique_ptr<ZvDatabaseClass> table(connection->CreateDatabaseClass());
  // An input is passed over when the sub-part table cannot be opened.
  if (table->Open("SubPIdx.C1") != 0) return 0;
  ZvDatumClass key;
  // A length of 2 takes "s" together with its terminating zero byte.
  key.Set(2, "s", leaveAlone);
  ZvDatumClass value;
  value.Set(static_cast<uint32_t>(size), data, leaveAlone);
  table->Update(key, value, 1);
  // Closed before the catalog is opened, so the stored record is in the table when the catalog
  // reads it.
  table->Close();
  std::unique_ptr<ZvCatalogClass> catalog(connection->CreateCatalogClass());
  catalog->OpenCatalog("C1");
  ZvGenericImageDataClass image;
  // 16 x 8 = 128 zeroed pel and mask bytes, and 768 = 3 x 256 zeroed table bytes.
  image.GetImageDataFromMemory(16, 8, new unsigned char[128](), new unsigned char[768](),
                               new unsigned char[128](), 0, 1);
  // Silences standard error for the rest of the process; the stream returned is not used.
  std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
  (void)quiet;
  // Reads back the record stored above, since the key is the same.
  catalog->GetSubPartDefinition("s", image);
  return 0;
}
