# Between the fences of a literal block, every backslash doubled.
/^[[:space:]]*```/,/^[[:space:]]*```/{
  /^[[:space:]]*```/!s/\\/\\\\/g
}
