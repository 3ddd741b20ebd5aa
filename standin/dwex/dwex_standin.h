/* Hooks of the stand-in storage library for tests. Production code never calls them; the
 * maker's library does not have them. */
#ifndef ORVANE_STANDIN_DWEX_STANDIN_H_
#define ORVANE_STANDIN_DWEX_STANDIN_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Directory holding "<cluster>/mds.list" in place of "/etc/orvane/clusters"; null restores it. */
void dwex_standin_set_config_root(const char* dir);
/* Host-id file read by dwex_load_host_id whatever path it is given; null restores the path. */
void dwex_standin_set_host_id_file(const char* path);
/* Hands a raw line to the registered log handler, unfiltered. */
void dwex_standin_emit_log(unsigned level, const char* buf, unsigned size);
/* The next dwex_process_start / mds_client_alloc_msg fails. */
void dwex_standin_fail_next_process_start(void);
void dwex_standin_fail_next_msg_alloc(void);
/* The next dwex_init_client_env fails with code (0: no failure). */
void dwex_standin_fail_next_client_env(int code);

/* Leak checks: objects alive now. */
int dwex_standin_live_endpoints(void);
int dwex_standin_live_msgs(void);
int dwex_standin_live_clients(void);
/* Reports made through dwex_bug_at since the process started. */
int dwex_standin_bug_count(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_STANDIN_DWEX_STANDIN_H_ */
