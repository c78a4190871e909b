/*
 * Defaults that stand until main stores the parsed command line here.
 */
#include "session/settings.h"

int port_number = 0;
std::string port_path;
bool port_local = false;
