/*
 * Turns volume, reservation and STPG operations into HTTP requests to one peer and turns the
 * answers back into records or errors. A public method builds a Call, adds a JSON body where the
 * operation has one, and passes it through a Do* helper to DoRaw, which sends it with DoOnce and,
 * if the peer refused its key, renews the keys and sends it again. DoOnce borrows a curl handle
 * from a mutex-guarded pool, so several threads can have requests under way, and the atomic
 * request counter tells how many there are. Ping drives its two requests itself because the POST
 * must carry the cookies of the GET. IsReachable goes round HTTP and tests a bare TCP connect.
 */
#include "pkg/rest/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/sprintf.h"
#include "pkg/core/codec.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/rest/error_answer.h"
#include "pkg/rest/http.h"
#include "pkg/rest/json.h"

namespace rest {
namespace {

// Idle connections kept per client; each pooled handle keeps its own last connection.
constexpr size_t kMaxIdle = 10;
// Limits the connect phase alone; the client's own timeout, set through Timeout, covers the whole
// transfer.
constexpr long kConnectTimeoutMs = 30000;
constexpr long kKeepAliveSec = 30;
// A pooled connection idle for longer than this is not reused; curl opens a fresh one instead.
constexpr long kIdleConnSec = 60;

// Curl's global setup must run before handles are used and is not thread-safe in every libcurl
// build, so clients constructed on several threads share one guarded call.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The path as a URL path: what a path segment may not hold is %-escaped, "/" stays a separator.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // strchr also finds the terminating NUL of its list, so a zero byte would count as kept; the c
    // != 0 test below sends it to the escape branch. '%' is not in the list, so "a%b" becomes
    // "a%25b", and '?' and '#' are escaped too, which keeps an id from starting a query or
    // fragment.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    if (keep && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: a space, 0x20, gives "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// "Get", "Post": the method as the transport's errors name it.
std::string MethodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    w.push_back(i == 0 ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return w;
}

// Curl may deliver a body in several pieces, so each is appended. Returning a count other than the
// one received would make curl fail the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Gathers cookies during the transfer; DoOnce moves them into the Answer once the transfer has
// succeeded.
struct HeaderSink {
  std::vector<Cookie> set_cookies;
};

// Curl calls this once for each complete header line, including its line ending and without a
// terminating NUL, hence the view with an explicit length.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  std::string_view line(data, size * n);
  // A new status line (after "100 Continue") starts a new set of headers.
  if (line.substr(0, 5) == "HTTP/") sink->set_cookies.clear();
  size_t colon = line.find(':');
  // Header names ignore case: two names are equal when neither sorts before the other, so
  // "set-cookie" matches as well.
  if (colon != std::string_view::npos &&
      !CaseInsensitiveLess()(line.substr(0, colon), "Set-Cookie") &&
      !CaseInsensitiveLess()("Set-Cookie", line.substr(0, colon))) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    // A value that does not parse is skipped, and the transfer goes on.
    if (auto c = ParseSetCookie(value)) sink->set_cookies.push_back(std::move(*c));
  }
  return size * n;
}

// Counts how often the request goes out. The transport sends a request once more on a fresh
// connection when a reused one closed without an answer; that is safe only for reads, since the
// peer may have acted on the first copy.
struct SendGuard {
  bool idempotent = true;
  int sends = 0;
};

// Curl calls this once a connection is ready and before the request is written, so an abort here
// means the repeated copy never leaves. DoOnce recognises that case by sends being above 1.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* g = static_cast<SendGuard*>(user);
  if (++g->sends > 1 && !g->idempotent) return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

// Joins the cookies for a single Cookie header: two cookies printing as "a=1" and "b=2" give "a=1;
// b=2". An empty list gives an empty string, for which DoOnce sets no header.
std::string JoinCookies(const std::vector<Cookie>& cookies) {
  std::string out;
  for (const auto& c : cookies) {
    if (!out.empty()) out += "; ";
    out += c.ToString();
  }
  return out;
}

}  // namespace

TransportError::TransportError(std::string method, std::string url, int curl_code,
                               std::string detail)
    : method_(std::move(method)),
      url_(std::move(url)),
      curl_code_(curl_code),
      detail_(std::move(detail)) {}

std::string TransportError::Text() const {
  return base::Sprintf("%s %q: %s", MethodWord(method_), url_, detail_);
}

// Curl uses this one code for both the connect limit and the whole-transfer limit, so the two
// cannot be told apart here.
bool TransportError::Timeout() const { return curl_code_ == CURLE_OPERATION_TIMEDOUT; }

// Owns one curl handle together with the connection it caches. h is null when curl could not
// create a handle; DoOnce checks for that and drops such an object, so it does not enter the pool.
struct Client::Easy {
  CURL* h = nullptr;
  Easy() : h(curl_easy_init()) {}
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

// One request, kept in a form that can be sent twice. An unset body differs from an empty one: it
// decides the content type header. DoOnce takes the Call by non-const reference because it may
// fill in the body.
struct Client::Call {
  std::string method;
  std::string path;
  std::string raw_query;
  std::optional<std::string> body;
  std::vector<Cookie> cookies;
};

// Outcome of one send. status stays 0 unless the transfer completed; a_req_num is the number of
// requests under way when this one started, itself included.
struct Client::Answer {
  int status = 0;
  std::string body;
  std::vector<Cookie> set_cookies;
  uint32_t a_req_num = 0;
  base::Error err;
};

// addr is copied into base_url_ and then moved into addr_. Members are initialised in the order
// the class declares them, so base_url_ must be declared ahead of addr_, or the URL would be built
// from a moved-from string.
Client::Client(std::string addr, std::string user_agent, ClientOptions options)
    : base_url_("http://" + addr),
      user_agent_(std::move(user_agent)),
      addr_(std::move(addr)),
      timeout_ns_(std::chrono::nanoseconds(ClientTimeoutDefault).count()),
      options_(options),
      clock_(options.clock ? options.clock : &base::SystemClock()) {
  GlobalInit();
}

// Defined here, where Easy is a complete type, since destroying the pooled unique_ptrs needs its
// destructor.
Client::~Client() = default;

// Applies to sends that start afterwards, as DoOnce loads the value for each one. Zero or a
// negative duration turns the limit off.
Client& Client::Timeout(std::chrono::nanoseconds d) {
  timeout_ns_ = d.count();
  return *this;
}

base::Logger& Client::Log() const { return options_.log ? *options_.log : core::Log(); }

std::unique_ptr<Client::Easy> Client::Acquire() {
  {
    base::MutexLock lock(mu_);
    if (!idle_.empty()) {
      // Takes the handle released last, whose connection has been idle the shortest and is the
      // likeliest to be still open.
      auto e = std::move(idle_.back());
      idle_.pop_back();
      return e;
    }
  }
  // Created outside the lock, so curl's setup does not hold up other threads.
  return std::make_unique<Easy>();
}

void Client::Release(std::unique_ptr<Easy> easy) {
  base::MutexLock lock(mu_);
  // With the pool full, the handle stays in the parameter and is destroyed with its connection.
  // The lock is a local, so it is released before that happens.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(easy));
}

// Sends at most twice: whatever the second send returns goes to the caller, even another refusal.
// The result then describes the second send alone.
Client::Answer Client::DoRaw(Call& call) {
  Answer a = DoOnce(call);
  // Refused for its key: the sender's keys are older than the peer's (a rotation it has not read
  // yet), or the peer was reading newer ones. The refusal changed nothing, so the request,
  // signed again after a fresh read, goes once more (a POST too): a rotation costs a round trip.
  if (options_.signer && RefusedForItsKey(a.err)) {
    if (base::Error busy = Renew(a.err)) {
      a.err = std::move(busy);
      return a;
    }
    a = DoOnce(call);
  }
  return a;
}

// Returns null when the signer's keys were renewed and the request may be signed again. Both
// callers check that a signer exists before calling.
base::Error Client::Renew(const base::Error& refused) {
  base::Error err = options_.signer->Renew();
  // Not the peer's last word: this program's keys may be the stale ones. Busy has the caller
  // wait and send again (a push moves no path for it).
  if (err) return core::ErrorfWithCode(core::ExitCode::Busy, "%v (%v)", refused, err);
  return nullptr;
}

Client::Answer Client::DoOnce(Call& call) {
  Answer a;
  // Counts this request in: with two already under way it gets 3. Leave counts it out again on
  // each return path, so an early error cannot leave the counter too high.
  a.a_req_num = ++a_req_num_;
  struct Leave {
    std::atomic<uint32_t>& n;
    ~Leave() { --n; }
  } leave{a_req_num_};

  std::string url = base_url_ + EscapePath(call.path);
  if (!call.raw_query.empty()) url += "?" + call.raw_query;
  {
    // A trial parse whose result is thrown away: a malformed address or path is reported as a
    // parse error before a handle is taken, not as a transport failure.
    CURLU* u = curl_url();
    CURLUcode uc = u ? curl_url_set(u, CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    if (u) curl_url_cleanup(u);
    if (uc != CURLUE_OK) {
      a.err = base::Errorf("parse %q: %s", url, curl_url_strerror(uc));
      return a;
    }
  }

  std::unique_ptr<Easy> easy = Acquire();
  if (!easy->h) {
    a.err = std::make_shared<TransportError>(call.method, url, CURLE_FAILED_INIT,
                                             "cannot create a transfer");
    return a;
  }
  CURL* h = easy->h;
  // A reset clears the options of the previous request but keeps the cached connection. Every
  // option must therefore be set again below, and after this line.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {};
  HeaderSink sink;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  // Without a body no content type is claimed (the transport would add a form type to a POST).
  headers =
      curl_slist_append(headers, call.body ? "Content-Type: application/json" : "Content-Type:");
  // A header name with nothing after the colon removes curl's own header, so a larger POST goes
  // out without waiting for "100 Continue".
  headers = curl_slist_append(headers, "Expect:");

  // The POST branch below dereferences call.body, so a POST without one gets an empty string, sent
  // with length 0.
  if (call.method == "POST" && !call.body) call.body.emplace();
  if (options_.signer) {
    // Signing happens on each send, which is how a resend after Renew carries a proof made with
    // the new keys. The signer gets the path as it was before escaping, and the same body bytes
    // that are posted.
    auto [proof, serr] = options_.signer->Sign(call.method, call.path, call.raw_query, addr_,
                                               call.body ? std::string_view(*call.body) : "");
    if (serr) {
      // The early return has to give back by hand what the end of the function otherwise releases:
      // the header list and the pooled handle.
      curl_slist_free_all(headers);
      Release(std::move(easy));
      a.err = core::Errorf(serr, "Can't sign %s %s", call.method, call.path);
      return a;
    }
    headers = curl_slist_append(headers, (std::string(kAuthHeader) + ": " + proof).c_str());
  }
  std::string interface;
  if (!options_.local_ip.empty()) {
    // The "host!" prefix makes curl take the text as an address or host name, not as the name of a
    // network interface.
    interface = "host!" + options_.local_ip;
    curl_easy_setopt(h, CURLOPT_INTERFACE, interface.c_str());
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps curl from using signals for its timeouts, which does not work in a multi-threaded
  // process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An explicit empty proxy overrides the proxy environment variables, so requests go straight to
  // the peer.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  int64_t timeout_ns = timeout_ns_.load();
  // Rounds up to whole milliseconds, because curl reads 0 as no limit: 1 ns becomes 1 ms, not
  // unlimited, and 1500000 ns becomes 2 ms.
  long timeout_ms = timeout_ns <= 0 ? 0 : static_cast<long>((timeout_ns + 999999) / 1000000);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSec);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSec);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnSec);
  // One cached connection per handle, so the size of the idle pool also bounds the idle
  // connections.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  // Only GET counts as repeatable; a DELETE, like a POST, is stopped when curl tries to send it a
  // second time.
  SendGuard guard{call.method == "GET", 0};
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OnPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &guard);
  std::string cookie_text = JoinCookies(call.cookies);
  if (!cookie_text.empty()) curl_easy_setopt(h, CURLOPT_COOKIE, cookie_text.c_str());
  if (call.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (call.method == "POST") {
    const std::string& body = *call.body;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size makes curl send the body by length, so a zero byte does not cut it short.
    // Curl does not copy the data, so call.body must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Curl holds a pointer to the list, not a copy, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  // Nothing of this request may stay referenced by the pooled handle.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  Release(std::move(easy));

  // OnPrereq stopped the second copy. The cause was the first connection closing unanswered, so
  // that is reported in place of an abort by callback.
  if (rc == CURLE_ABORTED_BY_CALLBACK && guard.sends > 1) {
    rc = CURLE_GOT_NOTHING;
    std::snprintf(errbuf, sizeof(errbuf), "connection closed without an answer");
  }
  if (rc != CURLE_OK) {
    // The buffer holds curl's message for this very transfer; the generic text for the code is the
    // fallback when it is empty.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    a.err = std::make_shared<TransportError>(call.method, url, static_cast<int>(rc), detail);
    // Drops a partly received body, so callers do not mistake it for an answer.
    a.body.clear();
    return a;
  }
  a.status = static_cast<int>(status);
  a.set_cookies = std::move(sink.set_cookies);
  // 200 is the one status taken as success; others, 204 included, go to DecodeErrorAnswer. The
  // body stays in the Answer in both cases.
  if (a.status == 200) return a;
  a.err = DecodeErrorAnswer(a.status, a.body);
  return a;
}

base::Error Client::Do(Call& call) {
  Answer a = DoRaw(call);
  if (a.err) return a.err;
  if (!a.body.empty()) Log().Warningf("Response body ignored (%s)", a.body);
  return nullptr;
}

// The time spans all of DoRaw, so it includes a key renewal and a second send when they happen.
// The statistics are filled in for a failed request too.
base::Result<ReqStat> Client::DoMeasure(Call& call) {
  auto start = clock_->SteadyNow();
  Answer a = DoRaw(call);
  ReqStat st{a.a_req_num,
             std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->SteadyNow() - start)};
  if (!a.err && !a.body.empty()) Log().Warningf("Response body ignored (%s)", a.body);
  return {st, a.err};
}

// Sets body even when an error is returned; Dump discards it in that case.
base::Error Client::DoDecodeText(Call& call, std::string* body) {
  Answer a = DoRaw(call);
  *body = std::move(a.body);
  return a.err;
}

// A 200 answer whose JSON does not decode is an error as well, built with the status and raw body.
// Callers return an empty record on error, so whatever a failed decode left in out goes no
// further.
template <class R>
base::Error Client::DoDecode(Call& call, R* out) {
  Answer a = DoRaw(call);
  if (a.err) return a.err;
  if (base::Error err = DecodeJSON(a.body, out)) return RequestError(a.status, a.body, err);
  return nullptr;
}

// Must run before the send, since the proof covers the body. If encoding fails the body stays
// unset, and the callers return without sending anything.
template <class R>
base::Error Client::WithBody(Call& call, const R& record) {
  auto [json, err] = EncodeJSON(record);
  if (err) return err;
  call.body = std::move(json) + "\n";
  return nullptr;
}

base::Result<core::Volume> Client::GetVolume(const std::string& id) {
  Call call{"GET", "/volume/" + id, "", std::nullopt, {}};
  core::Volume v;
  base::Error err = DoDecode(call, &v);
  if (err) return {core::Volume(), err};
  return {std::move(v), nullptr};
}

base::Result<core::Volume> Client::GetVolumeWithTimeout(const std::string& id,
                                                        std::chrono::nanoseconds t) {
  base::Result<core::Volume> last;
  // last holds the outcome of the final attempt, which is what the caller gets.
  base::IgnoreError(base::Retry(base::Background(), RetryOptionsFor(t), [&]() -> base::Error {
    last = GetVolume(id);
    // Only an error that maps to Busy lets the retry go on; success and other errors are wrapped
    // in Final and end it at once. The client's own timeout still applies to each send.
    if (last.err && core::Err2ExitCode(last.err) == core::ExitCode::Busy) return last.err;
    return base::Final(last.err);
  }));
  return last;
}

base::Result<ReqStat> Client::SetVolume(const core::Volume& volume) {
  Call call{"POST", "/volume/" + volume.VolumeID, "", std::nullopt, {}};
  if (base::Error err = WithBody(call, volume)) return {ReqStat{}, err};
  return DoMeasure(call);
}

base::Error Client::STPG(const core::STPG& stpg) {
  Call call{"POST", "/stpg", "", std::nullopt, {}};
  if (base::Error err = WithBody(call, stpg)) return err;
  return Do(call);
}

// Retries more than GetVolumeWithTimeout does, transport failures included. If an answer is lost
// after the peer acted on the POST, the peer receives the same record again.
base::Error Client::SPTGRetryWithTimeout(const core::STPG& stpg, std::chrono::nanoseconds t) {
  base::Error last;
  // last holds the outcome of the final attempt, which is what the caller gets.
  base::IgnoreError(base::Retry(base::Background(), RetryOptionsFor(t), [&]() -> base::Error {
    last = STPG(stpg);
    // An error answer is the peer's decision; only failures to get one are retried, and a Busy
    // given before the proof was checked (the peer reads the keys meanwhile).
    if (base::As<core::TcmError>(last) && !BusyForItsProof(last)) return base::Final(last);
    return last;
  }));
  return last;
}

base::Result<core::VolumeReservation> Client::PrRead(const std::string& id,
                                                     const std::string& node_id) {
  Call call{"GET", "/volume_pr/" + id, "requestor=" + node_id, std::nullopt, {}};
  core::VolumeReservation r;
  base::Error err = DoDecode(call, &r);
  if (err) return {core::VolumeReservation(), err};
  return {std::move(r), nullptr};
}

base::Result<core::VolumeReservation> Client::PrWriteLock(const std::string& id,
                                                          const core::ReservationLock& lock) {
  Call call{"POST", "/volume_pr_lock/" + id, "", std::nullopt, {}};
  if (base::Error err = WithBody(call, lock)) return {core::VolumeReservation(), err};
  core::VolumeReservation r;
  base::Error err = DoDecode(call, &r);
  if (err) return {core::VolumeReservation(), err};
  return {std::move(r), nullptr};
}

base::Error Client::PrWriteUnlock(const core::VolumeReservation& reservation) {
  Call call{"POST", "/volume_pr_unlock/" + reservation.VolumeID, "", std::nullopt, {}};
  if (base::Error err = WithBody(call, reservation)) return err;
  return Do(call);
}

base::RetryOptions Client::RetryOptionsFor(std::chrono::nanoseconds t) const {
  base::RetryOptions o;
  o.budget = t;
  o.clock = clock_;
  // A seed of 0 means none was chosen and keeps the default of RetryOptions.
  if (options_.backoff_seed != 0) o.seed = options_.backoff_seed;
  return o;
}

base::Result<std::string> Client::Dump() {
  Call call{"GET", "/dump", "", std::nullopt, {}};
  std::string body;
  base::Error err = DoDecodeText(call, &body);
  if (err) return {"", err};
  return {body, nullptr};
}

base::Error Client::DetachVolume(const std::string& id) {
  Call call{"DELETE", "/volume/" + id, "", std::nullopt, {}};
  return Do(call);
}

base::Result<ReqStat> Client::PrInvalidateCache(const std::string& id) {
  Call call{"POST", "/volume_pr_invalidate/" + id, "", std::nullopt, {}};
  return DoMeasure(call);
}

// Returns the wall-clock time taken just before the POST, so it is not later than the moment the
// peer handled it. The loop runs at most twice: renewed turns true after the first round and bars
// another renewal.
base::Result<std::chrono::system_clock::time_point> Client::Ping() {
  for (bool renewed = false;; renewed = true) {
    Call get{"GET", "/", "", std::nullopt, {}};
    Answer a = DoRaw(get);
    if (a.err) return {{}, a.err};
    Call post{"POST", "/", "", std::nullopt, std::move(a.set_cookies)};
    auto now = clock_->Now();
    // DoOnce, not DoRaw: DoRaw would resend the POST alone after a refusal, with the cookies and
    // the time stamp of the first round.
    Answer p = DoOnce(post);
    // Refused for its key: the exchange goes again after a read of the keys, with a fresh time
    // stamp (the first one's round trip includes the read, which may be slow).
    if (!renewed && options_.signer && RefusedForItsKey(p.err)) {
      base::Error busy = Renew(p.err);
      if (!busy) continue;
      p.err = std::move(busy);
    }
    if (p.err) {
      // Only an answer 200 says the watchdog was reset: anything else failed the ping.
      Log().Errorf("ping POST error: %v", p.err);
      return {{}, p.err};
    }
    if (!p.body.empty()) Log().Warningf("Response body ignored (%s)", p.body);
    return {now, nullptr};
  }
}

// Reports whether a TCP connection to the address can be opened; no request is sent. An address
// without a port gives false.
bool Client::IsReachable() {
  std::string host = addr_;
  std::string port;
  // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:80" splits
  // into "[::1]" and "80". The brackets are then removed because getaddrinfo expects the bare
  // address.
  size_t colon = addr_.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr_.substr(0, colon);
  port = addr_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0) {
    return false;
  }
  // One deadline is shared by all resolved addresses. It starts after getaddrinfo, so the time
  // spent on name lookup does not count.
  auto deadline = std::chrono::steady_clock::now() + options_.reachable_timeout;
  bool ok = false;
  for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      while (true) {
        // Recomputed on every pass, so a poll interrupted by a signal waits only for what remains.
        // Less than 1 ms left truncates to 0 and ends the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
          // A failed connect makes the socket ready too, so readiness alone proves nothing;
          // SO_ERROR is 0 only if the connection was made.
          int so_error = 0;
          socklen_t len = sizeof(so_error);
          ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
        }
        break;
      }
    }
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  freeaddrinfo(res);
  return ok;
}

std::string JoinHostPort(const std::string& ip, int port) {
  // An IPv6 address in a URL and a Host header needs its brackets.
  if (ip.find(':') != std::string::npos && ip.front() != '[') {
    return base::Sprintf("[%s]:%d", ip, port);
  }
  return base::Sprintf("%s:%d", ip, port);
}

std::unique_ptr<Client> NewClient(const std::string& addr, const std::string& user_agent,
                                  ClientOptions options) {
  return std::make_unique<Client>(addr, user_agent, options);
}

std::unique_ptr<Client> NewClientWithIP(const std::string& ip, int port,
                                        const std::string& user_agent, ClientOptions options) {
  return NewClient(JoinHostPort(ip, port), user_agent, options);
}

}  // namespace rest
