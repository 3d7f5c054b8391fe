/*
 * Builds the text of the effect listing from a loaded library's definition. DescribeEffect appends
 * one formatted line after another: first the header lines with name, path, versions and flags,
 * then a table row per parameter. Printf formats each piece and FlagNames puts the flag bits into
 * words.
 */
#include "tools/effect_listing.h"

#include <cstdio>
#include <cstring>

namespace veltrix::render {
namespace {

// Works in a fixed buffer, so snprintf cuts a piece of text after 511 characters.
std::string Printf(const char* format, auto... values) {
  char text[512];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// Zero gives "none", and the spatializer bit together with another gives "spatializer, other
// bits".
std::string FlagNames(std::uint64_t flags) {
  std::string names;
  if (flags & kEffectFlagSpatializer) names = "spatializer";
  if (flags & ~kEffectFlagSpatializer) names += names.empty() ? "other bits" : ", other bits";
  return names.empty() ? "none" : names;
}

}  // namespace

std::string DescribeEffect(const PluginLibrary& library) {
  const AudioEffectDefinition& d = library.definition();
  // The length is bounded by the field, so a name that fills it without a terminator is still read
  // within it.
  const std::string name(d.name, strnlen(d.name, sizeof d.name));
  std::string text = Printf("%s\n", name.c_str());
  text += Printf("  library     %s\n", library.path().c_str());
  text += Printf("  effects     %d (showing the first)\n", library.definitionCount());
  text += Printf("  versions    interface 0x%08X, effect 0x%08X\n", d.interfaceVersion,
                 d.effectVersion);
  text += Printf("  flags       0x%llX (%s)\n", static_cast<unsigned long long>(d.flags),
                 FlagNames(d.flags).c_str());
  text += Printf("  parameters  %d\n\n", d.parameterCount);
  text += Printf("  %-2s %-15s %12s %12s %12s  %s\n", "#", "name", "minimum", "maximum", "default",
                 "description");
  for (int i = 0; i < d.parameterCount; ++i) {
    const ParameterDefinition& row = d.parameterTable[i];
    // A null description becomes an empty string, because %s needs a string to point at.
    const char* description = row.description != nullptr ? row.description : "";
    text += Printf("  %-2d %-15s %12g %12g %12g  %s\n", i, ParameterName(row).c_str(),
                   static_cast<double>(row.minimum), static_cast<double>(row.maximum),
                   static_cast<double>(row.defaultValue), description);
  }
  return text;
}

}  // namespace veltrix::render
