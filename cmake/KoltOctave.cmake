# GNU Octave as a MEX host: finds mkoctfile and the interpreter, and reads the
# compiler and linker flags that Octave builds its own MEX files with.
#
# Sets:
#   KOLT_OCTAVE_FOUND        TRUE when mkoctfile answered
#   KOLT_OCTAVE_VERSION      e.g. 7.3.0
#   KOLT_OCTAVE_INTERPRETER  octave-cli (or octave) to run scripts with, if found
#   KOLT_OCTAVE_INTERPRETER_ARGS  options for a quiet, reproducible batch run
# and the interface target kolt_octave_mex carrying the include directories and
# link options of `mkoctfile --mex`.  Safe to include from several folders.

find_program(KOLT_MKOCTFILE NAMES mkoctfile DOC "Octave's mkoctfile")
find_program(KOLT_OCTAVE_CLI NAMES octave-cli octave DOC "Octave interpreter for the MEX tests")

set(KOLT_OCTAVE_FOUND FALSE)
if(KOLT_MKOCTFILE)
  # Each query prints one line; a failing query means a broken install.
  function(_kolt_mkoctfile_print variable out)
    execute_process(COMMAND "${KOLT_MKOCTFILE}" -p ${variable}
                    OUTPUT_VARIABLE value RESULT_VARIABLE status
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
      set(value "")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
  endfunction()

  execute_process(COMMAND "${KOLT_MKOCTFILE}" --version
                  OUTPUT_VARIABLE version_text ERROR_VARIABLE version_text
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" KOLT_OCTAVE_VERSION "${version_text}")
  _kolt_mkoctfile_print(INCFLAGS include_flags)
  _kolt_mkoctfile_print(DL_LDFLAGS module_link_flags)

  separate_arguments(include_flags UNIX_COMMAND "${include_flags}")
  set(include_dirs "")
  foreach(flag IN LISTS include_flags)
    if(flag MATCHES "^-I(.+)$")
      get_filename_component(dir "${CMAKE_MATCH_1}" ABSOLUTE)
      list(APPEND include_dirs "${dir}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES include_dirs)
  # -shared comes from the MODULE target itself; keep the rest (-Bsymbolic, so
  # that the module's own symbols never bind to the host's).
  separate_arguments(module_link_flags UNIX_COMMAND "${module_link_flags}")
  list(REMOVE_ITEM module_link_flags "-shared")

  if(include_dirs)
    set(mex_header_found FALSE)
    foreach(dir IN LISTS include_dirs)
      if(EXISTS "${dir}/mex.h")
        set(mex_header_found TRUE)
      endif()
    endforeach()
    if(mex_header_found)
      set(KOLT_OCTAVE_FOUND TRUE)
      if(NOT TARGET kolt_octave_mex)
        add_library(kolt_octave_mex INTERFACE)
        target_include_directories(kolt_octave_mex SYSTEM INTERFACE ${include_dirs})
        target_link_options(kolt_octave_mex INTERFACE ${module_link_flags})
      endif()
    endif()
  endif()
endif()

if(KOLT_OCTAVE_CLI)
  set(KOLT_OCTAVE_INTERPRETER "${KOLT_OCTAVE_CLI}")
  # --no-history: Octave 7 otherwise fails to write its history file at exit in
  # a batch run and prints an error even when the script succeeded.
  set(KOLT_OCTAVE_INTERPRETER_ARGS --no-gui --no-history --norc --quiet --no-window-system)
else()
  set(KOLT_OCTAVE_INTERPRETER "")
  set(KOLT_OCTAVE_INTERPRETER_ARGS "")
endif()
