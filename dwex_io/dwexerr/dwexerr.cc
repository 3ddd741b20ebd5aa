/*
 * Turns the storage library's numeric result codes into error values and lets callers test an
 * error for a particular code. New wraps a code in an Error, which can then travel inside a chain
 * of other errors; CodeOf digs the code out again, and IsCode compares it with one of the named
 * constants defined at the end. Matching goes by number throughout, so a freshly made Error and a
 * shared constant with the same code count as the same error.
 */
#include "dwex_io/dwexerr/dwexerr.h"

#include "base/sprintf.h"
#include "platform/dwex/dwex_platform.h"

namespace dwex_io::dwexerr {

// Keeps the number beside the library's wording, so code 8 reads "dwex error 8: " followed by the
// library's text for 8. The code is stored unsigned and cast to int for the lookup.
std::string Error::Text() const {
  // The library owns the text; copy it, never free it.
  return base::Sprintf("dwex error %d: %s", code_, std::string(dwex_strerror(static_cast<int>(code_))));
}

bool Error::Is(const base::ErrorBase* target) const {
  // The cast gives null both for a null target and for an error of another type, so either one
  // simply doesn't match.
  auto other = dynamic_cast<const Error*>(target);
  return other != nullptr && other->code_ == code_;
}

// Success becomes a null error, so a result code can be passed in without testing it first. Other
// codes aren't checked against the named list: 28 has no constant below, yet New(28) still gives
// an Error whose Code() is 28.
base::Error New(uint32_t code) {
  if (code == 0) return nullptr;
  return std::make_shared<const Error>(code);
}

// The 0 returned for "no cluster error" can't be confused with an error made by New, which never
// wraps 0.
uint32_t CodeOf(const base::Error& err) {
  auto e = base::As<Error>(err);
  return e ? e->Code() : 0;
}

// Only the code CodeOf finds counts: if an Error with code 4 wraps one with code 8, asking for
// ErrNotFound gives false. A null on either side never matches, not even another null.
bool IsCode(const base::Error& err, const ErrorPtr& named) {
  return named != nullptr && err != nullptr && CodeOf(err) == named->Code();
}

// These constants are built at program start, so static initializers in other files must not rely
// on them. Compare by code, not by pointer: New(1) makes a separate object from ErrNoMem.
const ErrorPtr ErrNoMem = std::make_shared<const Error>(1);
const ErrorPtr ErrProtocol = std::make_shared<const Error>(2);
const ErrorPtr ErrAuth = std::make_shared<const Error>(3);
const ErrorPtr ErrNet = std::make_shared<const Error>(4);
const ErrorPtr ErrNoSpace = std::make_shared<const Error>(5);
const ErrorPtr ErrIO = std::make_shared<const Error>(6);
const ErrorPtr ErrLostLock = std::make_shared<const Error>(7);
const ErrorPtr ErrNotFound = std::make_shared<const Error>(8);
const ErrorPtr ErrInterrupted = std::make_shared<const Error>(9);
const ErrorPtr ErrNetAbort = std::make_shared<const Error>(10);
const ErrorPtr ErrConnectTimeout = std::make_shared<const Error>(11);
const ErrorPtr ErrAuthTimeout = std::make_shared<const Error>(12);
const ErrorPtr ErrResponseTimeout = std::make_shared<const Error>(13);
const ErrorPtr ErrWriteTimeout = std::make_shared<const Error>(14);
// The numbering has gaps, here from 14 to 18, so each code is written out rather than counted up.
const ErrorPtr ErrCancelRequest = std::make_shared<const Error>(18);
const ErrorPtr ErrCancelIO = std::make_shared<const Error>(19);
const ErrorPtr ErrLeaseRequired = std::make_shared<const Error>(20);
const ErrorPtr ErrLeaseExpired = std::make_shared<const Error>(21);
const ErrorPtr ErrLeaseConflict = std::make_shared<const Error>(22);
const ErrorPtr ErrInvPath = std::make_shared<const Error>(23);
const ErrorPtr ErrNotDir = std::make_shared<const Error>(24);
const ErrorPtr ErrIsDir = std::make_shared<const Error>(25);
const ErrorPtr ErrNonEmptyDir = std::make_shared<const Error>(26);
const ErrorPtr ErrZeroChunk = std::make_shared<const Error>(27);
const ErrorPtr ErrInvalid = std::make_shared<const Error>(29);
const ErrorPtr ErrInvParams = std::make_shared<const Error>(30);
const ErrorPtr ErrNoID = std::make_shared<const Error>(31);
const ErrorPtr ErrInvalidID = std::make_shared<const Error>(32);
const ErrorPtr ErrNoRes = std::make_shared<const Error>(33);
const ErrorPtr ErrUnavail = std::make_shared<const Error>(34);
const ErrorPtr ErrBadCluster = std::make_shared<const Error>(35);
const ErrorPtr ErrReadOnly = std::make_shared<const Error>(36);
const ErrorPtr ErrPerm = std::make_shared<const Error>(37);
const ErrorPtr ErrUnsupported = std::make_shared<const Error>(38);
const ErrorPtr ErrTempUnavail = std::make_shared<const Error>(40);
const ErrorPtr ErrIntegrity = std::make_shared<const Error>(41);
const ErrorPtr ErrIntegrityFail = std::make_shared<const Error>(42);
const ErrorPtr ErrNoStorage = std::make_shared<const Error>(50);
const ErrorPtr ErrNotAllowed = std::make_shared<const Error>(51);
const ErrorPtr ErrCfgVersion = std::make_shared<const Error>(60);
const ErrorPtr ErrClntVersion = std::make_shared<const Error>(61);
const ErrorPtr ErrExists = std::make_shared<const Error>(70);
const ErrorPtr ErrEpochMismatch = std::make_shared<const Error>(72);
const ErrorPtr ErrGREpochInvalid = std::make_shared<const Error>(73);
const ErrorPtr ErrNoDir = std::make_shared<const Error>(75);
const ErrorPtr ErrDirInstVer = std::make_shared<const Error>(76);
const ErrorPtr ErrInstExists = std::make_shared<const Error>(77);
const ErrorPtr ErrContextLost = std::make_shared<const Error>(80);
const ErrorPtr ErrNSLeaseBusy = std::make_shared<const Error>(81);
const ErrorPtr ErrNSLeaseInvalid = std::make_shared<const Error>(82);
const ErrorPtr ErrNSLockExpired = std::make_shared<const Error>(83);
const ErrorPtr ErrCSDStaleMap = std::make_shared<const Error>(100);
const ErrorPtr ErrCSDROMap = std::make_shared<const Error>(101);
const ErrorPtr ErrCSDWRInProgr = std::make_shared<const Error>(102);
const ErrorPtr ErrCSDReplicating = std::make_shared<const Error>(103);
const ErrorPtr ErrCSDStalledRepl = std::make_shared<const Error>(104);
const ErrorPtr ErrCancelKeepWait = std::make_shared<const Error>(105);
const ErrorPtr ErrCSDLacking = std::make_shared<const Error>(110);
const ErrorPtr ErrCSDDropped = std::make_shared<const Error>(120);
const ErrorPtr ErrMDSNotMaster = std::make_shared<const Error>(200);
const ErrorPtr ErrMDSExist = std::make_shared<const Error>(201);
const ErrorPtr ErrMDSRMTooMany = std::make_shared<const Error>(202);
const ErrorPtr ErrMDSKVStoreGenOutdated = std::make_shared<const Error>(203);
const ErrorPtr ErrSSLCertificateRevoked = std::make_shared<const Error>(401);
const ErrorPtr ErrSSLCertificateExpired = std::make_shared<const Error>(402);
const ErrorPtr ErrSSLUnknownCA = std::make_shared<const Error>(403);
const ErrorPtr ErrPeerCertificateRejected = std::make_shared<const Error>(404);
// An ordinary code, not a fallback: New doesn't map unlisted numbers to it, so New(28) doesn't
// match ErrUnknown.
const ErrorPtr ErrUnknown = std::make_shared<const Error>(4095);

}  // namespace dwex_io::dwexerr
