# The measured HRIR set, embedded in veltrix_binaural. At build time a generator that runs on the
# build machine reads the MIT KEMAR set that libmysofa1 installs and writes the table into the
# build tree; an assembler .incbin puts it into the library as read-only data. The generator is
# its own CMake project, built with the build machine's compiler even when the library is
# cross-compiled.
include(ExternalProject)

find_file(VELTRIX_KEMAR_SOFA MIT_KEMAR_normal_pinna.sofa
  PATHS /usr/share/libmysofa /usr/local/share/libmysofa
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT VELTRIX_KEMAR_SOFA)
  message(FATAL_ERROR "MIT_KEMAR_normal_pinna.sofa not found: install libmysofa1 and "
    "libmysofa-dev (scripts/packages/binaural.txt), or set VELTRIX_KEMAR_SOFA to the file")
endif()

# The build machine's own compiler builds the generator: the environment's default, unless
# VELTRIX_HOST_CXX_COMPILER names one (for a cross build configured through CXX instead of a
# toolchain file).
set(VELTRIX_HOST_CXX_COMPILER "" CACHE FILEPATH "C++ compiler for programs run during the build")
set(hrir_generator_args -DCMAKE_BUILD_TYPE=Release -DVELTRIX_DEVELOPER=${VELTRIX_DEVELOPER})
if(VELTRIX_HOST_CXX_COMPILER)
  list(APPEND hrir_generator_args -DCMAKE_CXX_COMPILER=${VELTRIX_HOST_CXX_COMPILER})
endif()

set(hrir_generator_dir ${CMAKE_CURRENT_BINARY_DIR}/hrir_generator)
set(hrir_generator ${hrir_generator_dir}/hrir_generator${CMAKE_HOST_EXECUTABLE_SUFFIX})
set(hrtf_converter ${hrir_generator_dir}/veltrix-hrtf${CMAKE_HOST_EXECUTABLE_SUFFIX})
ExternalProject_Add(veltrix_hrir_generator
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/hrir_generator
  BINARY_DIR ${hrir_generator_dir}
  CMAKE_ARGS ${hrir_generator_args}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${hrir_generator} ${hrtf_converter})

# The set converter, built with the generator (it shares its processing) for the build machine,
# and placed beside the plug-in as build/veltrix-hrtf.
set(VELTRIX_HRTF_TOOL ${PROJECT_BINARY_DIR}/veltrix-hrtf${CMAKE_HOST_EXECUTABLE_SUFFIX}
  CACHE INTERNAL "The set converter")
add_custom_command(OUTPUT ${VELTRIX_HRTF_TOOL}
  COMMAND ${CMAKE_COMMAND} -E copy ${hrtf_converter} ${VELTRIX_HRTF_TOOL}
  DEPENDS veltrix_hrir_generator ${hrtf_converter}
  VERBATIM)
add_custom_target(veltrix-hrtf ALL DEPENDS ${VELTRIX_HRTF_TOOL})

set(hrir_table ${CMAKE_CURRENT_BINARY_DIR}/hrir_table.bin)
set(hrir_measured ${CMAKE_CURRENT_BINARY_DIR}/hrir_measured.bin)
set(hrir_equalised ${CMAKE_CURRENT_BINARY_DIR}/hrir_equalised.bin)
add_custom_command(OUTPUT ${hrir_table} ${hrir_measured} ${hrir_equalised}
  COMMAND ${hrir_generator} ${VELTRIX_KEMAR_SOFA} ${hrir_table} ${hrir_measured} ${hrir_equalised}
  DEPENDS veltrix_hrir_generator ${hrir_generator} ${VELTRIX_KEMAR_SOFA}
  COMMENT "Generating the embedded HRIR table"
  VERBATIM)
add_custom_target(veltrix_hrir_tables DEPENDS ${hrir_table} ${hrir_measured} ${hrir_equalised})

# A source that embeds `path` as the symbol `symbol` (and `symbol`_end), recompiled when the
# file changes.
function(veltrix_embed_file symbol path out)
  set(EMBED_SYMBOL ${symbol})
  set(EMBED_PATH ${path})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/embed_file.cpp.in ${source} @ONLY)
  set_source_files_properties(${source} PROPERTIES OBJECT_DEPENDS ${path})
  set(${out} ${source} PARENT_SCOPE)
endfunction()

veltrix_embed_file(veltrix_hrir_table ${hrir_table} hrir_table_source)
target_sources(veltrix_binaural PRIVATE
  direction_blend.cpp
  direction_mesh.cpp
  hrir_resampler.cpp
  hrir_set.cpp
  hrtf_selection.cpp
  hrtf_set.cpp
  ${hrir_table_source})
add_dependencies(veltrix_binaural veltrix_hrir_tables)

# The measured responses as the set holds them, and diffuse-field equalised as the table is, for
# the tests only: never in the plug-in.
veltrix_embed_file(veltrix_hrir_measured ${hrir_measured} hrir_measured_source)
veltrix_embed_file(veltrix_hrir_equalised ${hrir_equalised} hrir_equalised_source)
add_library(veltrix_hrir_measured STATIC ${hrir_measured_source} ${hrir_equalised_source})
add_dependencies(veltrix_hrir_measured veltrix_hrir_tables)
target_include_directories(veltrix_hrir_measured PUBLIC ${PROJECT_SOURCE_DIR})
