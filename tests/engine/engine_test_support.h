// Helpers of the engine tests: hex text, known-answer files, password records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/engine_types.h"

namespace tessera::test {

std::vector<uint8_t> FromHex(const std::string& hex);
std::string ToHex(const std::vector<uint8_t>& bytes);

// A known-answer file: "Name = value" lines, records separated by blank lines, '#' comments.
using VectorRecord = std::map<std::string, std::string>;
std::vector<VectorRecord> ReadVectorFile(const std::string& name);  // under tests/engine/data

PasswordRecord MakePassword(const std::string& text);

}  // namespace tessera::test
