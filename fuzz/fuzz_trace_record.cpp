// Any line: the reader never reads past it, and whatever it reads, the
// writer writes back as a line the reader reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_platform.h"
#include "trace/trace_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::optional<ms::TraceRecord> record = ms::ReadRecord(line);
  if (!record) return 0;

  ms::testing::FakePlatform fake;
  fake.ticks = {7, 7, 7};
  ms::Trace trace(fake);
  trace.Start("trace.log");
  ms::WriteRecord(trace, *record);
  trace.Write();
  std::string written = fake.appended["trace.log"];
  if (written.empty() || written.back() != '\n') std::abort();
  written.pop_back();
  // A line cut at the trace's length limit cannot come back whole.
  if (written.size() + 1 >= 399) return 0;
  std::uint32_t offset = 1;
  const std::optional<ms::TraceRecord> again = ms::ReadRecord(written, &offset);
  if (!again || !(*again == *record) || offset != 0) std::abort();
  return 0;
}
