/*
 * Passes the command line to dispatchCommand and returns its result as the exit status.
 */
#include "engine/foundations/entry/dispatch.h"

int main(int argc, char** argv) { return zent::engine::dispatchCommand(argc, argv); }
