# cmake -DIN=catalog.json -DOUT=catalog_data.cpp -P embed_catalog.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}
"// Generated from catalog.json at build time; do not edit.\n"
"#include <cstddef>\n"
"namespace vux::vuro::detail {\n"
"extern const unsigned char kCatalogData[] = {${bytes} 0x00};\n"
"extern const std::size_t kCatalogSize = ${size};\n"
"}  // namespace vux::vuro::detail\n")
