# The hardening of the release build on Linux and the other ELF systems,
# the flags that Debian builds its own packages with:
#
# - -D_FORTIFY_SOURCE=2 (the release build optimises, as it needs): the C
#   library checks the bounds of the copies it can see at compile time;
# - -fstack-protector-strong: a guard word behind the arrays on the stack;
# - -Wl,-z,relro -Wl,-z,now: the relocated tables are read-only once the
#   program has started, every symbol bound before main;
# - -fPIE and -pie: the program is loaded at a random address.
#
# None of them changes what the programs write or print. Only the Release
# build gets them, and not the Windows build (the PE linker takes no -z),
# nor the sanitizer and fuzzer builds, which instrument the same code in
# their own way.
if(NOT WIN32 AND NOT AVISALVAGE_SANITIZE AND NOT AVISALVAGE_TSAN AND NOT AVISALVAGE_FUZZ
   AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(release_only "$<CONFIG:Release>")
  # -U first: some compilers define a level of their own by default.
  add_compile_options("$<${release_only}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
                      "$<${release_only}:-fstack-protector-strong>"
                      "$<${release_only}:-fPIE>")
  add_link_options("$<${release_only}:-Wl,-z,relro;-Wl,-z,now>"
                   "$<${release_only}:-pie>")
endif()
