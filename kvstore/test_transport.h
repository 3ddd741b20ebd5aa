// Test support: a transport whose replies a test scripts, and byte builders for replies, written
// field by field so that they do not share code with the client's own encoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kvstore/kvstore.h"

namespace kvstore::testing {

using Bytes = std::vector<uint8_t>;

inline void Append32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Append64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void AppendStr(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void Set32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct WireItem {
  std::string key;
  std::string value;
  uint64_t generation = 0;
  uint64_t ttl = 0;
  uint32_t flags = 0;
};

// One item as the store lays it out: value right behind the key.
inline Bytes ItemBytes(const WireItem& it) {
  Bytes b;
  Append64(b, it.generation);
  Append64(b, it.ttl);
  Append64(b, 0);
  Append64(b, 0);
  Append32(b, it.flags);
  Append32(b, static_cast<uint32_t>(56 + it.key.size() + it.value.size()));
  Append32(b, static_cast<uint32_t>(it.key.size()));
  Append32(b, static_cast<uint32_t>(it.key.size()));
  Append32(b, static_cast<uint32_t>(it.value.size()));
  Append32(b, 0);
  AppendStr(b, it.key);
  AppendStr(b, it.value);
  return b;
}

// A whole reply: 48 library bytes (zero), then the key-value header and the items.
inline Bytes ReplyBytes(uint64_t storage_generation, const std::vector<WireItem>& items,
                        uint32_t flags = 0) {
  Bytes body;
  for (const auto& it : items) {
    auto ib = ItemBytes(it);
    body.insert(body.end(), ib.begin(), ib.end());
  }
  Bytes b(48, 0);
  Append32(b, 0);  // op
  Append32(b, flags);
  Append64(b, storage_generation);
  for (int i = 0; i < 4; ++i) Append64(b, 0);
  Append32(b, 0);  // max_size
  Append32(b, static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

struct Outcome {
  base::Error err;
  Bytes reply;
};

// The scripted side of a request: the request's whole bytes and the context it was sent with.
using Handler = std::function<Outcome(const Bytes& request, const base::Context& ctx)>;

class ScriptedTransport : public MsgTransport {
 public:
  explicit ScriptedTransport(Handler handler) : handler_(std::move(handler)) {}

  base::Result<std::unique_ptr<ReqMsg>> AllocMsg(int type, int size) override {
    std::lock_guard lock(mu_);
    ++allocs_;
    last_type_ = type;
    if (alloc_err_) return {nullptr, alloc_err_};
    ++live_;
    return {std::make_unique<Msg>(this, size), nullptr};
  }
  int MaxMsgSize() override { return max_msg_size; }
  base::Result<std::string> GetLocalAddr() override { return {"127.0.0.1:4242", nullptr}; }

  void SetAllocError(base::Error err) {
    std::lock_guard lock(mu_);
    alloc_err_ = std::move(err);
  }
  // Messages allocated and not yet released.
  int Live() const {
    std::lock_guard lock(mu_);
    return live_;
  }
  int Allocs() const {
    std::lock_guard lock(mu_);
    return allocs_;
  }
  int LastType() const {
    std::lock_guard lock(mu_);
    return last_type_;
  }
  std::vector<Bytes> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  std::atomic<int> max_msg_size{1 << 20};

 private:
  class Msg : public ReqMsg {
   public:
    Msg(ScriptedTransport* t, int size) : t_(t), buf_(static_cast<size_t>(size), 0) {}
    ~Msg() override {
      std::lock_guard lock(t_->mu_);
      --t_->live_;
    }
    std::span<uint8_t> Body() override { return buf_; }
    base::Error Submit(const base::Context& ctx) override {
      {
        std::lock_guard lock(t_->mu_);
        t_->requests_.push_back(buf_);
      }
      auto out = t_->handler_(buf_, ctx);
      reply_ = std::move(out.reply);
      return out.err;
    }
    std::span<const uint8_t> Response() override { return reply_; }

   private:
    ScriptedTransport* t_;
    Bytes buf_;
    Bytes reply_;
  };

  Handler handler_;
  mutable std::mutex mu_;
  base::Error alloc_err_;
  int live_ = 0;
  int allocs_ = 0;
  int last_type_ = 0;
  std::vector<Bytes> requests_;
};

// Fields of a request as the client wrote them.
struct SentRequest {
  uint32_t op = 0;
  uint32_t flags = 0;
  uint64_t storage_generation = 0;
  std::string key;
  std::string end;  // value position
  uint64_t generation = 0;
};

inline SentRequest ParseSent(const Bytes& b) {
  auto u32 = [&](size_t o) {
    uint32_t v;
    std::memcpy(&v, b.data() + o, 4);
    return v;
  };
  auto u64 = [&](size_t o) {
    uint64_t v;
    std::memcpy(&v, b.data() + o, 8);
    return v;
  };
  SentRequest r;
  r.op = u32(48);
  r.flags = u32(52);
  r.storage_generation = u64(56);
  r.generation = u64(104);
  uint32_t ks = u32(104 + 40), vo = u32(104 + 44), vs = u32(104 + 48);
  r.key.assign(reinterpret_cast<const char*>(b.data() + 160), ks);
  r.end.assign(reinterpret_cast<const char*>(b.data() + 160 + vo), vs);
  return r;
}

}  // namespace kvstore::testing
