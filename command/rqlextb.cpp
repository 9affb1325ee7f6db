// rqlextb: the command line processor's back end.
#include "backend.h"

int main(int argc, char** argv) { return kmx::clpb::rqlextbMain(argc, argv); }
