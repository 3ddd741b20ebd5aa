// Cluster error codes as error values.
//
// The storage library reports failures as numeric codes; the bindings wrap each failure in an
// Error so it travels like any other error. Two Errors are the same error when their codes are,
// so callers test for a code with base::Is(err, ErrNotFound) or IsCode(err, ErrNotFound).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace dwex_io::dwexerr {

class Error final : public base::ErrorBase {
 public:
  explicit Error(uint32_t code) : code_(code) {}

  uint32_t Code() const { return code_; }
  // "dwex error %d: %s" with the library's text for the code.
  std::string Text() const override;
  // Another cluster Error with the same code.
  bool Is(const base::ErrorBase* target) const override;

  friend bool operator==(const Error& a, const Error& b) { return a.code_ == b.code_; }

 private:
  uint32_t code_;
};

using ErrorPtr = std::shared_ptr<const Error>;

// The error value of a code; null for 0 (success).
base::Error New(uint32_t code);

// The cluster code of the first cluster Error in the chain, 0 when there is none.
uint32_t CodeOf(const base::Error& err);

// True when the chain holds a cluster Error with the code of named.
bool IsCode(const base::Error& err, const ErrorPtr& named);

// Named codes; the numbers are the library's and must not change.
extern const ErrorPtr ErrNoMem;                     // 1
extern const ErrorPtr ErrProtocol;                  // 2
extern const ErrorPtr ErrAuth;                      // 3
extern const ErrorPtr ErrNet;                       // 4
extern const ErrorPtr ErrNoSpace;                   // 5
extern const ErrorPtr ErrIO;                        // 6
extern const ErrorPtr ErrLostLock;                  // 7
extern const ErrorPtr ErrNotFound;                  // 8
extern const ErrorPtr ErrInterrupted;               // 9
extern const ErrorPtr ErrNetAbort;                  // 10
extern const ErrorPtr ErrConnectTimeout;            // 11
extern const ErrorPtr ErrAuthTimeout;               // 12
extern const ErrorPtr ErrResponseTimeout;           // 13
extern const ErrorPtr ErrWriteTimeout;              // 14
extern const ErrorPtr ErrCancelRequest;             // 18
extern const ErrorPtr ErrCancelIO;                  // 19
extern const ErrorPtr ErrLeaseRequired;             // 20
extern const ErrorPtr ErrLeaseExpired;              // 21
extern const ErrorPtr ErrLeaseConflict;             // 22
extern const ErrorPtr ErrInvPath;                   // 23
extern const ErrorPtr ErrNotDir;                    // 24
extern const ErrorPtr ErrIsDir;                     // 25
extern const ErrorPtr ErrNonEmptyDir;               // 26
extern const ErrorPtr ErrZeroChunk;                 // 27
extern const ErrorPtr ErrInvalid;                   // 29
extern const ErrorPtr ErrInvParams;                 // 30
extern const ErrorPtr ErrNoID;                      // 31
extern const ErrorPtr ErrInvalidID;                 // 32
extern const ErrorPtr ErrNoRes;                     // 33
extern const ErrorPtr ErrUnavail;                   // 34
extern const ErrorPtr ErrBadCluster;                // 35
extern const ErrorPtr ErrReadOnly;                  // 36
extern const ErrorPtr ErrPerm;                      // 37
extern const ErrorPtr ErrUnsupported;               // 38
extern const ErrorPtr ErrTempUnavail;               // 40
extern const ErrorPtr ErrIntegrity;                 // 41
extern const ErrorPtr ErrIntegrityFail;             // 42
extern const ErrorPtr ErrNoStorage;                 // 50
extern const ErrorPtr ErrNotAllowed;                // 51
extern const ErrorPtr ErrCfgVersion;                // 60
extern const ErrorPtr ErrClntVersion;               // 61
extern const ErrorPtr ErrExists;                    // 70
extern const ErrorPtr ErrEpochMismatch;             // 72
extern const ErrorPtr ErrGREpochInvalid;            // 73
extern const ErrorPtr ErrNoDir;                     // 75
extern const ErrorPtr ErrDirInstVer;                // 76
extern const ErrorPtr ErrInstExists;                // 77
extern const ErrorPtr ErrContextLost;               // 80
extern const ErrorPtr ErrNSLeaseBusy;               // 81
extern const ErrorPtr ErrNSLeaseInvalid;            // 82
extern const ErrorPtr ErrNSLockExpired;             // 83
extern const ErrorPtr ErrCSDStaleMap;               // 100
extern const ErrorPtr ErrCSDROMap;                  // 101
extern const ErrorPtr ErrCSDWRInProgr;              // 102
extern const ErrorPtr ErrCSDReplicating;            // 103
extern const ErrorPtr ErrCSDStalledRepl;            // 104
extern const ErrorPtr ErrCancelKeepWait;            // 105
extern const ErrorPtr ErrCSDLacking;                // 110
extern const ErrorPtr ErrCSDDropped;                // 120
extern const ErrorPtr ErrMDSNotMaster;              // 200
extern const ErrorPtr ErrMDSExist;                  // 201
extern const ErrorPtr ErrMDSRMTooMany;              // 202
extern const ErrorPtr ErrMDSKVStoreGenOutdated;     // 203
extern const ErrorPtr ErrSSLCertificateRevoked;     // 401
extern const ErrorPtr ErrSSLCertificateExpired;     // 402
extern const ErrorPtr ErrSSLUnknownCA;              // 403
extern const ErrorPtr ErrPeerCertificateRejected;   // 404
extern const ErrorPtr ErrUnknown;                   // 4095

}  // namespace dwex_io::dwexerr
