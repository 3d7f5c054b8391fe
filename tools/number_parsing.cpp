/*
 * Turns user text into numbers, or into nothing when any part of it does not fit. Each parser
 * trims blanks, checks the characters, and then lets the C library convert, requiring it to use up
 * the whole text. ParseNumberList splits at commas and hands each item to ParseFiniteNumber.
 */
#include "tools/number_parsing.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace veltrix::render {
namespace {

std::string_view Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<double> ParseFiniteNumber(std::string_view text) {
  text = Trimmed(text);
  if (text.empty()) return std::nullopt;
  // strtod also accepts hexadecimal, "nan" and "inf"; only plain decimal numbers are meant.
  for (const char c : text) {
    const bool allowed =
        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
    if (!allowed) return std::nullopt;
  }
  // A string_view need not end in a null character, which strtod relies on.
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  // Text such as "1-2" passes the character check but stops strtod early, and "1e999" is out of
  // range.
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t minimum,
                                         std::int64_t maximum) {
  text = Trimmed(text);
  if (text.empty()) return std::nullopt;
  const std::string copy(text);
  for (std::size_t i = 0; i < copy.size(); ++i) {
    const char c = copy[i];
    // A sign is allowed only in first place. A lone "-" gets through this loop, but strtoll then
    // consumes nothing and the end check rejects it.
    if (!(c >= '0' && c <= '9') && !(i == 0 && (c == '-' || c == '+'))) return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  if (end != copy.c_str() + copy.size() || errno == ERANGE) return std::nullopt;
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

std::optional<std::vector<double>> ParseNumberList(std::string_view text, int minimumCount,
                                                   int maximumCount) {
  std::vector<double> values;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma, substr takes all that is left. "1,,2" and "1," fail, because an empty item
    // is not a number.
    const std::optional<double> value = ParseFiniteNumber(text.substr(0, comma));
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  const int count = static_cast<int>(values.size());
  if (count < minimumCount || count > maximumCount) return std::nullopt;
  return values;
}

}  // namespace veltrix::render
