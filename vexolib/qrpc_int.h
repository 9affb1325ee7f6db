// qrpc_int.h: what the catalog and sampler procedures of kmxqrpc share inside the library.
#ifndef KMX_VEXOLIB_QRPC_INT_H
#define KMX_VEXOLIB_QRPC_INT_H

namespace kmx::qrpc {

// Whether the first 49 characters of name, upper-cased, are a feature name the catalogs know.
bool validFeatureName(const char* name);

}  // namespace kmx::qrpc

#endif
