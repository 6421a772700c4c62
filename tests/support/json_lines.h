// What ms-sim's manifest and ms-browse's --json-lines write: one JSON value
// per line. Header only: its users link the JSON library themselves.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace ms::testing {

// Each non-empty line of text as a JSON value.
inline std::vector<nlohmann::json> ParseJsonLines(const std::string& text) {
  std::vector<nlohmann::json> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) values.push_back(nlohmann::json::parse(line));
  return values;
}

// The servers ms-sim's --manifest file lists, one JSON object each.
inline std::vector<nlohmann::json> ReadManifest(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return ParseJsonLines(text.str());
}

}  // namespace ms::testing
