# Writes the tray's table of texts from the pages' catalogs, so that a translator fixes a word in one place.
# KEYS names, for each tray key, the catalog key that holds its text; CATALOGS is the folder of the catalogs; OUT
# is the C++ file to write. Run as: cmake -DKEYS=... -DCATALOGS=... -DOUT=... -P tray_texts.cmake
# The languages in the order of brimlatch_lib::i18n::Lang.
set(langs en vi zh ja hi es fr ar bn ru pt id)

file(READ ${KEYS} keys)
foreach(lang IN LISTS langs)
  file(READ ${CATALOGS}/${lang}.json catalog_${lang})
endforeach()

# A text as a C++ string literal.
function(literal text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

string(JSON count LENGTH "${keys}")
math(EXPR last "${count} - 1")
set(rows "")
foreach(i RANGE ${last})
  string(JSON tray_key MEMBER "${keys}" ${i})
  string(JSON catalog_key GET "${keys}" "${tray_key}")
  literal("${tray_key}" key_literal)
  set(texts "")
  foreach(lang IN LISTS langs)
    string(JSON text ERROR_VARIABLE missing GET "${catalog_${lang}}" "${catalog_key}")
    if(missing)
      message(FATAL_ERROR "${lang}.json has no text \"${catalog_key}\" for the tray's \"${tray_key}\"")
    endif()
    literal("${text}" text_literal)
    list(APPEND texts "${text_literal}")
  endforeach()
  list(JOIN texts ", " texts)
  string(APPEND rows "    {${key_literal}, {${texts}}},\n")
endforeach()

file(WRITE ${OUT}.new "// Made from ui/catalogs by cmake/tray_texts.cmake: change the texts there.\n"
                     "constexpr std::array<Row, ${count}> kTable{{\n${rows}}};\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
