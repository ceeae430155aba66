# cmake -DOUTPUT=file.cpp -DHEADER=name.h -DFILES="name=path|..." -P embed_files.cmake
# Writes OUTPUT, which defines `const std::string_view name` for each file with its bytes, so that
# a program carries them inside itself instead of reading them from disk.
set(text "// Made by cmake/embed_files.cmake from the files named below; edit those instead.\n")
string(APPEND text "#include \"${HEADER}\"\n\nnamespace {\n")
set(views "")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(entry ${FILES})
  string(REGEX REPLACE "=.*" "" name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
                       bytes "${bytes}")
  get_filename_component(file_name "${path}" NAME)
  string(APPEND text "// ${file_name}\nconst unsigned char ${name}_bytes[] = {\n${bytes}};\n")
  string(APPEND views "const std::string_view ${name}{reinterpret_cast<const char*>(${name}_bytes), sizeof ${name}_bytes};\n")
endforeach()
string(APPEND text "}  // namespace\n\n${views}")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
