// Easylogging++'s storage and compiled part, for every program that links the
// library. The storage lives from before main until exit.
#include "easylogging++.h"

INITIALIZE_EASYLOGGINGPP

#include "easylogging++.cc"
