#!/bin/sh
# Moves the enums of a generated message header into a header of their own:
#   split_enums.sh <name>.pb.h <name>.enums.h
# The enums header holds each top-level enum of the schema file with its _IsValid, _MIN, _MAX and
# _ARRAYSIZE, and a declaration of each message class; it needs nothing of protobuf. The message
# header includes it in place of the enums. Code that only names or compares the enums, or takes
# messages by pointer or reference, includes the small header and not the messages.
set -eu
pb="$1"
enums="$2"
guard=$(basename "$enums" | tr 'a-z.' 'A-Z_')
awk -v enums="$enums.tmp" -v self="$(basename "$enums")" -v guard="$guard" '
  BEGIN {
    print "// Generated from the schema by split_enums.sh: its enums and message names, without the messages." > enums
    print "#ifndef " guard > enums
    print "#define " guard > enums
    print "#include <cstdint>" > enums
    print "#include <limits>" > enums
    print "namespace tvapi {" > enums
    in_enum = 0; moved = 0; in_decls = 0; decls_done = 0
  }
  # The message declarations at the head of the file, in its first block of the namespace.
  !decls_done && $0 == "namespace tvapi {" { in_decls = 1; print; next }
  in_decls && $0 == "}  // namespace tvapi" { in_decls = 0; decls_done = 1; print; next }
  in_decls && /^class [A-Za-z0-9_]+;$/ { print > enums; print; next }
  in_enum { print > enums; if ($0 == "};") in_enum = 0; next }
  /^enum [A-Za-z0-9_]+ : int \{$/ { print > enums; in_enum = 1; moved++; next }
  /^bool [A-Za-z0-9_]+_IsValid\(int value\);$/ { print > enums; next }
  /^constexpr [A-Za-z0-9_]+ [A-Za-z0-9_]+_(MIN|MAX) = [A-Za-z0-9_]+;$/ { print > enums; next }
  /^constexpr int [A-Za-z0-9_]+_ARRAYSIZE = [A-Za-z0-9_]+ \+ 1;$/ { print > enums; next }
  { print }
  /^\/\/ @@protoc_insertion_point\(includes\)$/ { print "#include \"" self "\"" }
  END {
    print "}  // namespace tvapi" > enums
    print "#endif  // " guard > enums
    if (in_enum) { print "split_enums.sh: an enum without its end" > "/dev/stderr"; exit 1 }
  }
' "$pb" > "$pb.tmp"
mv "$pb.tmp" "$pb"
mv "$enums.tmp" "$enums"
