# Unity builds of the area libraries.
#
# Most of a unit's compile time goes to the headers it shares with its neighbours (Boost.JSON,
# the records, http::Ctx, the standard library) and to the inline and template code they bring,
# optimised again in every unit. qirova_unity(target) compiles the target's sources in batches
# of QIROVA_UNITY_BATCH files, one generated unit per batch that includes them, which cut an
# area's compile time to about a third. CMake's own UNITY_BUILD writes absolute paths into its
# unit files, so a clone in another folder would miss the compiler cache; these units include
# each file by its path under server/ (the include root), so they are the same in every clone.
#
# A source compiled with options of its own (COMPILE_DEFINITIONS, COMPILE_OPTIONS,
# INCLUDE_DIRECTORIES), a generated one, or one marked SKIP_UNITY_BUILD_INCLUSION stays a unit
# of its own. Files of one batch share one scope: a helper or constant in an anonymous namespace
# must not have the name of one in another file of the area (the compiler says so at once);
# rename it, or mark the file SKIP_UNITY_BUILD_INCLUSION where renaming is not worth it.
# -DQIROVA_UNITY=OFF builds every file alone (an edit then recompiles one file, not its batch).
option(QIROVA_UNITY "Compile the area libraries in batches (unity builds)" ON)
set(QIROVA_UNITY_BATCH 8 CACHE STRING "Source files per unity unit")

function(qirova_unity target)
  if(NOT QIROVA_UNITY)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(bin ${target} BINARY_DIR)
  get_target_property(sources ${target} SOURCES)
  set(kept)
  set(batched)
  foreach(src ${sources})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${dir}/${src})
    endif()
    set(alone FALSE)
    if(NOT src MATCHES "\\.cpp$" OR NOT src MATCHES "^${CMAKE_SOURCE_DIR}/server/")
      set(alone TRUE)
    else()
      foreach(p COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES GENERATED SKIP_UNITY_BUILD_INCLUSION)
        get_source_file_property(v ${src} TARGET_DIRECTORY ${target} ${p})
        if(v)
          set(alone TRUE)
        endif()
      endforeach()
    endif()
    if(alone)
      list(APPEND kept ${src})
    else()
      list(APPEND batched ${src})
    endif()
  endforeach()
  list(LENGTH batched n)
  if(n LESS 2)
    return()
  endif()
  # Batches of about equal size, in the sources' (sorted) order.
  math(EXPR units "(${n} + ${QIROVA_UNITY_BATCH} - 1) / ${QIROVA_UNITY_BATCH}")
  set(i 0)
  set(unit 0)
  set(content "")
  foreach(src ${batched})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/server ${src})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR i "${i} + 1")
    math(EXPR end "(${unit} + 1) * ${n} / ${units}")
    if(i EQUAL end)
      set(out ${bin}/unity/${target}_${unit}.cpp)
      file(CONFIGURE OUTPUT ${out} CONTENT "${content}")
      list(APPEND kept ${out})
      math(EXPR unit "${unit} + 1")
      set(content "")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()
