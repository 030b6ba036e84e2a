# Writes the man page kolt.1 and the bash completion script from the built
# tool's own --help output, so that neither can drift from it:
#   cmake -DKOLT=path/to/kolt -DVERSION=x.y.z -DMAN=kolt.1 -DCOMPLETION=kolt -P KoltHelpDocs.cmake
# The commands are read from `kolt --help`, each command's options from
# `kolt COMMAND --help`: a command added to the tool appears in both files.
#
# CLI11's help layout: a description, a "Usage:" line, sections "Options:",
# "Positionals:" and "Subcommands:" whose entries start two spaces in (the
# entry's own description from column 30, or on the next lines when the name
# is long), then free text (the footer).

cmake_minimum_required(VERSION 3.25)

foreach(var KOLT VERSION MAN COMPLETION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "KoltHelpDocs.cmake: -D${var}=... is required")
  endif()
endforeach()

set(list_sections "Options" "Positionals" "Subcommands")

# The help text of `kolt ARGS... --help` as a CMake list of lines. List
# separators and brackets in the text are encoded so that no line splits or
# joins; _kolt_decode gives them back.
function(_kolt_help_lines out)
  execute_process(COMMAND "${KOLT}" ${ARGN} --help
                  OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "KoltHelpDocs.cmake: '${KOLT} ${ARGN} --help' failed (${status}): ${err}")
  endif()
  string(REPLACE "\\" "<kolt-bs>" text "${text}")
  string(REPLACE ";" "<kolt-semi>" text "${text}")
  string(REPLACE "[" "<kolt-lb>" text "${text}")
  string(REPLACE "]" "<kolt-rb>" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(_kolt_decode out text)
  string(REPLACE "<kolt-bs>" "\\" text "${text}")
  string(REPLACE "<kolt-semi>" ";" text "${text}")
  string(REPLACE "<kolt-lb>" "[" text "${text}")
  string(REPLACE "<kolt-rb>" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Troff text: backslashes doubled, a line starting with . or ' made literal,
# and hyphens as minus signs so that options copied from the page work.
function(_kolt_roff out text)
  _kolt_decode(text "${text}")
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Splits one help text into <prefix>_description, _usage, _footer (lists of
# lines) and, for each section S, <prefix>_S_names / <prefix>_S_texts (one
# element per entry; the text is the entry's description, lines joined).
function(_kolt_parse prefix)
  _kolt_help_lines(lines ${ARGN})
  set(state description)
  set(description "")
  set(usage "")
  set(footer "")
  set(section "")
  foreach(s IN LISTS list_sections)
    set(${s}_names "")
    set(${s}_texts "")
  endforeach()
  set(pending_name "")
  set(pending_text "")
  foreach(line IN LISTS lines)
    if(state STREQUAL "description" AND line MATCHES "^Usage: (.*)$")
      set(usage "${CMAKE_MATCH_1}")
      set(state body)
      continue()
    endif()
    if(state STREQUAL "description")
      list(APPEND description "${line}")
      continue()
    endif()
    if(state STREQUAL "body" OR state STREQUAL "section")
      if(line MATCHES "^([A-Za-z]+):$" AND CMAKE_MATCH_1 IN_LIST list_sections)
        set(section "${CMAKE_MATCH_1}")
        set(state section)
        continue()
      endif()
    endif()
    if(state STREQUAL "section")
      if(line STREQUAL "")
        if(NOT pending_name STREQUAL "")
          list(APPEND ${section}_names "${pending_name}")
          list(APPEND ${section}_texts "${pending_text}")
          set(pending_name "")
          set(pending_text "")
        endif()
        set(state body)
      elseif(line MATCHES "^  ([^ ].*)$")
        if(NOT pending_name STREQUAL "")
          list(APPEND ${section}_names "${pending_name}")
          list(APPEND ${section}_texts "${pending_text}")
        endif()
        set(entry "${CMAKE_MATCH_1}")
        # The name: words a single space apart; two spaces or more end it.
        if(entry MATCHES "^([^ ]+( [^ ]+)*)  +([^ ].*)$")
          set(pending_name "${CMAKE_MATCH_1}")
          set(pending_text "${CMAKE_MATCH_3}")
        else()
          set(pending_name "${entry}")
          set(pending_text "")
        endif()
      else()
        string(STRIP "${line}" more)
        string(STRIP "${pending_text} ${more}" pending_text)
      endif()
      continue()
    endif()
    # state body: anything after the sections is the footer.
    if(NOT (footer STREQUAL "" AND line STREQUAL ""))
      list(APPEND footer "${line}")
    endif()
  endforeach()
  if(NOT pending_name STREQUAL "")
    list(APPEND ${section}_names "${pending_name}")
    list(APPEND ${section}_texts "${pending_text}")
  endif()
  set(${prefix}_description "${description}" PARENT_SCOPE)
  set(${prefix}_usage "${usage}" PARENT_SCOPE)
  set(${prefix}_footer "${footer}" PARENT_SCOPE)
  foreach(s IN LISTS list_sections)
    set(${prefix}_${s}_names "${${s}_names}" PARENT_SCOPE)
    set(${prefix}_${s}_texts "${${s}_texts}" PARENT_SCOPE)
  endforeach()
endfunction()

# Free text (a list of lines) as troff: unindented lines are filled
# paragraphs; indented lines after a line ending in ':' or a blank line
# (examples, tables) are kept as they are; other indented lines continue the
# paragraph.
function(_kolt_roff_text out lines)
  set(roff "")
  set(mode "")
  set(prev "")
  foreach(line IN LISTS lines)
    _kolt_roff(r "${line}")
    set(after "${prev}")
    set(prev "${line}")
    if(line STREQUAL "")
      if(mode STREQUAL "nf")
        string(APPEND roff ".fi\n")
      endif()
      set(mode "")
      continue()
    endif()
    if(line MATCHES "^ " AND (mode STREQUAL "nf" OR after MATCHES ":$" OR after STREQUAL ""))
      if(NOT mode STREQUAL "nf")
        if(mode STREQUAL "")
          string(APPEND roff ".PP\n")
        endif()
        string(APPEND roff ".nf\n")
        set(mode nf)
      endif()
    else()
      string(STRIP "${r}" r)
      if(mode STREQUAL "nf")
        string(APPEND roff ".fi\n")
        set(mode fill)
      elseif(mode STREQUAL "")
        string(APPEND roff ".PP\n")
        set(mode fill)
      elseif(line MATCHES ":$")
        # A heading such as "Examples:" starts its own line.
        string(APPEND roff ".br\n")
      endif()
    endif()
    string(APPEND roff "${r}\n")
  endforeach()
  if(mode STREQUAL "nf")
    string(APPEND roff ".fi\n")
  endif()
  set(${out} "${roff}" PARENT_SCOPE)
endfunction()

# The entries of one section as tagged paragraphs.
function(_kolt_roff_entries out prefix section)
  set(roff "")
  set(texts "${${prefix}_${section}_texts}")
  set(i 0)
  foreach(name IN LISTS ${prefix}_${section}_names)
    list(GET texts ${i} text)
    math(EXPR i "${i} + 1")
    _kolt_roff(name "${name}")
    _kolt_roff(text "${text}")
    string(APPEND roff ".TP\n\\fB${name}\\fR\n${text}\n")
  endforeach()
  set(${out} "${roff}" PARENT_SCOPE)
endfunction()

# The option names of an entry list ("-o,--out DIR=x" gives -o and --out).
function(_kolt_option_words out)
  set(words "")
  foreach(name IN LISTS ARGN)
    _kolt_decode(name "${name}")
    string(REGEX REPLACE " .*$" "" name "${name}")
    string(REPLACE "," ";" parts "${name}")
    list(APPEND words ${parts})
  endforeach()
  list(JOIN words " " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

_kolt_parse(top)
set(commands "")
foreach(name IN LISTS top_Subcommands_names)
  string(REGEX REPLACE " .*$" "" name "${name}")
  list(APPEND commands "${name}")
endforeach()
if(NOT commands)
  message(FATAL_ERROR "KoltHelpDocs.cmake: no commands in '${KOLT} --help'")
endif()

# The footer every command repeats is said once, at the end of the page.
list(JOIN top_footer "\n" common_footer)

# NAME: the first sentence of the description, without the program's name.
list(JOIN top_description " " summary)
_kolt_decode(summary "${summary}")
string(REGEX REPLACE "^kolt +" "" summary "${summary}")
string(REGEX REPLACE " *[(.].*$" "" summary "${summary}")

_kolt_roff(summary "${summary}")
set(man ".\\\" Made from the help text of kolt ${VERSION} by cmake/KoltHelpDocs.cmake; do not edit.\n")
string(APPEND man ".TH KOLT 1 \"\" \"kolt ${VERSION}\" \"User Commands\"\n")
string(APPEND man ".SH NAME\nkolt \\- ${summary}\n")
string(APPEND man ".SH SYNOPSIS\n.nf\n")
_kolt_roff(usage "${top_usage}")
string(APPEND man "${usage}\n")

set(sections "")
set(completion_cases "")
foreach(command IN LISTS commands)
  _kolt_parse(cmd ${command})
  _kolt_roff(usage "${cmd_usage}")
  string(APPEND man "${usage}\n")

  _kolt_roff_text(description "${cmd_description}")
  _kolt_roff(heading "${cmd_usage}")
  string(APPEND sections ".SS \"${heading}\"\n${description}")
  _kolt_roff_entries(positionals cmd Positionals)
  _kolt_roff_entries(options cmd Options)
  string(APPEND sections "${positionals}${options}")
  list(JOIN cmd_footer "\n" footer)
  string(FIND "${footer}" "${common_footer}" at)
  if(at GREATER -1)
    string(SUBSTRING "${footer}" 0 ${at} footer)
  endif()
  string(REGEX REPLACE "\n+$" "" footer "${footer}")
  if(NOT footer STREQUAL "")
    string(REPLACE "\n" ";" footer_lines "${footer}")
    _kolt_roff_text(footer_roff "${footer_lines}")
    string(APPEND sections "${footer_roff}")
  endif()

  _kolt_option_words(words ${cmd_Options_names})
  string(APPEND completion_cases "    ${command}) options='${words}' ;;\n")
endforeach()
string(APPEND man ".fi\n")

_kolt_roff_text(description "${top_description}")
_kolt_roff_entries(top_options top Options)
_kolt_roff_text(notes "${top_footer}")
string(APPEND man ".SH DESCRIPTION\n${description}")
string(APPEND man ".SH OPTIONS\n${top_options}")
string(APPEND man ".SH COMMANDS\n${sections}")
string(APPEND man ".SH NOTES\n${notes}")
file(WRITE "${MAN}" "${man}")

_kolt_option_words(top_words ${top_Options_names})
list(JOIN commands " " command_words)
file(WRITE "${COMPLETION}" "# bash completion for kolt ${VERSION}, made from its help text by cmake/KoltHelpDocs.cmake.
_kolt() {
  local cur=\"\${COMP_WORDS[COMP_CWORD]}\" options
  if [ \"\$COMP_CWORD\" -eq 1 ]; then
    COMPREPLY=(\$(compgen -W '${command_words} ${top_words}' -- \"\$cur\"))
    return
  fi
  case \"\${COMP_WORDS[1]}\" in
${completion_cases}    *) options='' ;;
  esac
  if [[ \"\$cur\" == -* ]]; then
    COMPREPLY=(\$(compgen -W \"\$options\" -- \"\$cur\"))
  else
    COMPREPLY=(\$(compgen -f -- \"\$cur\"))
  fi
}
complete -o filenames -o bashdefault -F _kolt kolt
")
