// The key-value client over the metadata-service client.
#pragma once

#include <memory>

#include "kvstore/kvstore.h"

namespace dwex_io::rpc {
class MDSClient;
}

namespace kvstore {

// Sends through mds, which the client does not own and never closes; mds must outlive it. A null
// mds stops the process ("kv: mds is nil").
std::unique_ptr<Client> NewClient(dwex_io::rpc::MDSClient* mds, ClientOptions options = {});

// The transport NewClient uses, for callers that want to share it.
std::shared_ptr<MsgTransport> NewMDSTransport(dwex_io::rpc::MDSClient* mds);

}  // namespace kvstore
