// Any bytes a client may send a master: the verdict never reads past them,
// a verdict to answer means they begin with the request, and a beginning
// that is not refused stays so as bytes are added.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const ms::RequestVerdict verdict = ms::ReadListRequest(received);
  const bool begins_with_request =
      received.substr(0, ms::kListRequest.size()) == ms::kListRequest;
  if ((verdict == ms::RequestVerdict::kAnswer) != begins_with_request)
    std::abort();
  if (verdict == ms::RequestVerdict::kNeedMore &&
      received.size() >= ms::kListRequest.size())
    std::abort();
  // Each shorter beginning of what was answered needed more.
  for (std::size_t n = 0; n < received.size() && n < ms::kListRequest.size();
       ++n) {
    const ms::RequestVerdict earlier =
        ms::ReadListRequest(received.substr(0, n));
    if (verdict != ms::RequestVerdict::kRefuse &&
        earlier != ms::RequestVerdict::kNeedMore)
      std::abort();
  }
  // The list message of no servers is itself never a request.
  if (ms::ReadListRequest(ms::EncodeListMessage({})) !=
      ms::RequestVerdict::kRefuse)
    std::abort();
  return 0;
}
