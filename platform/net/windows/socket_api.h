// The system's socket declarations, for the socket code that every system shares
// (platform/net/udp_address.cpp): here Winsock 2's. POSIX has its file of the same
// name.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
