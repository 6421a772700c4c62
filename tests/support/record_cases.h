// Replies and the whole 1040-byte records they must become, for tests that
// compare every byte a host receives (reserved bytes and the tails of text
// fields included), through the scripted platform and over loopback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ms_client.h"
#include "platform/platform.h"

namespace ms::testing {

struct RecordCase {
  const char* what;
  // Where the reply comes from: a loopback address, so the same case runs
  // over real sockets; the addresses differ in length.
  Ipv4 sender;
  std::string reply;
  // The record as it must be delivered, written out field by field from a
  // zeroed record; ping is 0 here and set by the test that knows it.
  ServerRecord expected;
};

// From the longest sender address to the shortest.
std::vector<RecordCase> RecordCases();

// Empty when the two records are equal byte for byte; otherwise one line per
// differing byte (offset, field, expected and actual value), at most 40.
std::string RecordDiff(const ServerRecord& expected,
                       const ServerRecord& actual);

// Fills a large area of the stack below the caller with 0xAA, so a frame
// called next starts on bytes that are not zero: a buffer left partly
// unwritten then shows in what it is copied to.
void PoisonStack();

}  // namespace ms::testing
