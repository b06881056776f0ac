// The system's socket declarations, for the socket code that every system shares
// (platform/net/udp_address.cpp): here POSIX's own headers. Windows has its file of the
// same name.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
