// The few socket operations the HTTP front needs on a connection the HTTP
// library accepted: waiting for it with a time limit, reading, writing
// without a signal when the peer is gone, its addresses, and closing it.
// Stateless; a socket is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velk::net {

#ifdef _WIN32
using Socket = std::uintptr_t;  // SOCKET
#else
using Socket = int;
#endif

// Waits up to `ms` milliseconds until the socket has data (or its end) to
// read, or room to write. True when it has; false on time-out or error.
bool WaitReadable(Socket s, int ms);
bool WaitWritable(Socket s, int ms);

// Reads up to n bytes: the count, 0 at the peer's end, -1 on an error.
long Recv(Socket s, char* buf, size_t n);
// Writes up to n bytes: the count or -1. A peer that has gone away gives an
// error, never a signal.
long Send(Socket s, const char* buf, size_t n);

// The peer's or the local address and port; "" and 0 when unknown.
void Address(Socket s, bool peer, std::string& ip, int& port);

// Ends the sending side, so the peer reads the end of the reply.
void ShutdownSend(Socket s);
// Shuts both directions and closes.
void Close(Socket s);

}  // namespace velk::net
