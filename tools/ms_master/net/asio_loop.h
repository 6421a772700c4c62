// The loop's seam over standalone Asio: one io_context, run by one thread.
#pragma once

#include <asio.hpp>

#include "net/loop.h"

namespace ms_master {

class AsioLoop final : public Loop {
 public:
  explicit AsioLoop(asio::io_context& io) : io_(io) {}

  std::int64_t NowMs() override;
  std::int64_t WallNowMs() override;
  void Post(std::function<void()> work) override;
  std::unique_ptr<LoopTimer> NewTimer() override;
  std::unique_ptr<LoopDatagramSocket> OpenProbeSocket(
      const PortRange& ports, std::string* error) override;

 private:
  asio::io_context& io_;
};

}  // namespace ms_master
