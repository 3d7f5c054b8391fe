# The embedding of a file as read-only data, assembled for ELF, PE/COFF and Mach-O alike
# (clang cross-assembles all three; only ELF and PE/COFF are linked and run here).
find_program(VELTRIX_CLANGXX NAMES clang++ clang++-14)
find_program(VELTRIX_LLVM_NM NAMES llvm-nm llvm-nm-14)
if(VELTRIX_CLANGXX AND VELTRIX_LLVM_NM AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME EmbedFile.AssemblesForEveryObjectFormat
    COMMAND ${CMAKE_COMMAND} -DCLANG=${VELTRIX_CLANGXX} -DNM=${VELTRIX_LLVM_NM}
            -DSOURCE=${PROJECT_BINARY_DIR}/binaural/veltrix_hrir_table.cpp
            -DSYMBOL=veltrix_hrir_table -DWORK=${CMAKE_CURRENT_BINARY_DIR}/embed_formats
            -P ${PROJECT_SOURCE_DIR}/scripts/check_embed_formats.cmake)
endif()
