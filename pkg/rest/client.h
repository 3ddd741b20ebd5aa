// HTTP/JSON client shared by the three programs: the manager towards the monitors, the monitor
// towards the manager, the tool towards both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "pkg/core/reservation.h"
#include "pkg/core/volume.h"
#include "pkg/rest/auth.h"

namespace base {
class Clock;
class Logger;
struct RetryOptions;
}  // namespace base

namespace rest {

// The whole-request limit of a new client.
inline constexpr std::chrono::milliseconds ClientTimeoutDefault{1000};

// Statistics of one request.
struct ReqStat {
  // Requests of the client in flight when this one started, itself included.
  uint32_t AReqNum = 0;
  // From just before sending to the end of reading the answer.
  std::chrono::nanoseconds Lat{0};
};

// A transport failure (connection, time limit, broken answer): not a TcmError, so it has no
// code of its own.
class TransportError : public base::ErrorBase {
 public:
  TransportError(std::string method, std::string url, int curl_code, std::string detail);
  std::string Text() const override;
  // The whole-request or connect limit passed.
  bool Timeout() const;
  int curl_code() const { return curl_code_; }

 private:
  std::string method_, url_;
  int curl_code_;
  std::string detail_;
};

struct ClientOptions {
  // Time source of the measurements and retry pauses; the system clock when null. Not owned.
  base::Clock* clock = nullptr;
  // Where ignored bodies and failed ping POSTs are written; the program log when null.
  base::Logger* log = nullptr;
  // Seed of the retry pauses' random variation; 0 takes one from the system.
  uint64_t backoff_seed = 0;
  // Limit of the reachability probe.
  std::chrono::milliseconds reachable_timeout{1000};
  // Signs every request (auth.h); unsigned when null.
  std::shared_ptr<RequestSigner> signer;
  // The address requests leave from; the kernel's choice when empty. The receivers of the
  // pushes, pings and reservation calls check it against the address the store publishes for
  // the sender, which on a host with several addresses need not be the kernel's choice.
  std::string local_ip;
};

class Client {
 public:
  Client(std::string addr, std::string user_agent, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sets the whole-request limit of later requests (0: none); meant to be called before the
  // client is shared. Returns this client for chaining.
  Client& Timeout(std::chrono::nanoseconds d);

  const std::string& BaseURL() const { return base_url_; }
  const std::string& UserAgent() const { return user_agent_; }
  const std::string& Addr() const { return addr_; }

  base::Result<core::Volume> GetVolume(const std::string& id);
  // GetVolume again while the answer is busy, with growing pauses, until t has passed (0: no
  // limit).
  base::Result<core::Volume> GetVolumeWithTimeout(const std::string& id,
                                                  std::chrono::nanoseconds t);
  base::Result<ReqStat> SetVolume(const core::Volume& volume);
  base::Error DetachVolume(const std::string& id);
  base::Error STPG(const core::STPG& stpg);
  // STPG again after failures that are not error answers (or a Busy before the proof was
  // checked, BusyForItsProof), until t has passed (0: no limit).
  base::Error SPTGRetryWithTimeout(const core::STPG& stpg, std::chrono::nanoseconds t);
  base::Result<ReqStat> PrInvalidateCache(const std::string& id);
  base::Result<core::VolumeReservation> PrRead(const std::string& id, const std::string& node_id);
  base::Result<core::VolumeReservation> PrWriteLock(const std::string& id,
                                                    const core::ReservationLock& lock);
  base::Error PrWriteUnlock(const core::VolumeReservation& reservation);
  base::Result<std::string> Dump();
  // The ping exchange; returns the time taken just before the POST. It succeeds only when the
  // POST is answered 200, the peer's word that it reset its watchdog: a POST that failed, timed
  // out or was answered with an error (Busy too) is the ping's failure, and logged. A POST
  // refused for its key goes again, GET first, after a read of the keys.
  base::Result<std::chrono::system_clock::time_point> Ping();
  // Whether a TCP connection to Addr opens within the probe limit.
  bool IsReachable();

  // Requests in flight.
  uint32_t InFlight() const { return a_req_num_.load(); }

 private:
  struct Easy;
  struct Call;
  struct Answer;

  // DoOnce, and once more after a refusal for the signer's key (auth.h, Renew).
  Answer DoRaw(Call& call);
  Answer DoOnce(Call& call);
  // After a refusal for the signer's key: null once the keys were read again, else the refusal
  // as Busy.
  base::Error Renew(const base::Error& refused);
  base::Error DoDecodeText(Call& call, std::string* body);
  template <class R>
  base::Error DoDecode(Call& call, R* out);
  template <class R>
  base::Error WithBody(Call& call, const R& record);
  base::Error Do(Call& call);
  base::Result<ReqStat> DoMeasure(Call& call);
  std::unique_ptr<Easy> Acquire();
  void Release(std::unique_ptr<Easy> easy);
  base::Logger& Log() const;
  base::RetryOptions RetryOptionsFor(std::chrono::nanoseconds t) const;

  std::string base_url_;
  std::string user_agent_;
  std::string addr_;
  std::atomic<uint32_t> a_req_num_{0};
  std::atomic<int64_t> timeout_ns_;
  ClientOptions options_;
  base::Clock* clock_;

  base::Mutex mu_;
  std::vector<std::unique_ptr<Easy>> idle_ ORV_GUARDED_BY(mu_);
};

// NewClient of "host:port".
std::unique_ptr<Client> NewClient(const std::string& addr, const std::string& user_agent,
                                  ClientOptions options = {});
// "ip:port", or "[ip]:port" for an IPv6 address.
std::string JoinHostPort(const std::string& ip, int port);
// NewClient of the address JoinHostPort(ip, port).
std::unique_ptr<Client> NewClientWithIP(const std::string& ip, int port,
                                        const std::string& user_agent, ClientOptions options = {});

}  // namespace rest
