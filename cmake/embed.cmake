# Turns a file into a C++ source holding its exact bytes (no terminator added to the data).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
"#include <string_view>\n"
"namespace lvg::commands {\n"
"namespace {\n"
"const unsigned char kData[] = {${bytes} 0};\n"
"}\n"
"extern const std::string_view kSkillDocument(reinterpret_cast<const char*>(kData), ${size});\n"
"}  // namespace lvg::commands\n")
