// /metrics: every series ms-master serves, named once. Each row says the
// series' name, its type, its help and which counter it reads; the rows
// whose value the registry counts also say which of the registry's
// counters the loop copies in before a scrape is answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metrics.h"
#include "registry/reply_check.h"

namespace ms_master {

struct MetricRow {
  std::string name;  // the whole series name, "ms_master_..."
  const char* type;  // "counter" or "gauge"
  std::string help;
  Counter Metrics::*value;
  // The registry's count this one mirrors; nullptr when the loop or the
  // page counts it directly.
  std::uint64_t Counters::*from_registry = nullptr;
};

// The rows, in the order /metrics serves them.
const std::vector<MetricRow>& MetricRows();

// The counters in the text format metrics scrapers read.
std::string MetricsText(const Metrics& metrics);

// Copies the registry's counts into the metrics the page reads.
void CopyRegistryCounters(const Counters& counters, Metrics& metrics);

}  // namespace ms_master
