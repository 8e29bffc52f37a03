#!/bin/sh
# scripts/check-braces: a table of pieces of C++, each with the places it must
# report (none for the forms the tree keeps). The test command runs the
# checker on the tree itself, beside clang-format.
# Usage: check_braces_test.sh SOURCE_DIR WORK_DIR
set -u
top=$1
tool=$top/scripts/check-braces
work=$2
. "$(dirname "$0")/script-test.sh"

# expect NAME "LINE: WHAT|..." < piece: the checker's report on the piece,
# without the file name, is exactly the list given (empty: no report, status 0).
expect() {
  cat > "$work/$1.cc"
  report=$(cd "$work" && "$tool" "$1.cc" | sed "s/^$1.cc://" | tr '\n' '|')
  status=$(cd "$work" && "$tool" "$1.cc" >/dev/null; echo $?)
  expect_report "$1" "$2" "$report" "$status"
}

expect kept_forms "" <<'END'
int f(int a, const char* s) {
  if (a) return 1;
  if (a) {
    a++;
  } else if (a > 2) {
    a--;
  } else {
    a = 0;
  }
  for (int i = 0; i < a; ++i) a += i;
  while (a > 0 &&
         a < 10) {
    a--;
  }
  if (s[0] == '(') return 2;
  if (a == ')') return "if (x)"[0];
  // if (a)
  return a;
}
END
expect body_below_head "2: body on the next line without braces|4: body on the next line without braces" <<'END'
int f(int a) {
  for (int i = 0; i < a; ++i)
    a += i;
  while (a > 0)
    a--;
  return a;
}
END
expect body_below_head_of_two_lines "2: body on the next line without braces" <<'END'
int f(int a) {
  if (a > 0 &&
      a < 10)
    return 1;
  return 0;
}
END
expect nested_heads "2: body on the next line without braces|3: body on the next line without braces" <<'END'
int f(int a) {
  for (int i = 0; i < a; ++i)
    if (i == 3)
      return i;
  return 0;
}
END
expect bare_else "2: body on the next line without braces|4: else without braces" <<'END'
void f(int a, int& b) {
  if (a)
    b = 1;
  else
    b = 2;
}
END
expect mixed_branches "4: a branch without braces beside a braced one|6: a braced branch beside one without braces" <<'END'
void f(int a, int& b) {
  if (a) {
    b = 1;
  } else b = 2;
  if (a) b = 3;
  else {
    b = 4;
  }
}
END

finish check-braces
