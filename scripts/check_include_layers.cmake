# Fails when a quoted #include runs up a layer or sideways into a sibling.
#   cmake -DROOT=<tree> -P check_include_layers.cmake
#   cmake -DROOT=<tree> "-DEXPECTED=file>header;..." -P check_include_layers.cmake
# Every project include names its folder from the tree's root ("core/effect_instance.h").
# The layers, lowest first: abi and cpu; core and binaural; bindings, tools and bench; tests.
# A folder includes its own headers and those of the folders it lists below; tools and binaural
# depend on the lowest layer only. With EXPECTED the check passes only when the violations
# found are exactly those listed (how the check itself is tested).
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P check_include_layers.cmake")
endif()

set(allowed_abi abi)
set(allowed_cpu cpu)
set(allowed_core core abi cpu)
set(allowed_binaural binaural abi cpu)
set(allowed_bindings bindings core binaural abi cpu)
set(allowed_tools tools abi)
set(allowed_bench bench core binaural abi cpu)
set(layers abi cpu core binaural bindings tools bench)

set(found "")
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${ROOT}"
    "${ROOT}/${layer}/*.h" "${ROOT}/${layer}/*.cpp" "${ROOT}/${layer}/*.in")
  foreach(source IN LISTS sources)
    file(STRINGS "${ROOT}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      string(REGEX MATCH "^[^/]*" folder "${header}")
      # A header named without its folder, or through "..", cannot be placed in a layer.
      if(header STREQUAL folder OR header MATCHES "(^|/)\\.\\.(/|$)")
        list(APPEND found "${source}>${header}")
      elseif(NOT folder IN_LIST allowed_${layer})
        list(APPEND found "${source}>${header}")
      endif()
    endforeach()
  endforeach()
endforeach()

list(SORT found)
if(DEFINED EXPECTED)
  set(expected ${EXPECTED})
  list(SORT expected)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "violations found: ${found}\nexpected: ${expected}")
  endif()
  message(STATUS "the check reports exactly the planted violations")
elseif(found)
  string(REPLACE ";" "\n  " listing "${found}")
  message(FATAL_ERROR "includes that run up or across a layer (file>header):\n  ${listing}")
else()
  message(STATUS "every include points into its own layer or a lower one")
endif()
