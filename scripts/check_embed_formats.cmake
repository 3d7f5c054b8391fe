# Assembles a generated embedding source for each object format the library may be built in and
# checks that both of its symbols are defined, with the format's label prefix.
#   cmake -DCLANG=<clang++> -DNM=<llvm-nm> -DSOURCE=<generated .cpp> -DSYMBOL=<name>
#         -DWORK=<dir> -P check_embed_formats.cmake
cmake_minimum_required(VERSION 3.25)
set(targets
  "x86_64-linux-gnu=" "aarch64-linux-gnu=" "x86_64-w64-windows-gnu="
  "x86_64-apple-macos11=_" "arm64-apple-macos11=_")
file(MAKE_DIRECTORY ${WORK})
foreach(entry IN LISTS targets)
  string(REPLACE "=" ";" fields "${entry}=")
  list(GET fields 0 target)
  list(GET fields 1 prefix)
  set(object ${WORK}/${target}.o)
  execute_process(COMMAND ${CLANG} --target=${target} -nostdinc++ -c ${SOURCE} -o ${object}
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${target}: the embedding does not assemble:\n${errors}")
  endif()
  execute_process(COMMAND ${NM} --defined-only ${object} OUTPUT_VARIABLE symbols)
  foreach(name ${SYMBOL} ${SYMBOL}_end)
    if(NOT symbols MATCHES "[0-9a-f]+ [A-Za-z] ${prefix}${name}\n")
      message(FATAL_ERROR "${target}: ${prefix}${name} is not defined:\n${symbols}")
    endif()
  endforeach()
  message(STATUS "${target}: ${prefix}${SYMBOL} and ${prefix}${SYMBOL}_end")
endforeach()
