// vexodrv.cpp: a thin driver that calls one engine operation per command, for tests,
// benchmarks and people at a shell. It adds nothing of its own.
//
//   vexodrv -d DIR put TABLE KEY VALUE   insert KEY (with its zero byte) -> VALUE
//   vexodrv -d DIR get TABLE KEY         retrieve KEY (without its zero byte); print VALUE
//   vexodrv -d DIR del TABLE KEY         delete KEY (with its zero byte)
//   vexodrv -d DIR walk TABLE            one line per record: key, tab, value
//   vexodrv read IMAGE                   ZvAnyread: size, kind, two table entries, description
//
// Catalog and query commands (the engine's feature classes and the two test feature
// classes are registered):
//   vexodrv -d DIR create CAT [CLASS ...]      CreateCatalog, then AddFeatureClass per class
//   vexodrv -d DIR drop CAT | addclass CAT CLASS | delclass CAT CLASS
//   vexodrv -d DIR classes CAT                 the feature list text
//   vexodrv -d DIR add [-m insert|increment|update|force] [-t TEXT] CAT KEY IMAGE [MASK]
//                                              -t: TEXT replaces the description of IMAGE,
//                                              so one key gets both pels and a text
//   vexodrv -d DIR delete CAT KEY
//   vexodrv -d DIR count CAT CLASS             "c1 c2 c3 c4"
//   vexodrv -d DIR feature CAT KEY CLASS       the stored feature's ToAsciiString
//   vexodrv -d DIR subpart CAT PARENT SUB IMAGE MASK
//   vexodrv -d DIR subparts CAT PARENT         the count, a blank and the key list
//   vexodrv -d DIR mask CAT SUB IMAGE          "inside=N of M" and the description
//   vexodrv -d DIR delsub CAT SUB
//   vexodrv -d DIR sampler CAT NAME CLASS | samplers CAT
//
// Query commands:
//   vexodrv build N CAT CLASS IMAGE [CLASS IMAGE ...]
//                                  ZvBuildQueryString with each class's default parameters
//                                  and the data of IMAGE; prints the text
//   vexodrv -d DIR query FILE      evaluates the query text of FILE ("-": standard input);
//                                  prints the ranked list's query-string form
//   vexodrv -d DIR distkey FILE KEY
//                                  reads the query text of FILE, then the distance of the
//                                  catalogued KEY to its first whole-image feature ("%.9g")
//
// Colour commands (every registered feature class):
//   vexodrv distance CLASS QIMAGE IMAGE   the query feature of QIMAGE against the feature of
//                                         IMAGE written as a byte string and read back
//                                         ("%.9g", the class's default parameters)
//   vexodrv palette 64|256 [cells]        the palette rows, or the 4096 cell indexes
// IMAGE is a file name or a "!@" test image, "picker:FILE" (a picker description file) or
// "text:WORDS" (empty memory data whose description is WORDS). Reading commands (classes,
// count, feature, subparts, mask, samplers) connect in mode "r", the others in "w".
//
// Exit status: 0 when the operation gave 0; else "rc=N" (and "error N: text" when the
// engine's error record holds a number) on standard error and 1; 2 for a usage error.
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kmxvexo.h"
#include "registry_int.h"
#include "test_features.h"

namespace {

int usage() {
  std::fputs(
      "usage: vexodrv -d DIR put TABLE KEY VALUE\n"
      "       vexodrv -d DIR get TABLE KEY\n"
      "       vexodrv -d DIR del TABLE KEY\n"
      "       vexodrv -d DIR walk TABLE\n"
      "       vexodrv read IMAGE\n"
      "       vexodrv -d DIR create CAT [CLASS ...] | drop CAT | addclass CAT CLASS | delclass CAT CLASS\n"
      "       vexodrv -d DIR classes CAT | count CAT CLASS | feature CAT KEY CLASS\n"
      "       vexodrv -d DIR add [-m insert|increment|update|force] [-t TEXT] CAT KEY IMAGE [MASK]\n"
      "       vexodrv -d DIR delete CAT KEY\n"
      "       vexodrv -d DIR subpart CAT PARENT SUB IMAGE MASK | subparts CAT PARENT | mask CAT SUB IMAGE\n"
      "       vexodrv -d DIR delsub CAT SUB | sampler CAT NAME CLASS | samplers CAT\n"
      "       vexodrv distance CLASS QIMAGE IMAGE | palette 64|256 [cells]\n"
      "       vexodrv build N CAT CLASS IMAGE [CLASS IMAGE ...]\n"
      "       vexodrv -d DIR query FILE | distkey FILE KEY\n",
      stderr);
  return 2;
}

int report(int rc) {
  if (rc == 0) return 0;
  std::fprintf(stderr, "rc=%d\n", rc);
  if (GetErrorMSGNumber() != 0) std::fprintf(stderr, "error %d: %s\n", GetErrorMSGNumber(), GetErrorMSG());
  return 1;
}

// Prints the key text (without its zero byte), a tab and the value bytes.
void printRecord(const ZvDatumClass& key, const ZvDatumClass& value) {
  size_t keyLength = key.size;
  if (keyLength > 0 && key.bytes[keyLength - 1] == '\0') --keyLength;
  std::fwrite(key.bytes, 1, keyLength, stdout);
  std::fputc('\t', stdout);
  std::fwrite(value.bytes, 1, value.size, stdout);
  std::fputc('\n', stdout);
}

int runTableCommand(const std::string& dir, const std::string& command, int argc, char** argv) {
  const bool writes = command == "put" || command == "del";
  const size_t wanted = command == "put" ? 3 : (command == "walk" ? 1 : 2);
  if (static_cast<size_t>(argc) != wanted) return usage();
  ZvConnectClass* connection = ZvGetConnection(writes ? "w" : "r", dir.c_str(), nullptr);
  if (connection == nullptr) return report(-1);
  std::unique_ptr<ZvDatabaseClass> table(connection->CreateDatabaseClass());
  int rc = table->Open(argv[0]);
  if (rc != 0) {
    table.reset();
    ZvDestroyConnection(connection);
    return report(rc);
  }
  ZvDatumClass key;
  ZvDatumClass value;
  if (command == "put") {
    key.Set(static_cast<uint32_t>(std::strlen(argv[1]) + 1), argv[1], leaveAlone);
    value.Set(static_cast<uint32_t>(std::strlen(argv[2])), argv[2], leaveAlone);
    rc = table->Insert(key, value);
  } else if (command == "get") {
    key.Set(static_cast<uint32_t>(std::strlen(argv[1])), argv[1], leaveAlone);
    rc = table->Retrieve(key, value);
    if (rc == 0) {
      std::fwrite(value.bytes, 1, value.size, stdout);
      std::fputc('\n', stdout);
    }
    value.Set(0, nullptr, leaveAlone);
  } else if (command == "del") {
    key.Set(static_cast<uint32_t>(std::strlen(argv[1]) + 1), argv[1], leaveAlone);
    rc = table->Delete(key);
  } else {
    std::unique_ptr<ZvDbIteratorClass> it(table->CreateIterator());
    rc = it != nullptr ? 0 : -1;
    while (rc == 0 && it->More()) {
      rc = it->Next(key, value, NextKey);
      if (rc == 0) printRecord(key, value);
    }
  }
  const int closeRc = table->Close();
  table.reset();
  ZvDestroyConnection(connection);
  return report(rc != 0 ? rc : closeRc);
}

// Reads an image with the setting VexoImagePath, asking for the table, the kind and a
// description of 4096 bytes; prints what it got.
int runRead(const char* imageName) {
  Impretc rc = 0;
  impvaru* image = nullptr;
  impvaru* lut = nullptr;
  ZvImageType type = static_cast<ZvImageType>(-1);
  std::vector<char> description(4096, '\0');
  int32_t length = static_cast<int32_t>(description.size());
  ZvAnyread(&rc, "VexoImagePath", imageName, &image, &lut, &type, description.data(), &length);
  if (rc == 0) {
    const unsigned char* t = lut->datptr;
    std::printf("rc=%d %dx%d type=%d lut0=%d,%d,%d lut1=%d,%d,%d\n", rc, image->xsize, image->ysize,
                static_cast<int>(type), t[0], t[256], t[512], t[1], t[257], t[513]);
    std::printf("%s\n", description.data());
  }
  Impretc freeRc;
  impmarkf(&freeRc, image);
  impmarkf(&freeRc, lut);
  return report(rc);
}

// Fills data from IMAGE as the usage says; 0, else the reader's result.
int readImage(ZvGenericImageDataClass& data, const std::string& image, const char* mask, int32_t subPart) {
  if (image.compare(0, 7, "picker:") == 0)
    return data.ReadPickerImageDescriptionFile(image.c_str() + 7, subPart);
  if (image.compare(0, 5, "text:") == 0) {
    data.SetType(memory);
    data.SetTextDescription(image.c_str() + 5);
    return 0;
  }
  return data.ReadImageDataFromFile(image.c_str(), mask, subPart);
}

std::string textOf(const ZvDatumClass& d) {
  if (d.bytes == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(d.bytes),
                     strnlen(reinterpret_cast<const char*>(d.bytes), d.size));
}

int runCatalogCommand(const std::string& dir, const std::string& command, std::vector<std::string> args) {
  const bool reads = command == "classes" || command == "count" || command == "feature" ||
                     command == "subparts" || command == "mask" || command == "samplers";
  UpdateType mode = insertRecord;
  bool hasText = false;
  std::string text;
  while (command == "add" && args.size() >= 2 && (args[0] == "-m" || args[0] == "-t")) {
    const std::string m = args[1];
    if (args[0] == "-t") {
      hasText = true;
      text = m;
    } else if (m == "insert") {
      mode = insertRecord;
    } else if (m == "increment") {
      mode = incrementRecord;
    } else if (m == "update") {
      mode = updateRecord;
    } else if (m == "force") {
      mode = forceUpdateRecord;
    } else {
      return usage();
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  const size_t n = args.size();
  const bool shapeOk = (command == "create" && n >= 1) || (command == "drop" && n == 1) ||
                       ((command == "addclass" || command == "delclass") && n == 2) ||
                       (command == "classes" && n == 1) || (command == "add" && (n == 3 || n == 4)) ||
                       (command == "delete" && n == 2) || (command == "count" && n == 2) ||
                       (command == "feature" && n == 3) || (command == "subpart" && n == 5) ||
                       (command == "subparts" && n == 2) || (command == "mask" && n == 3) ||
                       (command == "delsub" && n == 2) || (command == "sampler" && n == 3) ||
                       (command == "samplers" && n == 1);
  if (!shapeOk) return usage();
  ZvConnectClass* connection = ZvGetConnection(reads ? "r" : "w", dir.c_str(), nullptr);
  if (connection == nullptr) return report(-1);
  std::unique_ptr<ZvCatalogClass> catalog(connection->CreateCatalogClass());
  const char* cat = args[0].c_str();
  int rc = 0;
  if (command == "create") {
    rc = catalog->CreateCatalog(cat);
    for (size_t i = 1; rc == 0 && i < n; ++i) rc = catalog->AddFeatureClass(args[i].c_str());
  } else if (command == "drop") {
    rc = catalog->DropCatalog(cat);
  } else if ((rc = catalog->OpenCatalog(cat)) != 0) {
    // nothing more
  } else if (command == "addclass") {
    rc = catalog->AddFeatureClass(args[1].c_str());
  } else if (command == "delclass") {
    rc = catalog->DeleteFeatureClass(args[1].c_str());
  } else if (command == "classes" || command == "samplers") {
    ZvDatumClass list;
    rc = command == "classes" ? catalog->ListFeatureClasses(list) : catalog->ListSamplers(list);
    if (rc == 0) std::printf("%s\n", textOf(list).c_str());
  } else if (command == "add") {
    ZvGenericImageDataClass data;
    rc = readImage(data, args[2], n == 4 ? args[3].c_str() : nullptr, 0);
    if (rc == 0 && hasText) data.SetTextDescription(text.c_str());
    if (rc == 0) rc = catalog->AddRecord(args[1].c_str(), data, nullptr, mode, nullptr);
  } else if (command == "delete") {
    rc = catalog->DeleteRecord(args[1].c_str(), nullptr);
  } else if (command == "count") {
    const char* cls = args[1].c_str();
    std::printf("%u %u %u %u\n", catalog->NumberOfRecords(cls), catalog->NumberOfIndexRecords(cls),
                catalog->DeltaSinceIndexBuild(cls), catalog->DeltaSinceDistTableBuild(cls));
  } else if (command == "feature") {
    ZvDatumClass record;
    rc = catalog->GetRecord(args[1].c_str(), args[2].c_str(), record);
    std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(args[2].c_str()));
    if (rc == 0 && feature == nullptr) rc = -1;
    if (rc == 0) rc = feature->FromByteString(record);
    ZvDatumClass ascii;
    if (rc == 0) rc = feature->ToAsciiString(ascii);
    if (rc == 0) std::printf("%s\n", textOf(ascii).c_str());
  } else if (command == "subpart") {
    ZvGenericImageDataClass data;
    rc = readImage(data, args[3], args[4].c_str(), 1);
    if (rc == 0) rc = catalog->DefineSubPart(args[1].c_str(), args[2].c_str(), data);
    if (rc == 0) rc = catalog->AddRecord(args[2].c_str(), data, nullptr, insertRecord, nullptr);
  } else if (command == "subparts") {
    uint32_t count = 0;
    ZvDatumClass keys;
    rc = catalog->GetSubPartKeys(args[1].c_str(), count, keys);
    if (rc == 0) std::printf("%u %s\n", count, textOf(keys).c_str());
  } else if (command == "mask") {
    ZvGenericImageDataClass data;
    rc = readImage(data, args[2], nullptr, 0);
    if (rc == 0) rc = catalog->GetSubPartDefinition(args[1].c_str(), data);
    if (rc == 0) {
      const size_t total = static_cast<size_t>(data.GetXsize()) * data.GetYsize();
      size_t inside = 0;
      for (size_t i = 0; i < total; ++i) inside += data.GetMask()[i] != 0;
      std::printf("inside=%zu of %zu\n%s\n", inside, total,
                  data.GetTextDescription() != nullptr ? data.GetTextDescription() : "");
    }
  } else if (command == "delsub") {
    rc = catalog->DeleteSubPartRecord(args[1].c_str());
  } else if (command == "sampler") {
    rc = catalog->CreateSampler(args[1].c_str(), args[2].c_str());
  }
  catalog.reset();
  ZvDestroyConnection(connection);
  return report(rc);
}

// The feature of CLASS from IMAGE into feature; 0, else the failing step's result.
int computeFeature(ZvFeatureClass& feature, const std::string& image, bool query) {
  ZvGenericImageDataClass data;
  const int rc = readImage(data, image, nullptr, 0);
  if (rc != 0) return rc;
  data.SetIsQuery(query ? True : False);
  return feature.ComputeFeature(&data, feature.GetDefaultParameters());
}

int runDistance(const char* className, const std::string& queryImage, const std::string& image) {
  std::unique_ptr<ZvFeatureClass> query(ZvCreateFeatureClass(className));
  std::unique_ptr<ZvFeatureClass> computed(ZvCreateFeatureClass(className));
  std::unique_ptr<ZvFeatureClass> stored(ZvCreateFeatureClass(className));
  if (!query || !computed || !stored) {
    std::fprintf(stderr, "unknown feature class %s\n", className);
    return 1;
  }
  int rc = computeFeature(*query, queryImage, true);
  if (rc == 0) rc = computeFeature(*computed, image, false);
  ZvDatumClass bytes;
  if (rc == 0) rc = computed->ToByteString(bytes);
  if (rc == 0) rc = stored->FromByteString(bytes);
  if (rc != 0) return report(rc);
  std::printf("%.9g\n", static_cast<double>(query->Distance(stored.get(), query->GetDefaultParameters(), 0)));
  return 0;
}

ZvFeatureClass* newTestMean() { return vexotest::newTestMeanFeature(false); }
ZvFeatureClass* newTestMeanSubPart() { return vexotest::newTestMeanFeature(true); }

// The engine's feature classes followed by the two test feature classes.
void registerFeatures() {
  static std::vector<kmx::vexo::FeatureRegistryRow> rows;
  if (rows.empty()) {
    kmx::vexo::setFeatureRegistryRows(nullptr);
    for (const auto* r = kmx::vexo::featureRegistryRows(); r->name != nullptr; ++r) rows.push_back(*r);
    rows.push_back({"ZvTestMeanFeatureClass", newTestMean});
    rows.push_back({"ZvTestMeanSubPartFeatureClass", newTestMeanSubPart});
    rows.push_back({nullptr, nullptr});
  }
  kmx::vexo::setFeatureRegistryRows(rows.data());
}

// The text of FILE, or of standard input for "-"; false when it cannot be read.
bool readText(const std::string& file, std::string& text) {
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int runBuild(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) return usage();
  char* end = nullptr;
  const long n = std::strtol(argv[0], &end, 10);
  if (end == argv[0] || *end != '\0') return usage();
  std::vector<std::unique_ptr<ZvGenericImageDataClass>> data;
  std::vector<const char*> classes;
  std::vector<ZvGenericDataClass*> dataPtrs;
  for (int i = 2; i + 1 < argc; i += 2) {
    classes.push_back(argv[i]);
    data.push_back(std::make_unique<ZvGenericImageDataClass>());
    const int rc = readImage(*data.back(), argv[i + 1], nullptr, 0);
    if (rc != 0) return report(rc);
    dataPtrs.push_back(data.back().get());
  }
  ZvDatumClass text;
  const int rc = ZvBuildQueryString(static_cast<int32_t>(n), argv[1], nullptr, nullptr,
                                    static_cast<int32_t>(classes.size()), classes.data(), nullptr,
                                    dataPtrs.data(), text);
  if (rc != 0) return report(rc);
  std::fputs(textOf(text).c_str(), stdout);
  return 0;
}

int runQuery(const std::string& dir, const std::string& command, int argc, char** argv) {
  if (argc != (command == "query" ? 1 : 2)) return usage();
  std::string text;
  if (!readText(argv[0], text)) {
    std::fprintf(stderr, "cannot read %s\n", argv[0]);
    return 1;
  }
  ZvConnectClass* connection = ZvGetConnection("r", dir.c_str(), nullptr);
  if (connection == nullptr) return report(-1);
  int rc = 0;
  {
    ZvQueryServerClass query;
    if (command == "query") {
      ZvKeyDatabaseClass* results = query.Evaluate(text.c_str());
      rc = query.GetReturnCode();
      ZvDatumClass form;
      if (results != nullptr && rc == 0) rc = results->ToQueryString(form);
      if (rc == 0) std::printf("%s\n", textOf(form).c_str());
    } else {
      rc = query.Create(text.c_str());
      float distance = 0.0f;
      if (rc == 0) rc = query.EvaluateDistance(argv[1], FLT_MAX, distance);
      if (rc == 0) std::printf("%.9g\n", static_cast<double>(distance));
    }
  }
  ZvDestroyConnection(connection);
  return report(rc);
}

int runPalette(int argc, char** argv) {
  if (argc < 1 || argc > 2) return usage();
  const std::string size = argv[0];
  if (size != "64" && size != "256") return usage();
  const bool big = size == "256";
  if (argc == 2) {
    if (std::strcmp(argv[1], "cells") != 0) return usage();
    const unsigned char* cells = big ? OrigRGBHistogramColorIndices256 : OrigRGBHistogramColorIndices64;
    for (int c = 0; c < 4096; ++c) std::printf("%d\n", cells[c]);
    return 0;
  }
  const ColorValuesType* rows = big ? OrigHistogramColors256 : OrigHistogramColors64;
  for (int i = 0; i < (big ? 256 : 64); ++i) {
    const ColorValuesType& r = rows[i];
    std::printf("%d %d %d %d %.17g %.17g %.17g %.17g %d\n", i, r.red, r.green, r.blue, r.MTM1, r.MTM2, r.MTM3,
                r.weight, r.pinned_flag);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "-d") == 0) {
    dir = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return usage();
  const std::string command = argv[i++];
  if (command == "read") return argc - i == 1 ? runRead(argv[i]) : usage();
  if (command == "distance") {
    registerFeatures();
    return argc - i == 3 ? runDistance(argv[i], argv[i + 1], argv[i + 2]) : usage();
  }
  if (command == "palette") return runPalette(argc - i, argv + i);
  if (command == "build") {
    registerFeatures();
    return runBuild(argc - i, argv + i);
  }
  if (command == "query" || command == "distkey") {
    if (dir.empty()) return usage();
    registerFeatures();
    return runQuery(dir, command, argc - i, argv + i);
  }
  if (command == "put" || command == "get" || command == "del" || command == "walk") {
    if (dir.empty()) return usage();
    return runTableCommand(dir, command, argc - i, argv + i);
  }
  static const char* const catalogCommands[] = {"create",   "drop",   "addclass", "delclass", "classes",
                                                "add",      "delete", "count",    "feature",  "subpart",
                                                "subparts", "mask",   "delsub",   "sampler",  "samplers"};
  for (const char* c : catalogCommands) {
    if (command != c) continue;
    if (dir.empty() || i >= argc) return usage();
    registerFeatures();
    return runCatalogCommand(dir, command, std::vector<std::string>(argv + i, argv + argc));
  }
  return usage();
}
