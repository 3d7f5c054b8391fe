// Strict parsing of the numbers users type: the whole text must be a finite number, so that
// "12abc", "", "nan" and "inf" are rejected instead of being read as something else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace veltrix::render {

// A finite decimal number (leading and trailing blanks allowed), or nothing.
std::optional<double> ParseFiniteNumber(std::string_view text);

// A whole number in [minimum, maximum], or nothing.
std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t minimum,
                                         std::int64_t maximum);

// Comma-separated finite numbers; nothing when any item is not one, or when the count is not
// in [minimumCount, maximumCount].
std::optional<std::vector<double>> ParseNumberList(std::string_view text, int minimumCount,
                                                   int maximumCount);

}  // namespace veltrix::render
