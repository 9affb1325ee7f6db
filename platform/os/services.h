// services.h: the services database (/etc/services): a TCP or UDP service's port by name.
#ifndef KMX_OS_SERVICES_H
#define KMX_OS_SERVICES_H

#include "kmxapi.h"

namespace kmx::os {

// The port of service name for protocol proto ("tcp", "udp"), in host byte order; 0 when
// name or proto is null or the database has no such entry. Safe in any thread.
KMX_API int servicePort(const char* name, const char* proto) noexcept;

// The services database as a file.
inline constexpr char kServicesFile[] = "/etc/services";

// Whether a service listed in the services file at path uses a port in [rs, re] or in
// [ts, te]; a range whose start is 0 or below is not tested. Of each line the second
// blank-separated word up to its first '/' gives the port by its leading decimal digits
// (none: 0, which no tested range holds); the last line counts also without a line end.
// 1: a port in the first range; 2: in the second; 0: none; -1: the file cannot be read.
KMX_API int servicePortInRanges(const char* path, int rs, int re, int ts, int te) noexcept;

}  // namespace kmx::os

#endif
