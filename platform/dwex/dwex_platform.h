/* C interface of the storage client library, as the cluster bindings use it: the header the
 * maker's libraries provide. The bindings are written against it alone; in this tree the
 * stand-in library (standin/dwex) implements it, on a cluster node the maker's libraries do. */
#ifndef ORVANE_PLATFORM_DWEX_PLATFORM_H_
#define ORVANE_PLATFORM_DWEX_PLATFORM_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of the library; 0 is success. The numbers are the library's. */
typedef uint32_t dwex_err_t;

enum {
  DWEX_ERR_NOMEM = 1,
  DWEX_ERR_PROTOCOL = 2,
  DWEX_ERR_AUTH = 3,
  DWEX_ERR_NET = 4,
  DWEX_ERR_NOSPACE = 5,
  DWEX_ERR_IO = 6,
  DWEX_ERR_LOST_LOCK = 7,
  DWEX_ERR_NOT_FOUND = 8,
  DWEX_ERR_INTERRUPTED = 9,
  DWEX_ERR_NET_ABORT = 10,
  DWEX_ERR_CONNECT_TIMEOUT = 11,
  DWEX_ERR_AUTH_TIMEOUT = 12,
  DWEX_ERR_RESPONSE_TIMEOUT = 13,
  DWEX_ERR_WRITE_TIMEOUT = 14,
  DWEX_ERR_CANCEL_REQUEST = 18,
  DWEX_ERR_CANCEL_IO = 19,
  DWEX_ERR_LEASE_REQUIRED = 20,
  DWEX_ERR_LEASE_EXPIRED = 21,
  DWEX_ERR_LEASE_CONFLICT = 22,
  DWEX_ERR_INV_PATH = 23,
  DWEX_ERR_NOT_DIR = 24,
  DWEX_ERR_IS_DIR = 25,
  DWEX_ERR_NON_EMPTY_DIR = 26,
  DWEX_ERR_ZERO_CHUNK = 27,
  DWEX_ERR_INVALID = 29,
  DWEX_ERR_INV_PARAMS = 30,
  DWEX_ERR_NO_ID = 31,
  DWEX_ERR_INVALID_ID = 32,
  DWEX_ERR_NO_RES = 33,
  DWEX_ERR_UNAVAIL = 34,
  DWEX_ERR_BAD_CLUSTER = 35,
  DWEX_ERR_READONLY = 36,
  DWEX_ERR_PERM = 37,
  DWEX_ERR_UNSUPPORTED = 38,
  DWEX_ERR_TEMP_UNAVAIL = 40,
  DWEX_ERR_INTEGRITY = 41,
  DWEX_ERR_INTEGRITY_FAIL = 42,
  DWEX_ERR_NO_STORAGE = 50,
  DWEX_ERR_NOT_ALLOWED = 51,
  DWEX_ERR_CFG_VERSION = 60,
  DWEX_ERR_CLNT_VERSION = 61,
  DWEX_ERR_EXISTS = 70,
  DWEX_ERR_EPOCH_MISMATCH = 72,
  DWEX_ERR_GR_EPOCH_INVALID = 73,
  DWEX_ERR_NO_DIR = 75,
  DWEX_ERR_DIR_INST_VER = 76,
  DWEX_ERR_INST_EXISTS = 77,
  DWEX_ERR_CONTEXT_LOST = 80,
  DWEX_ERR_NS_LEASE_BUSY = 81,
  DWEX_ERR_NS_LEASE_INVALID = 82,
  DWEX_ERR_NS_LOCK_EXPIRED = 83,
  DWEX_ERR_CSD_STALE_MAP = 100,
  DWEX_ERR_CSD_RO_MAP = 101,
  DWEX_ERR_CSD_WR_IN_PROGR = 102,
  DWEX_ERR_CSD_REPLICATING = 103,
  DWEX_ERR_CSD_STALLED_REPL = 104,
  DWEX_ERR_CANCEL_KEEP_WAIT = 105,
  DWEX_ERR_CSD_LACKING = 110,
  DWEX_ERR_CSD_DROPPED = 120,
  DWEX_ERR_MDS_NOT_MASTER = 200,
  DWEX_ERR_MDS_EXIST = 201,
  DWEX_ERR_MDS_RM_TOO_MANY = 202,
  DWEX_ERR_MDS_KVSTORE_GEN_OUTDATED = 203,
  DWEX_ERR_SSL_CERTIFICATE_REVOKED = 401,
  DWEX_ERR_SSL_CERTIFICATE_EXPIRED = 402,
  DWEX_ERR_SSL_UNKNOWN_CA = 403,
  DWEX_ERR_PEER_CERTIFICATE_REJECTED = 404,
  DWEX_ERR_UNKNOWN = 4095
};

/* Text of an error code: zero-terminated, owned by the library, stable for the life of the
 * process. Every code has one; codes without a name share the text of DWEX_ERR_UNKNOWN. */
const char* dwex_strerror(int code);

/* A cluster error code for a system error number (ENOTCONN, EINVAL, ...). */
dwex_err_t dwex_errno_to_err(int err);

/* ---- Allocator and reports ------------------------------------------------------------------ */

void* __dwex_malloc(size_t size);
void __dwex_free(void* p);
/* Non-fatal report of an inconsistency inside the library's objects; the work goes on. */
void dwex_bug_at(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Fatal report: written to standard error, then the process ends. */
void dwex_err(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));

/* ---- Process and event loop ----------------------------------------------------------------- */

typedef struct dwex_process {
  int running; /* nonzero while the loop threads run; read with dwex_process_is_running */
  void* priv;
} dwex_process;

#define dwex_process_is_running(p) __atomic_load_n(&(p)->running, __ATOMIC_ACQUIRE)

typedef void (*dwex_job_fn)(void* arg);
typedef void (*dwex_job2_fn)(void* arg1, void* arg2);

int dwex_process_alloc(dwex_process** out);
/* Starts the loop thread; the library keeps its own copy of name. 0 = started. */
int dwex_process_start(dwex_process* proc, const char* name);
/* Asks the loop to end after the jobs already queued; returns at once. */
void dwex_process_terminate(dwex_process* proc);
/* Blocks until the loop thread ended; 0. */
int dwex_process_wait(dwex_process* proc);
/* Ends the loop if needed and releases what the process holds (not the object itself). */
void dwex_process_fini(dwex_process* proc);
/* dwex_process_fini and __dwex_free. */
void dwex_process_free(dwex_process* proc);
/* Jobs run one at a time, in the order queued, inside the process context. On a process whose
 * loop is not running they run at once on the caller's thread. */
void dwex_call_in_job(dwex_process* proc, dwex_job_fn fn, void* arg);
void dwex_call_in_job2(dwex_process* proc, dwex_job2_fn fn, void* arg1, void* arg2);
/* Enter and leave the process context from a program thread: excludes the loop's jobs. May be
 * nested on one thread. */
void dwex_move_to_coroutine(dwex_process* proc);
void dwex_move_from_coroutine(dwex_process* proc);

/* ---- Host id, logging, profiler -------------------------------------------------------------- */

/* The host-id file holds 16 lower-case hexadecimal digits and an optional newline. 0 = loaded. */
int dwex_load_host_id(uint64_t* id, const char* path);

enum {
  DWEX_LOG_ERR = 0,
  DWEX_LOG_WARN = 1,
  DWEX_LOG_INFO = 2,
  DWEX_LOG_DEBUG = 4,
  DWEX_LOG_TRACE = 7,
};

extern int __dwex_log_level;
extern int __dwex_profiler_enabled;

/* Every log line of the library, with its level in the low 8 bits and the text by length (it
 * may hold zero bytes and has no newline). Called on the library's threads. */
typedef void (*dwex_log_handler_fn)(unsigned level, const char* buf, unsigned size);
void dwex_set_log_handler(dwex_log_handler_fn fn);
/* Emits a line when level (low 8 bits) is at most __dwex_log_level. */
void dwex_log(unsigned level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* "<count>x<size>[KMG]": 0 = parsed. */
int parse_logrotate_diskspace(const char* spec, unsigned* count, unsigned long long* size);
void dwex_set_logrotate_size(unsigned long long size);
void dwex_set_logrotate_filenum(unsigned count);

/* ---- Network addresses ------------------------------------------------------------------------ */

enum { DWEX_NET_ADDR_NONE = 0, DWEX_NET_ADDR_IPV4 = 1 };

typedef struct DWEX_NET_ADDR_T {
  uint32_t type;
  uint8_t addr[20]; /* IPv4: port (2 bytes, network order), address (4 bytes) */
} DWEX_NET_ADDR_T;

/* "host:port" with a dotted IPv4 host; 0 = parsed, else a cluster error code. */
int dwex_parse_netaddr(const char* text, DWEX_NET_ADDR_T* addr);
/* Writes "host:port" and its zero; the length written, or negative when it does not fit. */
int dwex_format_netaddr(char* buf, size_t size, const DWEX_NET_ADDR_T* addr);

/* ---- RPC engine and endpoints ---------------------------------------------------------------- */

typedef enum dwex_rpc_role {
  DWEX_ROLE_TEST = 0,
  DWEX_ROLE_CN = 1,
  DWEX_ROLE_CS = 2,
  DWEX_ROLE_MDS = 3,
  DWEX_ROLE_TOOL = 4,
  DWEX_ROLE_SVC = 5,
} dwex_rpc_role;

typedef enum dwex_ep_state {
  DWEX_ST_UNCONN = 0,
  DWEX_ST_CONNECT = 1,
  DWEX_ST_AUTH = 2,
  DWEX_ST_AUTHWAIT = 3,
  DWEX_ST_APPWAIT = 4,
  DWEX_ST_WORK = 5,
  DWEX_ST_HOLDDOWN = 6,
  DWEX_ST_ABORT = 7,
  DWEX_ST_DESTROY = 8,
} dwex_ep_state;

typedef struct dwex_rpc_xid {
  uint64_t origin;
  uint64_t val;
} dwex_rpc_xid;

/* First 24 bytes of every message, little-endian. */
typedef struct dwex_rpc_hdr {
  uint32_t len;
  uint32_t type;
  dwex_rpc_xid xid;
} dwex_rpc_hdr;

typedef struct dwex_rpc_engine {
  struct dwex_process* proc;
  uint64_t local_id;
  uint32_t flags;
  uint8_t role;
  void* priv;
} dwex_rpc_engine;

typedef struct dwex_rpc_params {
  uint32_t max_msg_size; /* largest message the endpoint accepts, header included */
  uint32_t connect_timeout_ms;
  uint32_t holddown_ms;
  uint32_t reserved[4];
} dwex_rpc_params;

typedef struct dwex_rpc {
  uint32_t state; /* dwex_ep_state; current inside the process context */
  int refcnt;
  dwex_rpc_params params;
  dwex_rpc_engine* eng;
  void* private2;
  uint64_t peer_id;
  uint8_t peer_role;
  DWEX_NET_ADDR_T addr;
  void* priv;
  uint64_t peer_host; /* the peer's host id, known once its handshake completed */
} dwex_rpc;

dwex_rpc_engine* dwex_rpc_engine_alloc(void);
int dwex_rpc_engine_init(dwex_process* proc, dwex_rpc_engine* eng, int role);
/* A fresh transaction id of the engine. */
void dwex_rpc_get_new_xid(dwex_rpc_engine* eng, dwex_rpc_xid* xid);

/* Reference counts: a count below 1 is reported; put at 0 destroys. */
void dwex_rpc_get(dwex_rpc* ep);
void dwex_rpc_put(dwex_rpc* ep);
void dwex_rpc_destroy(dwex_rpc* ep);
/* 0, or a negative errno (-ENOTCONN while not connected). */
int dwex_rpc_get_local_addr(dwex_rpc* ep, DWEX_NET_ADDR_T* addr);

/* ---- Messages --------------------------------------------------------------------------------- */

struct dwex_msg;
typedef void (*dwex_msg_done_fn)(struct dwex_msg* msg);
/* Address of the byte at offset; *len (when not null) gets the bytes contiguous from there. */
typedef void* (*dwex_msg_get_chunk_fn)(struct dwex_msg* msg, uint32_t offset, uint32_t* len);

typedef struct dwex_msg {
  uint32_t error; /* low 31 bits: cluster error code; top bit: library flag */
  struct dwex_msg* response;
  dwex_rpc* rpc; /* endpoint of the last sending, holding a reference */
  dwex_msg_done_fn done;
  dwex_msg_get_chunk_fn get_chunk;
  int _iocount;
  void* priv;
} dwex_msg;

#define DWEX_MSG_ERROR_MASK 0x7fffffffu

/* Pending users of a message; at 0 dwex_msg_io_end calls the message's done. */
void dwex_msg_io_sched(dwex_msg* msg);
void dwex_msg_io_end(dwex_msg* msg);
/* Frees a request message and drops its endpoint reference. */
void dwex_free_msg(dwex_msg* msg);

/* ---- Endpoint layer: engine settings, endpoints of the program's own, server requests -------- */

/* The 16-byte cluster id of an engine; a peer announcing another (nonzero) id is refused. */
typedef struct dwex_cluster_id {
  uint64_t val[2];
} dwex_cluster_id;

int dwex_rpc_set_cluster_id(dwex_rpc_engine* eng, const dwex_cluster_id* id);
/* The host id the engine announces to its peers (default: the engine's local_id). */
int dwex_rpc_set_host_id(dwex_rpc_engine* eng, const uint64_t* id);
/* Bit of dwex_rpc_engine.flags: local_id was set by the owner. */
#define DWEX_RPC_ENGINE_NODE_ID 1u

/* Settings of an endpoint, in this order; time-outs in milliseconds. */
typedef struct dwex_rpc_ep_params {
  uint32_t alloc_hdr_size;
  uint32_t max_msg_size;
  uint32_t connect_timeout;
  uint32_t holddown_timeout;
  uint32_t response_timeout;
  uint32_t max_conn_retry;
  uint32_t flags;
} dwex_rpc_ep_params;

/* Operations of an endpoint's owner; only demux_request is used. It is called, inside the
 * process context, with the receiving endpoint (an accepted one, whose private2 is the listening
 * endpoint's) and each request from a peer that completed the handshake. 0: the owner took the
 * request and answers it with dwex_rpc_send; else the library answers the peer with that code
 * and frees the request. */
typedef struct dwex_rpc_ops {
  int (*demux_request)(dwex_rpc* ep, dwex_msg* msg);
  void (*hook_response)(dwex_rpc* ep, dwex_msg* msg);
  void* (*get_hdr)(dwex_rpc* ep, dwex_msg* msg);
  void (*state_change)(dwex_rpc* ep, uint32_t state);
  void (*auth_complete)(dwex_rpc* ep);
  int (*authenticate)(dwex_rpc* ep, dwex_msg* msg);
  int (*accept_payload)(dwex_rpc* ep, dwex_msg* msg);
  void (*client_aborted)(dwex_rpc* ep);
  int (*keep_waiting)(dwex_rpc* ep, dwex_msg* msg);
  void (*send_stats)(dwex_rpc* ep, dwex_msg* msg);
} dwex_rpc_ops;

/* An endpoint not yet configured, reference count 1 (its owner's). */
dwex_rpc* dwex_rpc_alloc_ep(void);
int dwex_rpc_configure_new_ep(dwex_rpc* ep, const dwex_rpc_ep_params* params,
                              const dwex_rpc_ops* ops);
/* Binds the endpoint to the engine; inside the process context. */
int dwex_rpc_attach_new_ep(dwex_rpc* ep, dwex_rpc_engine* eng);
/* Ends the endpoint's connection for good (state st_ABORT); pending requests fail with code. */
void rpc_abort(dwex_rpc* ep, int flags, dwex_err_t code);
/* Ends the endpoint (a listening one stops accepting; its accepted connections live on until
 * their peers leave) and drops the owner's reference. */
void dwex_rpc_close(dwex_rpc* ep);
/* Client endpoints: the peer to connect to, and the identity it must have (id 0: any). */
int dwex_rpc_set_address(dwex_rpc* ep, const DWEX_NET_ADDR_T* addr);
void dwex_rpc_set_peer_id(dwex_rpc* ep, const uint64_t* id, int role);
/* A zeroed message of size bytes (the header included); null when it cannot. */
dwex_msg* dwex_rpc_alloc_output_msg(uint32_t size);
/* Sends the request (the xid is the caller's); done is called once, on the loop. */
void dwex_rpc_call(dwex_rpc* ep, dwex_msg* msg);
/* Starts accepting on addr (port 0: an ephemeral port). 0, or a cluster error code. */
int dwex_rpc_listen_ext(dwex_rpc* ep, const DWEX_NET_ADDR_T* addr, int flags);
/* A response of size bytes to the request whose header is at req_hdr (type and xid copied); null
 * when it cannot. */
dwex_msg* dwex_alloc_response(void* req_hdr, uint32_t size);
/* An error response carrying code; size must be 48. */
dwex_msg* dwex_rpc_alloc_error_response(dwex_rpc* ep, void* req_hdr, dwex_err_t code,
                                        uint32_t size);
/* Sends a response to its peer, then frees it and its request. */
void dwex_rpc_send(dwex_rpc* ep, dwex_msg* resp);

/* ---- Metadata-service client ------------------------------------------------------------------ */

typedef struct mds_client {
  dwex_rpc* rpc; /* endpoint to the metadata service, after dwex_init_client_env */
  dwex_rpc_engine* eng;
  int finalized;
  void* priv;
} mds_client;

mds_client* mds_client_alloc(void);
/* Finds the cluster's metadata servers by name and creates the endpoint (reference count 1, the
 * client's own). 0 = ready; else a cluster error code. opts must be null. */
int dwex_init_client_env(const char* cluster_name, dwex_rpc_engine* eng, mds_client* client,
                         void* opts);
/* Optional: the maker's library need not have it, so it is declared weak and callers test its
 * address first. Where the library takes the metadata servers of the named cluster from, as
 * dwex_init_client_env would: the file into source and the servers it names, separated by
 * blanks, into servers (each zero-terminated, cut to its size; empty when there is nothing to
 * say). 0 when the file names servers; DWEX_ERR_NOT_FOUND when it is missing;
 * DWEX_ERR_BAD_CLUSTER when it names none; DWEX_ERR_INV_PARAMS for a name the library refuses
 * (source empty) or a line that is no address (source set). */
int dwex_cluster_mds_source(const char* cluster_name, char* source, size_t source_size,
                            char* servers, size_t servers_size) __attribute__((weak));
/* Pins the client to one metadata server; before its first request. */
int mds_client_set_target(mds_client* client, const DWEX_NET_ADDR_T* addr);
void mds_client_set_conn_timeout(mds_client* client, unsigned ms);
/* One zeroed buffer of size bytes with len and type set; null when it cannot. */
dwex_msg* mds_client_alloc_msg(mds_client* client, int type, int size);
/* Sends msg (an xid of 0 gets a fresh one) and calls msg->done once, on the loop, with error or
 * response set. A response has _iocount 1, dropped by the library after done returned. */
void mds_submit(mds_client* client, dwex_msg* msg);
/* Ends the connection and completes every pending request (error 18); later submissions fail
 * at once with 18. Drops the client's own endpoint reference. */
void mds_client_fini(mds_client* client);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_PLATFORM_DWEX_PLATFORM_H_ */
