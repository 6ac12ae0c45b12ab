// Socket calls of the socket waits, passed on unchanged and not traced: they
// run inside the lock code, where trace would cost more than the call.
#include <unistd.h>

#include "xcsint.h"

XCS_API int cma_accept(int socket, struct sockaddr* address, socklen_t* length) {
  return accept(socket, address, length);
}
XCS_API int cma_close(int descriptor) { return close(descriptor); }
XCS_API int cma_connect(int socket, const struct sockaddr* address, socklen_t length) {
  return connect(socket, address, length);
}
XCS_API int cma_select(int count, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
                       struct timeval* timeout) {
  return select(count, readSet, writeSet, exceptSet, timeout);
}
XCS_API int cma_socket(int domain, int type, int protocol) {
  return socket(domain, type, protocol);
}
