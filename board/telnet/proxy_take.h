// The PROXY protocol header at the start of a connection from a load
// balancer, taken off the socket before the caller's own bytes.
#pragma once

#include <string>

// Reads the header on `socket` and only the header, within `limit_ms`. True
// with `source` the caller's address (left as it is for a LOCAL or UNKNOWN
// header); false when the connection sends no valid header in time.
bool proxy_take(int socket, int limit_ms, std::string& source);
