/*
 * Turns a numeric dwex error code into a short, fixed English text. A lookup walks a constant
 * table from the top and returns the text of the first entry that has the code. A code without an
 * entry gets a generic text, so the caller always receives a printable string and never a null
 * pointer. Nothing is allocated and no state changes, so calls need no set-up and may run on
 * several threads at once.
 */
#include "platform/dwex/dwex_platform.h"

namespace {

// Pairs one code with its text; being a plain aggregate of constants, the whole table can be built
// at compile time.
struct CodeText {
  // Compared for exact equality, sign included, so a caller must pass the code just as the
  // library's constants define it.
  int code;
  // Points to a string literal, which lives as long as the program; the table does not own or free
  // it.
  const char* text;
};

// One table for the library and the cluster tool, so both print the same text for a code.
constexpr CodeText kTexts[] = {
    {0, "success"},
    {DWEX_ERR_NOMEM, "out of memory"},
    {DWEX_ERR_PROTOCOL, "protocol error"},
    {DWEX_ERR_AUTH, "authentication failed"},
    {DWEX_ERR_NET, "network error"},
    {DWEX_ERR_NOSPACE, "no space left"},
    {DWEX_ERR_IO, "input/output error"},
    {DWEX_ERR_LOST_LOCK, "lock lost"},
    {DWEX_ERR_NOT_FOUND, "not found"},
    {DWEX_ERR_INTERRUPTED, "interrupted"},
    {DWEX_ERR_NET_ABORT, "connection aborted"},
    {DWEX_ERR_CONNECT_TIMEOUT, "connect timed out"},
    {DWEX_ERR_AUTH_TIMEOUT, "authentication timed out"},
    {DWEX_ERR_RESPONSE_TIMEOUT, "response timed out"},
    {DWEX_ERR_WRITE_TIMEOUT, "write timed out"},
    {DWEX_ERR_CANCEL_REQUEST, "request canceled"},
    {DWEX_ERR_CANCEL_IO, "I/O canceled"},
    {DWEX_ERR_LEASE_REQUIRED, "lease required"},
    {DWEX_ERR_LEASE_EXPIRED, "lease expired"},
    {DWEX_ERR_LEASE_CONFLICT, "lease conflict"},
    {DWEX_ERR_INV_PATH, "invalid path"},
    {DWEX_ERR_NOT_DIR, "not a directory"},
    {DWEX_ERR_IS_DIR, "is a directory"},
    {DWEX_ERR_NON_EMPTY_DIR, "directory not empty"},
    {DWEX_ERR_ZERO_CHUNK, "zero chunk"},
    {DWEX_ERR_INVALID, "invalid argument"},
    {DWEX_ERR_INV_PARAMS, "invalid parameters"},
    {DWEX_ERR_NO_ID, "no identifier"},
    {DWEX_ERR_INVALID_ID, "invalid identifier"},
    {DWEX_ERR_NO_RES, "out of resources"},
    {DWEX_ERR_UNAVAIL, "service unavailable"},
    {DWEX_ERR_BAD_CLUSTER, "wrong cluster"},
    {DWEX_ERR_READONLY, "read-only"},
    {DWEX_ERR_PERM, "permission denied"},
    {DWEX_ERR_UNSUPPORTED, "operation not supported"},
    {DWEX_ERR_TEMP_UNAVAIL, "temporarily unavailable"},
    {DWEX_ERR_INTEGRITY, "integrity error"},
    {DWEX_ERR_INTEGRITY_FAIL, "integrity check failed"},
    {DWEX_ERR_NO_STORAGE, "no storage available"},
    {DWEX_ERR_NOT_ALLOWED, "operation not allowed"},
    {DWEX_ERR_CFG_VERSION, "configuration version mismatch"},
    {DWEX_ERR_CLNT_VERSION, "client version mismatch"},
    {DWEX_ERR_EXISTS, "already exists"},
    {DWEX_ERR_EPOCH_MISMATCH, "epoch mismatch"},
    {DWEX_ERR_GR_EPOCH_INVALID, "invalid group epoch"},
    {DWEX_ERR_NO_DIR, "no such directory"},
    {DWEX_ERR_DIR_INST_VER, "directory instance version mismatch"},
    {DWEX_ERR_INST_EXISTS, "instance already exists"},
    {DWEX_ERR_CONTEXT_LOST, "context lost"},
    {DWEX_ERR_NS_LEASE_BUSY, "namespace lease busy"},
    {DWEX_ERR_NS_LEASE_INVALID, "namespace lease invalid"},
    {DWEX_ERR_NS_LOCK_EXPIRED, "namespace lock expired"},
    {DWEX_ERR_CSD_STALE_MAP, "chunk server map is stale"},
    {DWEX_ERR_CSD_RO_MAP, "chunk server map is read-only"},
    {DWEX_ERR_CSD_WR_IN_PROGR, "chunk write in progress"},
    {DWEX_ERR_CSD_REPLICATING, "chunk is replicating"},
    {DWEX_ERR_CSD_STALLED_REPL, "chunk replication stalled"},
    {DWEX_ERR_CANCEL_KEEP_WAIT, "canceled, keep waiting"},
    {DWEX_ERR_CSD_LACKING, "not enough chunk servers"},
    {DWEX_ERR_CSD_DROPPED, "chunk server dropped"},
    {DWEX_ERR_MDS_NOT_MASTER, "metadata server is not the master"},
    {DWEX_ERR_MDS_EXIST, "metadata server already exists"},
    {DWEX_ERR_MDS_RM_TOO_MANY, "too many metadata servers to remove"},
    {DWEX_ERR_MDS_KVSTORE_GEN_OUTDATED, "key-value store generation outdated"},
    {DWEX_ERR_SSL_CERTIFICATE_REVOKED, "certificate revoked"},
    {DWEX_ERR_SSL_CERTIFICATE_EXPIRED, "certificate expired"},
    {DWEX_ERR_SSL_UNKNOWN_CA, "unknown certificate authority"},
    {DWEX_ERR_PEER_CERTIFICATE_REJECTED, "peer certificate rejected"},
    {DWEX_ERR_UNKNOWN, "unknown error"},
};

}  // namespace

// Has C linkage, so the symbol keeps its plain name for C callers. The returned pointer stays
// valid for the whole run and must be neither freed nor written through.
extern "C" const char* dwex_strerror(int code) {
  // A linear scan needs no sorted table, so a new code can be added at any place. If two constants
  // had the same value, the earlier entry would win.
  for (const CodeText& entry : kTexts) {
    // Code 0 matches the first entry at once and gives "success".
    if (entry.code == code) return entry.text;
  }
  // Same words as the DWEX_ERR_UNKNOWN entry, so the text alone does not tell that code from one
  // missing in the table.
  return "unknown error";
}
