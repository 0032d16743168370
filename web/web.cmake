# The WebAssembly build of avirebuild (the `web` presets), included by
# src/CMakeLists.txt when the compiler is Emscripten's. Both programs are
# the one avirebuild, the same objects linked twice for two hosts:
#
# - avirebuild.js, for Node: `node build/web/avirebuild.js [OPTIONS] IN
#   [OUT]`, on the real files of the machine (NODERAWFS), the module in
#   the one file (Node 20's fetch cannot load a file:// URL);
# - avirebuild-page.js and avirebuild-page.wasm, for the page: a module
#   made afresh in the page's Web Worker for each file, with the file
#   system of web/page_fs.js, which reads the dropped file in slices and
#   writes the rebuilt one into the origin-private file system.
#
# The page's own files (web/*.html, *.css, *.js) are copied beside them,
# so that build/web/ is the whole site; the web_zip component puts it in
# avirebuild-web-VERSION.zip (cmake/packaging.cmake).

# C++ exceptions, which Emscripten leaves out unless asked: the program
# says "out of memory" where an allocation throws, and keeps what it
# wrote. WebAssembly's own exceptions, which cost nothing until one is
# thrown (Chrome 95, Firefox 100, Safari 15.2, Node 17 and later).
# avisalvage builds here too (as avisalvage.js for Node), since the
# package step builds everything.
foreach(target vesk_base vesk_avi salvage_parts avisalvage_program rebuild_parts avirebuild_program
               avisalvage avirebuild)
  target_compile_options(${target} PRIVATE -fwasm-exceptions)
endforeach()

# What both hosts need: a heap that grows with the index, up to the 2 GiB
# that the module's 32-bit pointers reach safely.
set(web_common_link_options -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=2GB -sEXIT_RUNTIME=1 -fwasm-exceptions)

foreach(program avirebuild avisalvage)
  target_link_options(${program} PRIVATE ${web_common_link_options}
    -sENVIRONMENT=node -sNODERAWFS=1 -sSINGLE_FILE=1)
endforeach()

add_executable(avirebuild_page ${PROJECT_SOURCE_DIR}/src/rebuild/rebuild_main.cpp)
target_link_libraries(avirebuild_page PRIVATE avirebuild_program)
target_compile_options(avirebuild_page PRIVATE -fwasm-exceptions)
set_target_properties(avirebuild_page PROPERTIES OUTPUT_NAME avirebuild-page
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
set(web_page_fs ${PROJECT_SOURCE_DIR}/web/page_fs.js)
target_link_options(avirebuild_page PRIVATE ${web_common_link_options}
  -sENVIRONMENT=worker -sMODULARIZE=1 -sEXPORT_NAME=createAvirebuild -sINVOKE_RUN=0
  "-sEXPORTED_RUNTIME_METHODS=['callMain']" -sFORCE_FILESYSTEM=1
  "SHELL:--pre-js ${web_page_fs}")
set_property(TARGET avirebuild_page APPEND PROPERTY LINK_DEPENDS ${web_page_fs})

# The page's files, copied when they change.
set(web_page_files index.html style.css app.js worker.js sha256.js)
set(web_copies)
foreach(file ${web_page_files})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${file}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/web/${file} ${PROJECT_BINARY_DIR}/${file}
    DEPENDS ${PROJECT_SOURCE_DIR}/web/${file}
    VERBATIM)
  list(APPEND web_copies ${PROJECT_BINARY_DIR}/${file})
endforeach()
add_custom_target(web_page ALL DEPENDS ${web_copies} avirebuild_page avirebuild)

# The site, for the zip of the page (cmake --workflow --preset package-web):
# the page's files, the module, the licence and the page's README.
install(FILES ${web_copies} ${PROJECT_BINARY_DIR}/avirebuild-page.js ${PROJECT_BINARY_DIR}/avirebuild-page.wasm
              ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION . COMPONENT web_zip EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/web/README-section.md RENAME README.md
        DESTINATION . COMPONENT web_zip EXCLUDE_FROM_ALL)
