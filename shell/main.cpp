/*
 * Hands the command line to runShell() and returns its result as exit status.
 */
#include "shell/shell_app.h"

int main(int argc, char** argv) { return velmora::shell::runShell(argc, argv); }
