/*
 * Starts the program by handing control to velmora::shell::run.
 */
#include "shell/window_shell.h"

int main() { velmora::shell::run(); }
