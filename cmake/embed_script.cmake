# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<identifier> -DNAMESPACE=<ns> -P embed_script.cmake
# Writes a .cpp that defines `extern const std::string_view NAMESPACE::NAME` holding the bytes
# of INPUT exactly (see EmbedScripts.cmake).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Twenty bytes a line keeps the generated file readable in a compiler's messages.
string(REGEX REPLACE "(('[^']*',){20})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT} by embed_script.cmake; edit the .js file.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
// One byte more than the script, so that an empty script still makes an array.
constexpr char bytes[] = {
    ${bytes}'\\0'};
}  // namespace
extern const std::string_view ${NAME};
const std::string_view ${NAME}{bytes, ${size}};
}  // namespace ${NAMESPACE}
")
# Unchanged output keeps its time stamp, so that nothing recompiles for nothing.
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
