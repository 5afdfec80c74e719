# Page scripts are kept as .js files, where editors and `node --check` can read them, and built
# into the program as byte arrays: one generated .cpp per script, defining
#   extern const std::string_view <NAMESPACE>::<NAME>
# where NAME is the file's base name in upper case (api_script.js: API_SCRIPT). Bytes rather
# than a raw string literal, so that no content of the file can end the literal early; each
# file is regenerated when its .js changes.
set(_kelvaro_embed_script ${CMAKE_CURRENT_LIST_DIR}/embed_script.cmake)

# kelvaro_embed_scripts(<target> NAMESPACE <ns> FILES <file.js>...)
function(kelvaro_embed_scripts target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  foreach(js ${ARG_FILES})
    get_filename_component(js_abs ${js} ABSOLUTE)
    get_filename_component(base ${js} NAME_WE)
    string(TOUPPER ${base} name)
    set(cpp ${out_dir}/${base}_js.cpp)
    add_custom_command(
      OUTPUT ${cpp}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${js_abs} -DOUTPUT=${cpp} -DNAME=${name}
              -DNAMESPACE=${ARG_NAMESPACE} -P ${_kelvaro_embed_script}
      DEPENDS ${js_abs} ${_kelvaro_embed_script}
      COMMENT "Embedding ${js}"
      VERBATIM)
    target_sources(${target} PRIVATE ${cpp})
  endforeach()
endfunction()
