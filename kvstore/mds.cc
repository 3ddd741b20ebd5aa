/*
 * Adapts the metadata-service client to the transport interface of the key-value client. The
 * transport hands out messages, and each message submits itself, exposes its reply and releases
 * its buffer when destroyed. Both hold a plain pointer to the metadata-service client, which has
 * to outlive them.
 */
#include "kvstore/mds.h"

#include "dwex_io/rpc/rpc.h"
#include "kvstore/wire.h"

namespace kvstore {
namespace {

namespace rpc = dwex_io::rpc;

class MDSReqMsg : public ReqMsg {
 public:
  MDSReqMsg(rpc::MDSClient* mds, rpc::ClntReqMsgPtr msg, size_t size)
      : mds_(mds), msg_(std::move(msg)), size_(size) {}
  ~MDSReqMsg() override { msg_->Release(); }

  std::span<uint8_t> Body() override { return {msg_->Body(), size_}; }
  base::Error Submit(const base::Context& ctx) override { return mds_->SubmitMsg(ctx, msg_); }
  std::span<const uint8_t> Response() override {
    rpc::Msg resp = msg_->GetResponse();
    // Without a reply the span is empty, which the client reports as a protocol error.
    if (!resp) return {};
    return {resp.Body(), resp.Size()};
  }

 private:
  rpc::MDSClient* mds_;
  rpc::ClntReqMsgPtr msg_;
  size_t size_;
};

class MDSTransport : public MsgTransport {
 public:
  explicit MDSTransport(rpc::MDSClient* mds) : mds_(mds) {}

  base::Result<std::unique_ptr<ReqMsg>> AllocMsg(int type, int size) override {
    auto [m, err] = mds_->AllocMsg(type, size);
    if (err) return {nullptr, err};
    return {std::make_unique<MDSReqMsg>(mds_, std::move(m), static_cast<size_t>(size)), nullptr};
  }
  int MaxMsgSize() override { return mds_->MaxMsgSize(); }
  base::Result<std::string> GetLocalAddr() override { return mds_->GetLocalAddr(); }

 private:
  rpc::MDSClient* mds_;
};

}  // namespace

std::shared_ptr<MsgTransport> NewMDSTransport(dwex_io::rpc::MDSClient* mds) {
  // Checked here, so that a null client stops the process at construction and not at the first
  // request.
  if (!mds) wire::Fatal("kv: mds is nil");
  return std::make_shared<MDSTransport>(mds);
}

std::unique_ptr<Client> NewClient(dwex_io::rpc::MDSClient* mds, ClientOptions options) {
  return NewClient(NewMDSTransport(mds), options);
}

}  // namespace kvstore
