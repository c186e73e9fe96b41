/*
 * Hands the command line to hostMain and returns its status.
 */
#include "host/session/entry.h"

int main(int argc, char** argv) { return zent::host::hostMain(argc, argv); }
