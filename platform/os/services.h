// services.h: the services database (/etc/services): a TCP or UDP service's port by name.
#ifndef KMX_OS_SERVICES_H
#define KMX_OS_SERVICES_H

#include "kmxapi.h"

namespace kmx::os {

// The port of service name for protocol proto ("tcp", "udp"), in host byte order; 0 when
// name or proto is null or the database has no such entry. Safe in any thread.
KMX_API int servicePort(const char* name, const char* proto) noexcept;

}  // namespace kmx::os

#endif
