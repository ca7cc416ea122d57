/*
 * Stores the arguments first, because runShell reads them and ends the process itself.
 */
#include "app/run_shell.h"

int main(int argc, char** argv) {
    kivo::setProcessArguments(argc, argv);
    kivo::runShell();
}
