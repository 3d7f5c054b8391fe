/*
 * Fills the record through which the host learns the effect's name, callbacks and parameters.
 * BuildEffectDefinition sets the fixed fields, then DefineParameters hangs a heap table from the
 * record and fills it row by row through DefineParameter; FreeParameters undoes that allocation.
 * DefineParameters also serves a throwaway definition when an instance needs starting values, so
 * its gain defaults are those of the moment it runs.
 */
#include "core/effect_definition.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "core/block_renderer.h"
#include "core/effect_instance.h"
#include "core/processor_rebuild.h"

namespace veltrix {
namespace {

// Bounded copy into a fixed field, always terminated; bytes after the terminator are untouched.
void CopyName(char* field, std::size_t fieldSize, const char* text) {
  // `fieldSize` must be at least 1. With a 16-byte field, a 20-character text keeps its first 15
  // characters and the terminator goes in the last byte.
  std::size_t length = std::strlen(text);
  if (length >= fieldSize) length = fieldSize - 1;
  std::memcpy(field, text, length);
  field[length] = '\0';
}

// The caller owns the copy and releases it with free; null means the allocation failed.
char* CopyText(const char* text) {
  const std::size_t bytes = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

}  // namespace

bool DefineParameter(AudioEffectDefinition* definition, const char* name, float minimum,
                     float maximum, float defaultValue, float hostFactor1, float hostFactor2,
                     std::int32_t index, const char* description) noexcept {
  // Nothing checks `index` or the table here: the table must already be set and have that row.
  ParameterDefinition& row = definition->parameterTable[index];
  CopyName(row.name, sizeof row.name, name);
  CopyName(row.auxText, sizeof row.auxText, "");
  // Even a name standing in for the description is copied, so that every row's text can be freed
  // the same way.
  row.description = CopyText(description != nullptr ? description : name);
  row.defaultValue = defaultValue;
  row.hostFactor1 = hostFactor1;
  row.hostFactor2 = hostFactor2;
  row.minimum = minimum;
  row.maximum = maximum;
  // The count becomes the highest index plus one, so filling rows 0 to 4 takes it from 0 to 5. It
  // rises even when the text copy has failed.
  if (index >= definition->parameterCount) definition->parameterCount = index + 1;
  return row.description != nullptr;
}

bool DefineParameters(AudioEffectDefinition* definition) noexcept {
  // Not cleared: the bytes the library never writes are the host's to ignore.
  auto* table =
      static_cast<ParameterDefinition*>(std::malloc(sizeof(ParameterDefinition) * kParameterRows));
  if (table == nullptr) return false;
  const std::int32_t countBefore = definition->parameterCount;
  // Set before the rows are filled, because DefineParameter reaches them through the definition.
  definition->parameterTable = table;

  const GainSettings gains = LoadLastAppliedGains();
  const char* const names[kParameterRows] = {"CutoffDist", "Environment", "MinGain", "MaxGain",
                                             "UnityGainDist"};
  const char* const descriptions[kParameterRows] = {
      "HRTF cutoff distance", "Environment size", "Minimum gain allowed for room modelling",
      "Maximum gain allowed for room modelling", "Distance at which the gain applied is 0dB"};
  float defaults[kParameterRows];
  for (int i = 0; i < kParameterRows; ++i) defaults[i] = kParameterLimits[i].loadedDefault;
  // Only the three gain rows follow the last build; CutoffDist and Environment keep 999 and 1.
  defaults[kMinGain] = gains.minGainDb;
  defaults[kMaxGain] = gains.maxGainDb;
  defaults[kUnityGainDist] = gains.unityGainDistanceMetres;
  int defined = 0;
  for (; defined < kParameterRows; ++defined) {
    const ParameterLimits& limits = kParameterLimits[defined];
    if (!DefineParameter(definition, names[defined], limits.minimum, limits.maximum,
                         defaults[defined], 1.0f, 1.0f, defined, descriptions[defined])) {
      break;
    }
  }
  if (defined < kParameterRows) {
    // Only rows below `defined` own a text. If row 2 fails, rows 0 and 1 are freed, row 2 holds
    // null, and rows 3 and 4 are still uninitialised, so their pointers must not be touched.
    for (int i = 0; i < defined; ++i) std::free(table[i].description);
    std::free(table);
    definition->parameterTable = nullptr;
    definition->parameterCount = countBefore;
    return false;
  }
  definition->flags |= kEffectFlagSpatializer;
  return true;
}

void FreeParameters(AudioEffectDefinition* definition) noexcept {
  ParameterDefinition* table = definition->parameterTable;
  if (table == nullptr) return;
  // Bounded by the table's size as well as the count. The null table left at the end makes a
  // second call do nothing.
  for (std::int32_t i = 0; i < definition->parameterCount && i < kParameterRows; ++i) {
    std::free(table[i].description);
  }
  std::free(table);
  definition->parameterTable = nullptr;
}

bool BuildEffectDefinition(AudioEffectDefinition* definition) noexcept {
  // Gives DefineParameters the zero count, null table and clear flags it builds on.
  std::memset(definition, 0, sizeof *definition);
  CopyName(definition->name, sizeof definition->name, kEffectName);
  definition->recordSize = sizeof(AudioEffectDefinition);
  definition->parameterRecordSize = sizeof(ParameterDefinition);
  definition->onCreate = CreateCallback;
  definition->onRelease = ReleaseCallback;
  definition->onProcess = ProcessCallback;
  definition->onSetFloatParameter = SetFloatParameterCallback;
  definition->onGetFloatParameter = GetFloatParameterCallback;
  definition->onReservedQuery = ReservedQueryCallback;
  definition->interfaceVersion = kInterfaceVersion;
  definition->effectVersion = kEffectVersion;
  return DefineParameters(definition);
}

}  // namespace veltrix
