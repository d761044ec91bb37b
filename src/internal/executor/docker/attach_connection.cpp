#include "internal/executor/docker/attach_connection.h"

#include <algorithm>
#include <cstring>

#include "internal/executor/docker/transfer.h"

namespace ombrel {

AttachConnection::AttachConnection(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

AttachConnection::~AttachConnection() = default;

Result<std::size_t> AttachConnection::read(char* buf, std::size_t n) {
  std::string& body = transfer_->body();
  for (;;) {
    if (closed_) return 0;
    if (taken_ < body.size()) {
      std::size_t k = std::min(n, body.size() - taken_);
      std::memcpy(buf, body.data() + taken_, k);
      taken_ += k;
      return k;
    }
    body.clear();
    taken_ = 0;
    if (transfer_->finished()) return 0;
    // The stream is not bound to the attach's context: only close() or the
    // engine ends it.
    auto st = transfer_->drive(Context::background(), [&] { return !body.empty() || closed_; });
    if (!st) return std::unexpected(st.error());
  }
}

void AttachConnection::close() {
  closed_ = true;
  transfer_->wake();
}

}  // namespace ombrel
