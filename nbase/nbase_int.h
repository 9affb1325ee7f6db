// nbase_int.h: shared by the files of nbase/ and its tests only: the slot through which
// package binding reaches the embedded-SQL run-time.
#ifndef NBASE_INT_H
#define NBASE_INT_H

#include <atomic>
#include <cstdint>

namespace kmx::nbase {

// Binds the package of bind file bindFile (a full path) with no bind options, writing the
// bind messages to msgFile (may be null), and returns the SQLCODE of the bind: 0 when the
// package was bound.
using BindUtility = int32_t (*)(const char* bindFile, const char* msgFile);

// SQLCODE of a run-time service that is not there.
constexpr int32_t kSqlcodeNotAvailable = -99999;

// The bind utility _bestBind calls: the embedded-SQL run-time's package binder (sqlabndx),
// answering the SQLCODE it leaves in its SQLCA, or kSqlcodeNotAvailable when the run-time
// could not be called at all. Tests that change it restore it.
std::atomic<BindUtility>& bindUtility() noexcept;

}  // namespace kmx::nbase

#endif
