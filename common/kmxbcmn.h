// kmxbcmn.h: everything the common support library exports: lists and maps, string and
// byte-order utilities, the message catalogue and message lookup, and the environment,
// path and process services.
#ifndef KMXBCMN_H
#define KMXBCMN_H

#include "kmxlist.h"
#include "kmxmap.h"
#include "kmxmsg.h"
#include "kmxstr.h"

// The environment, path and process services.
#include "kmxenv.h"
#include "kmxpath.h"
#include "kmxproc.h"
#include "kmxvexodir.h"

#endif
