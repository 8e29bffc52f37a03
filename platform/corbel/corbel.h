/* The service-bus library libcorbel: bus request objects, and calls to a
 * named method of a named service.
 *
 * A service listens on the Unix-domain stream socket <bus dir>/<service>.sock,
 * the bus dir being $CORBEL_BUS_DIR when set and not empty, else
 * /var/run/corbel. One call is one connection: the method name, a line feed
 * and the request bytes go out, the writing side is shut down, and the reply
 * is read until the service closes. */
#ifndef CORBEL_H
#define CORBEL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CB_API __attribute__((visibility("default")))

/* Largest request and largest reply that an object holds. */
#define CB_MAX_MESSAGE (1024 * 1024)

/* Results of cb_call. */
#define CB_OK 0
#define CB_NO_SERVICE (-1) /* no socket, or the connection was refused */
#define CB_TIMEOUT (-2)
#define CB_IO_ERROR (-3) /* any other I/O failure, or a reply over CB_MAX_MESSAGE */
#define CB_BAD_ARGS (-4) /* null object, bad service or method name, unknown flags */

typedef struct cb_io cb_io_t;

/* A new, empty request object, or NULL when none can be made. */
CB_API cb_io_t* cb_io_create(void);

/* Appends count bytes to the request. Returns count, or -1 when buf or io is
 * NULL or the request would exceed CB_MAX_MESSAGE bytes. */
CB_API ssize_t cb_io_write(cb_io_t* io, const void* buf, size_t count);

/* Sends the request to method of service and stores the reply in io, which
 * replaces any earlier reply. timeout is in seconds for the whole call; 0 or
 * less means none. flags is reserved: -1 and 0 mean none, others are refused.
 * Returns one of the CB_ results above. */
CB_API int32_t cb_call(const char* service, const char* method, cb_io_t* io, int32_t timeout,
                       int32_t flags);

/* The reply of the last successful call, zero-terminated, valid until the
 * object is freed; its length (the terminator not counted) goes to *len.
 * NULL, with *len untouched, when there is no reply. */
CB_API const char* cb_io_read(cb_io_t* io, size_t* len);

/* Wipes and frees the object with its request and reply. NULL is allowed. */
CB_API void cb_io_free(cb_io_t* io);

#ifdef __cplusplus
}
#endif

#endif
