# Configures a small project around config/ with each updater key of a table and checks that the
# genuine minisign key files are taken and everything else is refused with its reason.
#
#   cmake -DTM_SOURCE_DIR=<checkout> -DTM_WORK_DIR=<scratch> -DTM_GENERATOR=Ninja -P updater_key_test.cmake

file(REMOVE_RECURSE "${TM_WORK_DIR}")
file(MAKE_DIRECTORY "${TM_WORK_DIR}/project")
file(WRITE "${TM_WORK_DIR}/project/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.25)\nproject(updater_key_check NONE)\nadd_subdirectory(\"${TM_SOURCE_DIR}/config\" config)\n")

# A real key whose id begins with a zero nibble: minisign wrote its id with 15 hexadecimal digits.
file(READ "${TM_SOURCE_DIR}/tests/unit/platform/crypto/keys/leading-zero-id.pub" leading_zero_key)
string(REGEX MATCH "\n[^\n]+" key_line "${leading_zero_key}")
string(SUBSTRING "${key_line}" 1 -1 key_line)
set(comment "untrusted comment: minisign public key AD4434226C5C08D")
# The same key line with "ED" in place of "Ed".
set(not_ed "RUSNwMUmQkPUCk7BjQacSGgkRgJ0meygwL+DOSNHSpatGLFR3Gbc92z2")
# 41 and 43 bytes in Base64.
set(short_key "RWSNwMUmQkPUCk7BjQacSGgkRgJ0meygwL+DOSNHSpatGLFR3Gbc92w=")
set(long_key "RWSNwMUmQkPUCk7BjQacSGgkRgJ0meygwL+DOSNHSpatGLFR3Gbc92z2AA==")

# name | file text ("" for the build's default key) | "" when taken, else a part of the refusal
set(names "")
macro(key_case name text expected)
  list(APPEND names ${name})
  set(text_${name} "${text}")
  set(expected_${name} "${expected}")
endmacro()
key_case(default "" "")
key_case(leading_zero_id "${leading_zero_key}" "")
key_case(leading_zero_byte "untrusted comment: minisign public key D4434226C5C08D\n${key_line}\n" "")
key_case(crlf_and_no_last_line_end "${comment}\r\n${key_line}" "")
key_case(one_line "${comment}\n" "has 1 lines instead")
key_case(three_lines "${comment}\n${key_line}\nmore\n" "has 3 lines instead")
key_case(no_comment "comment\n${key_line}\n" "not an \"untrusted comment:\" line")
key_case(key_line_not_base64 "${comment}\n!!!!\n" "key line is not Base64")
key_case(key_of_41_bytes "${comment}\n${short_key}\n" "decodes to 41 bytes instead of 42")
key_case(key_of_43_bytes "${comment}\n${long_key}\n" "decodes to 43 bytes instead of 42")
key_case(not_ed25519 "${comment}\n${not_ed}\n" "not an Ed25519 key")

set(failures "")
foreach(name IN LISTS names)
  set(arguments "")
  if(NOT text_${name} STREQUAL "")
    file(WRITE "${TM_WORK_DIR}/${name}.pub" "${text_${name}}")
    execute_process(COMMAND base64 -w0 "${TM_WORK_DIR}/${name}.pub" OUTPUT_VARIABLE value RESULT_VARIABLE encoded)
    if(NOT encoded EQUAL 0)
      message(FATAL_ERROR "base64 failed for ${name}")
    endif()
    set(arguments "-DTOLVENMARK_UPDATER_PUBKEY=${value}")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -G "${TM_GENERATOR}" -S "${TM_WORK_DIR}/project" -B "${TM_WORK_DIR}/build-${name}" ${arguments}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")  # CMake wraps long messages
  if(expected_${name} STREQUAL "")
    if(NOT result EQUAL 0)
      list(APPEND failures "${name}: refused: ${output}")
    endif()
  elseif(result EQUAL 0)
    list(APPEND failures "${name}: taken, expected a refusal saying \"${expected_${name}}\"")
  else()
    string(FIND "${output}" "TOLVENMARK_UPDATER_PUBKEY must be the Base64 text of a minisign public-key file" general)
    string(FIND "${output}" "${expected_${name}}" reason)
    if(general EQUAL -1 OR reason EQUAL -1)
      list(APPEND failures "${name}: refused without saying \"${expected_${name}}\": ${output}")
    endif()
  endif()
endforeach()

# The base case of the Base64 reader itself: a text that is not Base64 at all.
execute_process(
  COMMAND ${CMAKE_COMMAND} -G "${TM_GENERATOR}" -S "${TM_WORK_DIR}/project" -B "${TM_WORK_DIR}/build-not-base64"
          "-DTOLVENMARK_UPDATER_PUBKEY=not a key!"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX REPLACE "[ \n]+" " " output "${output}")
if(result EQUAL 0 OR NOT output MATCHES "it is not Base64 text")
  list(APPEND failures "not_base64: ${output}")
endif()

file(REMOVE_RECURSE "${TM_WORK_DIR}")
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
