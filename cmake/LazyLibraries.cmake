# quillora_lazy_libraries(<target> PKG <pkg-config modules...>)
# quillora_lazy_libraries(<target> TARGETS <shared library targets...>)
# quillora_lazy_libraries(<target> PKG <modules...> ONLY <library names...>)
# An interface to shared libraries that are loaded the first time one of their functions is
# called instead of when the program starts: the headers come from pkg-config as usual, the link
# gets generated stand-ins (cmake/lazy_stubs.py) instead of the libraries themselves. For large
# dependency trees a resident program rarely needs (FFmpeg pulls in about 90 libraries: codecs,
# subtitle renderers, speech voices), this keeps them out of its idle memory.
# UNDO_ONLY names functions (returning nothing) that only undo earlier calls: until the libraries
# are loaded they return at once instead of loading them (see cmake/lazy_stubs.py).
# ONLY names the libraries of the modules that get stand-ins ("curl" for libcurl.so); the other
# libraries the modules list are left off the link: the named ones bring them when they load, and
# a program that calls them itself links them on its own.
# QUILLORA_LAZY_LIBRARIES=OFF, or a platform other than x86-64, links them normally.
option(QUILLORA_LAZY_LIBRARIES "Load large optional libraries on first use" ON)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(Threads REQUIRED)

function(quillora_lazy_libraries target)
  cmake_parse_arguments(L "" "" "PKG;TARGETS;ONLY;UNDO_ONLY" ${ARGN})
  if(TARGET ${target})
    return()
  endif()
  if(L_PKG)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(${target}_pc REQUIRED IMPORTED_TARGET GLOBAL ${L_PKG})
    set(real PkgConfig::${target}_pc)
    set(files ${${target}_pc_LINK_LIBRARIES})
    if(L_ONLY)
      set(kept "")
      foreach(f IN LISTS files)
        get_filename_component(n ${f} NAME)
        foreach(o IN LISTS L_ONLY)
          if(n MATCHES "^lib${o}\\.so")
            list(APPEND kept ${f})
          endif()
        endforeach()
      endforeach()
      if(NOT kept)
        message(FATAL_ERROR "quillora_lazy_libraries: none of ${L_ONLY} in ${files}")
      endif()
      set(files ${kept})
    endif()
  else()
    set(real ${L_TARGETS})
    set(files "")
    foreach(t IN LISTS L_TARGETS)
      list(APPEND files $<TARGET_FILE:${t}>)
    endforeach()
  endif()
  if(NOT QUILLORA_LAZY_LIBRARIES OR QUILLORA_FUZZ OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_library(${target} INTERFACE)
    if(L_ONLY)
      target_include_directories(${target} INTERFACE $<TARGET_PROPERTY:${real},INTERFACE_INCLUDE_DIRECTORIES>)
      target_compile_options(${target} INTERFACE $<TARGET_PROPERTY:${real},INTERFACE_COMPILE_OPTIONS>)
      target_link_libraries(${target} INTERFACE ${files})
    else()
      target_link_libraries(${target} INTERFACE ${real})
    endif()
    return()
  endif()
  set(stubs ${CMAKE_BINARY_DIR}/lazy/${target}.c)
  set(undo "")
  foreach(f IN LISTS L_UNDO_ONLY)
    list(APPEND undo --undo-only ${f})
  endforeach()
  add_custom_command(OUTPUT ${stubs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lazy
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/lazy_stubs.py --name ${target} --out ${stubs}
            ${undo} ${files}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/lazy_stubs.py ${files} ${L_TARGETS}
    COMMENT "Lazy stand-ins for ${L_PKG}${L_TARGETS}"
    VERBATIM)
  add_library(${target} STATIC ${stubs})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  foreach(t IN LISTS real)
    target_include_directories(${target} INTERFACE $<TARGET_PROPERTY:${t},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(${target} INTERFACE $<TARGET_PROPERTY:${t},INTERFACE_COMPILE_OPTIONS>)
  endforeach()
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
endfunction()
