/* Test hooks of the stand-in library's endpoints. Production code never calls them; the maker's
 * library does not have them. */
#ifndef ORVANE_STANDIN_DWEX_ENDPOINT_HOOKS_H_
#define ORVANE_STANDIN_DWEX_ENDPOINT_HOOKS_H_

#include <stddef.h>

#include "platform/dwex/dwex_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "host:port" a listening endpoint accepts on (the port chosen when it asked for 0). The length
 * written, or negative when the endpoint does not listen or buf is too small. */
int dwex_standin_listen_addr(dwex_rpc* ep, char* buf, size_t size);

/* Connections accepted by listening endpoints and not yet ended. */
int dwex_standin_live_sessions(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_STANDIN_DWEX_ENDPOINT_HOOKS_H_ */
