#include "session/settings.h"

int16_t line_speed = 0;
int32_t port_rate = 0;
int port_number = 0;
std::string port_path;
bool port_local = false;
const char* log_path = "pcord.log";
int exit_status = 0;
AsyncPort com_port;
