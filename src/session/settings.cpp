/*
 * Storage for the line's settings, holding defaults until start-up assigns them.
 */
#include "session/settings.h"

int32_t port_rate = 0;
int port_number = 0;
std::string port_path;
bool port_local = false;
