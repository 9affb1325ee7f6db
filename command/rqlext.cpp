// rqlext: the command line processor's front end.
#include "frontend.h"

int main(int argc, char** argv) { return kmx::clp::rqlextMain(argc, argv); }
